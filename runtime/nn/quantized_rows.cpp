/*
 * Looks up rows of an affine-quantized table and dequantizes them inside a single MLX node.
 * dequantizedRows checks the table and builds a lazy array over ids, weight, scales and optional
 * biases; no table data is read until MLX calls eval_cpu. That call picks a template instance from
 * the stored scale dtype and the output dtype, and launch queues a task that unpacks each
 * requested row to byte codes and writes code * scale + bias. The task finds table rows by raw
 * pointer arithmetic, so weight, scales and biases must be row-contiguous before the node is
 * built; ids may be strided.
 */
#include "runtime/nn/quantized_rows.h"

#include <mlx/ops.h>
#include <mlx/utils.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/row_contiguous.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

// The status is tested first, since an unscheduled array has no layout flags to read yet. An array
// whose eval has run but whose data is still being computed passes, because its layout is already
// settled.
bool ready(const mx::array& a) {
  return a.status() != mx::array::Status::unscheduled && a.flags().row_contiguous;
}

// Widening to a signed 64-bit value keeps negative ids negative for the wrap in launch. The cases
// cover the integer dtypes dequantizedRows admits, so its ids do not reach the default.
std::int64_t idAt(const mx::array& ids, std::size_t i) {
  switch (ids.dtype()) {
    case mx::int32:
      return ids.data<std::int32_t>()[i];
    case mx::uint32:
      return ids.data<std::uint32_t>()[i];
    case mx::int64:
      return ids.data<std::int64_t>()[i];
    case mx::uint64:
      return static_cast<std::int64_t>(ids.data<std::uint64_t>()[i]);
    case mx::int16:
      return ids.data<std::int16_t>()[i];
    case mx::uint16:
      return ids.data<std::uint16_t>()[i];
    case mx::int8:
      return ids.data<std::int8_t>()[i];
    case mx::uint8:
      return ids.data<std::uint8_t>()[i];
    default:
      return -1;
  }
}

class DequantizedRows : public mx::UnaryPrimitive {
 public:
  DequantizedRows(mx::Stream stream, int groupSize, int bits, bool hasBiases)
      : mx::UnaryPrimitive(stream), groupSize_(groupSize), bits_(bits), hasBiases_(hasBiases) {}

  // Half scales with float32 output are the widened case and must be matched before the equality
  // test below, which would reject them.
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const mx::Dtype stored = inputs[2].dtype();
    if (out.dtype() == mx::float32 && stored == mx::float16)
      return launch<mx::float16_t, float>(inputs, out);
    if (out.dtype() == mx::float32 && stored == mx::bfloat16)
      return launch<mx::bfloat16_t, float>(inputs, out);
    if (out.dtype() != stored)
      throw std::invalid_argument("[dequantizedRows] unsupported output dtype");
    switch (stored) {
      case mx::float32:
        return launch<float, float>(inputs, out);
      case mx::float16:
        return launch<mx::float16_t, mx::float16_t>(inputs, out);
      case mx::bfloat16:
        return launch<mx::bfloat16_t, mx::bfloat16_t>(inputs, out);
      default:
        throw std::invalid_argument("[dequantizedRows] unsupported scale dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[dequantizedRows] no GPU in this build");
  }
  const char* name() const override { return "DequantizedRows"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const DequantizedRows*>(&other);
    return o && o->groupSize_ == groupSize_ && o->bits_ == bits_ && o->hasBiases_ == hasBiases_;
  }

