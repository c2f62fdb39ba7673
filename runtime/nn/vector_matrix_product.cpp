#include "runtime/nn/vector_matrix_product.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/float_weight_rows.h"
#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/row_contiguous.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

// Rows of x up to which each weight row is streamed once for all of them (a decode step, a
// speculative verification, a short prompt); more rows go to the matrix-matrix product.
constexpr std::size_t maxStreamedRows = 8;

// out[m, n] = x[m] · w[n] for M rows of x, each weight row read once for all of them and each
// row bitwise the one-row result (a verification step scores drafts exactly as plain decoding
// would).
void fewRowsProduct(const float* w, std::size_t N, std::size_t K, const float* x, std::size_t M,
                    float* out) {
  floatWeightRowsProduct(w, N, K, x, M, out, kernelPath());
}

// More rows (a prompt) on the pool's tiled product: OpenBLAS's own threads scale poorly on
// these shapes and compete with the pool between products.
void manyRowsProduct(const float* w, std::size_t N, std::size_t K, const float* x, std::size_t M,
                     float* out) {
  FloatWeightRows source{w, K};
  runTiledProduct({.x = x,
                   .ldx = K,
                   .out = out,
                   .ldo = N,
                   .M = M,
                   .N = N,
                   .K = K,
                   .weightRows = copyFloatWeightRows,
                   .context = &source,
                   .plainRows = w});
}

// Rows of x times wᵀ; inputs {x [..., K], w [N, K]} float32, read row-contiguous.
class VectorMatrixProduct : public mx::UnaryPrimitive, public ArgmaxFusibleProduct {
 public:
  explicit VectorMatrixProduct(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    mx::array x = inputs[0];
    mx::array w = inputs[1];
    runOnCpuStream(stream(), {x, w}, out, [x, w, out]() mutable {
      const std::size_t N = w.shape(0), K = w.shape(1), rows = x.size() / K;
      std::vector<std::uint8_t> xCopy, wCopy;
      const auto* xs = static_cast<const float*>(rowContiguousData(x, xCopy));
      const auto* ws = static_cast<const float*>(rowContiguousData(w, wCopy));
      if (rows > maxStreamedRows) {
        manyRowsProduct(ws, N, K, xs, rows, out.data<float>());
      } else {
        fewRowsProduct(ws, N, K, xs, rows, out.data<float>());
      }
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[VectorMatrixProduct] no GPU in this build");
  }
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    return transposedWeightProductVjp(primals[0], primals[1], cotangents[0], argnums, stream());
  }
  std::optional<mx::array> fusedArgmax(const std::vector<mx::array>& inputs,
                                       const mx::Shape& outShape) const override {
    return fusedRowsArgmax(inputs, outShape, maxStreamedRows,
                           [](const std::vector<mx::array>& in, RowArgmaxSink& picks) {
                             const mx::array &x = in[0], &w = in[1];
                             const std::size_t N = w.shape(0), K = w.shape(1);
                             std::vector<std::uint8_t> xCopy, wCopy;
                             floatWeightRowsProduct(
                                 static_cast<const float*>(rowContiguousData(w, wCopy)), N, K,
                                 static_cast<const float*>(rowContiguousData(x, xCopy)),
                                 x.size() / K, nullptr, kernelPath(), &picks);
                           });
  }
  const char* name() const override { return "VectorMatrixProduct"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return dynamic_cast<const VectorMatrixProduct*>(&other) != nullptr;
  }
};

}  // namespace

bool hasVectorMatrixProduct() { return true; }

std::vector<mx::array> transposedWeightProductVjp(const mx::array& x, const mx::array& w,
                                                  const mx::array& c,
                                                  const std::vector<int>& argnums,
                                                  mx::Stream stream) {
  std::vector<mx::array> grads;
  for (int a : argnums) {
    if (a == 0) {
      grads.push_back(mx::matmul(c, mx::astype(w, mx::float32, stream), stream));
    } else {
      auto rowC = mx::reshape(c, {-1, w.shape(0)}, stream);
      auto rowX = mx::reshape(x, {-1, w.shape(1)}, stream);
      grads.push_back(
          mx::astype(mx::matmul(mx::transpose(rowC, stream), rowX, stream), w.dtype(), stream));
    }
  }
  return grads;
}

mx::array matmulTransposedWeight(const mx::array& x, const mx::array& w) {
  // A weight kept half is widened as it is read, for any number of rows.
  if (x.dtype() == mx::float32 && isHalfPrecision(w.dtype()) && w.ndim() == 2 && x.ndim() >= 1 &&
      x.shape(-1) == w.shape(1))
    return halfWeightMatmul(x, w);
  bool ours =
      x.ndim() >= 1 && w.ndim() == 2 && w.shape(1) > 0 && x.shape(-1) == w.shape(1) &&
      x.size() > 0 &&
      (x.size() / static_cast<size_t>(w.shape(1)) <= maxStreamedRows || tiledProductForFloatRows());
  if (!ours || x.dtype() != mx::float32 || w.dtype() != mx::float32 || w.shape(0) == 0 ||
      w.shape(1) == 0)
    return mx::matmul(x, mx::transpose(w));
  auto shape = x.shape();
  shape.back() = w.shape(0);
  auto stream = mx::default_stream(mx::Device::cpu);
  return mx::array(shape, mx::float32, std::make_shared<VectorMatrixProduct>(stream), {x, w});
}

}  // namespace corlith::nn
