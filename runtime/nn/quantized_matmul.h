// mx::quantized_matmul and mx::gather_qmm on our CPU kernels (quantized_kernels.h): the same
// arguments and results (up to float rounding, plus the int16 rounding of the activations in
// few-row 4- and 8-bit products), on every core. Weights, scales and biases are read where they
// lie: scales and biases stay in their stored dtype, and a slice of a larger buffer (a KV
// cache) is not copied. Shapes, dtypes or modes the kernels do not cover go to MLX's own op,
// which also reports malformed arguments.
//
// CORLITH_QUANTIZED_KERNEL = "scalar", "avx2", "avx512" picks a path (one this CPU lacks falls
// back to the best it has), "mlx" uses MLX's kernels throughout; unset: the best path.
#pragma once

#include <mlx/array.h>

#include <optional>
#include <string>

#include "runtime/nn/quantized_kernels.h"

namespace corlith::nn {

struct QuantizedProductOptions {
  std::optional<KernelPath> path;  // forces one kernel path (tests); else CORLITH_QUANTIZED_KERNEL
  // False keeps float32 activations on every path (attention over a quantized cache keeps
  // the scores exactly as dequantize-then-matmul gives them).
  bool roundActivations = true;
};

mlx::core::array quantizedMatmul(const mlx::core::array& x, const mlx::core::array& w,
                                 const mlx::core::array& scales,
                                 const std::optional<mlx::core::array>& biases, bool transpose,
                                 int groupSize, int bits, const std::string& mode,
                                 const QuantizedProductOptions& options = {});

mlx::core::array gatherQuantizedMatmul(const mlx::core::array& x, const mlx::core::array& w,
                                       const mlx::core::array& scales,
                                       const std::optional<mlx::core::array>& biases,
                                       std::optional<mlx::core::array> lhsIndices,
                                       std::optional<mlx::core::array> rhsIndices, bool transpose,
                                       int groupSize, int bits, const std::string& mode,
                                       bool sortedIndices = false,
                                       const QuantizedProductOptions& options = {});

// The path CORLITH_QUANTIZED_KERNEL asks for (kernelPath() when it names none; a forced path
// wins over it); nullopt for "mlx", MLX's own kernels, whose results ours do not reproduce.
std::optional<KernelPath> configuredQuantizedKernelPath();

// Whether quantized products run on our kernels (not CORLITH_QUANTIZED_KERNEL=mlx), which
// read float16/bfloat16 scales as fast as float32 ones.
bool quantizedKernelsReadHalfScales();

}  // namespace corlith::nn
