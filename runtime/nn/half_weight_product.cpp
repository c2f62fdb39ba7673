/*
 * Builds a lazy MLX array for the product of float32 rows with a half-precision matrix, leaving
 * the matrix in its stored type. halfWeightMatmul checks types and shapes, settles the kernel path
 * and records a primitive with inputs in the order {x, w}, which the primitive's methods index by
 * position. Evaluation flattens x's leading dimensions into rows and calls the raw-memory kernels
 * on the CPU stream. An argmax over the product can instead take the picks route, which never
 * writes the products out.
 */
#include "runtime/nn/half_weight_product.h"

#include <mlx/ops.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/row_contiguous.h"
#include "runtime/nn/vector_matrix_product.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

std::string shapeText(const mx::array& a) {
  std::string s = "[";
  for (std::size_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + "]";
}

std::string dtypeText(const mx::array& a) {
  std::ostringstream s;
  s << a.dtype();
  return s.str();
}

// Inputs {x [..., K] float32, w [N, K] half}, read row-contiguous; output float32 [..., N].
class HalfWeightProduct : public mx::UnaryPrimitive, public ArgmaxFusibleProduct {
 public:
  HalfWeightProduct(mx::Stream stream, KernelPath path) : mx::UnaryPrimitive(stream), path_(path) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    mx::array x = inputs[0];
    mx::array w = inputs[1];
    const KernelPath path = path_;
    // The arrays are captured by value: these handles share the buffers and keep them alive until
    // the task has run.
    runOnCpuStream(stream(), {x, w}, out, [x, w, out, path]() mutable {
      const std::size_t N = w.shape(0), K = w.shape(1);
      const HalfType type = w.dtype() == mx::bfloat16 ? HalfType::bfloat16 : HalfType::float16;
      // Rows of x over all leading dimensions: x [2, 3, K] with N = 5 gives out.size() 30 and M =
      // 6. Dividing by N, guarded against 0, keeps an empty K from becoming a divisor.
      const std::size_t M = N ? out.size() / N : 0;
      // Declared outside the call so that a row-contiguous copy placed in them lasts until the
      // product returns.
      std::vector<std::uint8_t> xCopy, wCopy;
      halfWeightRowsProduct(static_cast<const std::uint16_t*>(rowContiguousData(w, wCopy)), type, N,
                            K, static_cast<const float*>(rowContiguousData(x, xCopy)), M,
                            out.data<float>(), path);
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[HalfWeightProduct] no GPU in this build");
  }
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    return transposedWeightProductVjp(primals[0], primals[1], cotangents[0], argnums, stream());
  }
  // Any number of rows takes this product, so a shapeless compiled trace may keep it.
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    auto shape = inputs[0].shape();
    shape.back() = inputs[1].shape(0);
    return {shape};
  }
  // The callback hands over all rows of x at once, and halfWeightRowsPicks takes 1 to 8 of them,
  // hence the limit passed here. It also needs N and K of at least 1; K divides x.size() below.
  std::optional<mx::array> fusedArgmax(const std::vector<mx::array>& inputs,
                                       const mx::Shape& outShape) const override {
    return fusedRowsArgmax(
        inputs, outShape, halfStreamedRowsLimit,
        [path = path_](const std::vector<mx::array>& in, RowArgmaxSink& picks) {
          const mx::array &x = in[0], &w = in[1];
          const std::size_t N = w.shape(0), K = w.shape(1);
          const HalfType type = w.dtype() == mx::bfloat16 ? HalfType::bfloat16 : HalfType::float16;
          std::vector<std::uint8_t> xCopy, wCopy;
          halfWeightRowsPicks(static_cast<const std::uint16_t*>(rowContiguousData(w, wCopy)), type,
                              N, K, static_cast<const float*>(rowContiguousData(x, xCopy)),
                              x.size() / K, picks, path);
        });
  }
  const char* name() const override { return "HalfWeightProduct"; }
  // Paths must match too, since the order of summation, and so the last bits of a result, may
  // differ between them.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const HalfWeightProduct*>(&other);
    return o && o->path_ == path_;
  }

 private:
  KernelPath path_;
};

}  // namespace

bool isHalfPrecision(mx::Dtype dtype) { return dtype == mx::float16 || dtype == mx::bfloat16; }

// The setting is read on the first call and kept for the life of the process, so later changes to
// it have no effect.
bool keepsHalfPrecisionWeights() {
  static const bool keep = [] { return settingOn("CORLITH_HALF_WEIGHTS"); }();
  return keep;
}

mx::array halfWeightMatmul(const mx::array& x, const mx::array& w, std::optional<KernelPath> path) {
  if (x.dtype() != mx::float32)
    throw std::invalid_argument("[halfWeightMatmul] x must be float32, got " + dtypeText(x));
  if (w.ndim() != 2 || !isHalfPrecision(w.dtype()))
    throw std::invalid_argument("[halfWeightMatmul] w must be a float16/bfloat16 matrix, got " +
                                dtypeText(w) + " of shape " + shapeText(w));
  // The rank checks come first in both conditions, so shape(1) and shape(-1) are read only where
  // those dimensions exist.
  if (x.ndim() < 1 || x.shape(-1) != w.shape(1))
    throw std::invalid_argument("[halfWeightMatmul] x " + shapeText(x) + " does not match w " +
                                shapeText(w) + ": x's last dimension must be w's second");
  const KernelPath chosen = path ? runnablePath(*path) : kernelPath();
  // Only the last dimension changes: x [2, 3, 576] with w [3072, 576] gives [2, 3, 3072].
  auto shape = x.shape();
  shape.back() = w.shape(0);
  auto stream = mx::default_stream(mx::Device::cpu);
  return mx::array(shape, mx::float32, std::make_shared<HalfWeightProduct>(stream, chosen), {x, w});
}

}  // namespace corlith::nn
