// Rows of an affine-quantized table looked up and dequantized in one node: a quantized model's
// token embedding. On this CPU build mx::dequantize of the gathered rows is some forty small
// nodes, each a task the decode step waits on.
#pragma once

#include <mlx/array.h>

#include <optional>
#include <string>

namespace corlith::nn {

// Whether dequantizedRows takes this table: affine mode, 2 to 8 bits, a 2-D packed uint32
// weight with float32, float16 or bfloat16 scales (and biases of the same dtype), all
// evaluated and row-contiguous.
bool dequantizedRowsSupports(const mlx::core::array& weight, const mlx::core::array& scales,
                             const std::optional<mlx::core::array>& biases, int groupSize, int bits,
                             const std::string& mode);

// The rows `ids` (integers of any shape; negative ids count from the end, as in mx::take) of
// the table, dequantized: ids.shape + [dimensions] in the scales' dtype, equal element for
// element to mx::dequantize of the rows mx::take gathers. An id outside the table gives a row
// of zeros. With `widened`, half scales give float32 rows, equal to those of the same table
// with its scales and biases cast to float32 (a table kept half, its rows widened as read).
mlx::core::array dequantizedRows(const mlx::core::array& ids, const mlx::core::array& weight,
                                 const mlx::core::array& scales,
                                 const std::optional<mlx::core::array>& biases, int groupSize,
                                 int bits, bool widened = false);

}  // namespace corlith::nn