 private:
  // S: the stored scales' type; T: the rows' (S, or float32 for half scales widened as read).
  template <class S, class T>
  void launch(const std::vector<mx::array>& inputs, mx::array& out) {
    // The lambda holds its own array handles and copies of the parameters, so the buffers outlive
    // this call and the task does not touch the primitive.
    runOnCpuStream(
        stream(), inputs, out,
        [inputs, out, groupSize = groupSize_, bits = bits_, hasBiases = hasBiases_]() mutable {
          const mx::array ids = rowContiguous(inputs[0]);
          const mx::array& weight = inputs[1];
          const mx::array& scales = inputs[2];
          const std::int64_t rows = weight.shape(0);
          // With 10 groups of 64 at 4 bits, dims is 640 and a row is 80 words, so rowBytes is 320.
          const std::size_t groups = scales.shape(1), dims = groups * groupSize;
          const std::size_t rowBytes = weight.shape(1) * sizeof(std::uint32_t);
          QuantizedFormat format;
          format.bits = bits;
          format.groupSize = groupSize;
          // One byte per element holds a code of up to 8 bits. The buffer is reused from row to
          // row.
          std::vector<std::uint8_t> codes(dims);
          T* o = out.data<T>();
          // The output pointer advances in the loop header, so the continue for an id outside the
          // table still steps past its zero row.
          for (std::size_t i = 0, n = ids.size(); i < n; ++i, o += dims) {
            std::int64_t id = idAt(ids, i);
            // With 1000 rows, -1 becomes 999, while -1001 becomes -1 and is caught by the range
            // test.
            if (id < 0) id += rows;
            if (id < 0 || id >= rows) {
              std::fill(o, o + dims, static_cast<T>(0.0f));
              continue;
            }
            const auto* packed =
                weight.data<std::uint8_t>() + static_cast<std::size_t>(id) * rowBytes;
            unpackGroupCodes(format, packed, 0, groups, codes.data());
            const S* s = scales.data<S>() + static_cast<std::size_t>(id) * groups;
            const S* b =
                hasBiases ? inputs[3].data<S>() + static_cast<std::size_t>(id) * groups : nullptr;
            // As MLX's own ops do it: the product rounded to T, then the sum (a half scale widens
            // exactly, so widened rows are those of float32 scales).
            for (std::size_t g = 0; g < groups; ++g) {
              const T scale = static_cast<T>(s[g]);
              for (int j = 0; j < groupSize; ++j) {
                const std::size_t e = g * groupSize + j;
                // Both half formats hold codes up to 255 exactly, so only the product and the sum
                // round. Scale 0.5, code 13 and bias -4 give 6.5, then 2.5.
                const T product = static_cast<T>(scale * static_cast<T>(codes[e]));
                o[e] = b ? static_cast<T>(product + static_cast<T>(b[g])) : product;
              }
            }
          }
        });
  }

  int groupSize_, bits_;
  bool hasBiases_;
};

}  // namespace

// Each test backs an assumption launch makes without checking again, so a looser test here needs a
// matching change there.
bool dequantizedRowsSupports(const mx::array& weight, const mx::array& scales,
                             const std::optional<mx::array>& biases, int groupSize, int bits,
                             const std::string& mode) {
  if (mode != "affine" || bits < 2 || bits > 8 || bits == 7 || groupSize < 1) return false;
  if (weight.ndim() != 2 || weight.dtype() != mx::uint32 || scales.ndim() != 2) return false;
  if (scales.dtype() != mx::float32 && scales.dtype() != mx::float16 &&
      scales.dtype() != mx::bfloat16)
    return false;
  if (scales.shape(0) != weight.shape(0)) return false;
  const std::int64_t dims = static_cast<std::int64_t>(scales.shape(1)) * groupSize;
  // The packed row must hold exactly its codes with no padding: 10 groups of 64 at 4 bits are 2560
  // bits, or 80 words. The 64-bit arithmetic keeps the products from overflowing int.
  if (dims * bits != static_cast<std::int64_t>(weight.shape(1)) * 32) return false;
  // Groups start on byte boundaries.
  if ((static_cast<std::int64_t>(groupSize) * bits) % 8 != 0) return false;
  // launch reads biases through the same element type and row offset as the scales, so both dtype
  // and shape have to match.
  if (biases && (biases->shape() != scales.shape() || biases->dtype() != scales.dtype()))
    return false;
  return ready(weight) && ready(scales) && (!biases || ready(*biases));
}

// Throws instead of falling back, so callers should ask dequantizedRowsSupports first. The mode is
// not passed here; only the caller can rule out a table that is not affine.
mx::array dequantizedRows(const mx::array& ids, const mx::array& weight, const mx::array& scales,
                          const std::optional<mx::array>& biases, int groupSize, int bits,
                          bool widened) {
  if (!mx::issubdtype(ids.dtype(), mx::integer))
    throw std::invalid_argument("[dequantizedRows] ids must be integers");
  if (!dequantizedRowsSupports(weight, scales, biases, groupSize, bits, "affine"))
    throw std::invalid_argument(
        "[dequantizedRows] the table is not an affine-quantized one it takes");
  auto shape = ids.shape();
  // Ids of shape {2, 5} over 640-wide rows give {2, 5, 640}; a scalar id gives {640}.
  shape.push_back(scales.shape(1) * groupSize);
  std::vector<mx::array> inputs{ids, weight, scales};
  if (biases) inputs.push_back(*biases);
  const mx::Dtype rows = widened && scales.dtype() != mx::float32 ? mx::float32 : scales.dtype();
  return mx::array(
      std::move(shape), rows,
      std::make_shared<DequantizedRows>(mx::to_stream({}), groupSize, bits, biases.has_value()),
      std::move(inputs));
}

}  // namespace corlith::nn
