// One-row products through BLAS's matrix-vector routine agree with MLX's matmul, in every
// shape a layer hands them, with a strided weight, and in gradients.
#include "runtime/nn/vector_matrix_product.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include "runtime/nn/cpu_features.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product.h"

namespace corlith::vector_matrix_product_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {
bool close(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && mx::allclose(a, b, 1e-5, 1e-5).item<bool>();
}
}  // namespace

TEST(VectorMatrixProduct, AgreesWithMatmulForEveryShape) {
  mx::random::seed(11);
  auto w = mx::random::normal({300, 77});
  // One row as a vector, [1, K] and [1, 1, K], and up to 8 rows are streamed; more rows take
  // the tiled product where the machine has one and more than one thread, else the matmul path.
  for (mx::Shape xs : {mx::Shape{77}, mx::Shape{1, 77}, mx::Shape{1, 1, 77}, mx::Shape{3, 77},
                       mx::Shape{2, 4, 77}, mx::Shape{3, 4, 77}}) {
    auto x = mx::random::normal(xs);
    auto y = matmulTransposedWeight(x, w);
    bool streamed = x.size() / 77 <= 8 || (tiledProductAvailable() && cpuThreadCount() > 1);
    if (hasVectorMatrixProduct()) {
      EXPECT_EQ(std::string(y.primitive().name()) == "VectorMatrixProduct", streamed);
    }
    EXPECT_TRUE(close(y, mx::matmul(x, mx::transpose(w))));
  }
  // A lazy, strided weight and input: the product sees the finished values.
  auto wt = mx::transpose(mx::add(mx::random::normal({77, 300}), mx::array(0.5f)));
  auto x = mx::slice(mx::random::normal({1, 1, 154}), {0, 0, 0}, {1, 1, 154}, {1, 1, 2});
  EXPECT_TRUE(close(matmulTransposedWeight(x, wt), mx::matmul(x, mx::transpose(wt))));
  // Half precision keeps its dtype through MLX's matmul.
  auto h = matmulTransposedWeight(mx::astype(x, mx::float16), mx::astype(wt, mx::float16));
  EXPECT_EQ(h.dtype(), mx::float16);
}

TEST(VectorMatrixProduct, LayersUseItWithAndWithoutBias) {
  mx::random::seed(12);
  auto w = mx::random::normal({64, 32});
  auto b = mx::random::normal({64});
  auto x = mx::random::normal({1, 1, 32});
  Linear biased(w, b), plain(w, std::nullopt);
  EXPECT_TRUE(close(biased(x), mx::add(mx::matmul(x, mx::transpose(w)), b)));
  EXPECT_TRUE(close(plain(x), mx::matmul(x, mx::transpose(w))));
  Embedding table(64, 32);
  EXPECT_TRUE(close(table.asLinear(x), mx::matmul(x, mx::transpose(table.weight))));
}

TEST(VectorMatrixProduct, GradientsMatchMatmul) {
  mx::random::seed(13);
  auto w = mx::random::normal({40, 24});
  auto x = mx::random::normal({1, 24});
  auto loss = [](mx::array y) { return mx::sum(mx::multiply(y, y)); };
  auto ours = mx::grad(
      [&](const std::vector<mx::array>& p) { return loss(matmulTransposedWeight(p[0], p[1])); },
      std::vector<int>{0, 1});
  auto reference = mx::grad(
      [&](const std::vector<mx::array>& p) { return loss(mx::matmul(p[0], mx::transpose(p[1]))); },
      std::vector<int>{0, 1});
  auto g = ours({x, w});
  auto r = reference({x, w});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_TRUE(close(g[0], r[0]));
  EXPECT_TRUE(close(g[1], r[1]));
}

// The vector loops that share one weight row over several input rows, on each instruction set
// this machine has, give each row exactly the one-row dot (lengths with and without tails).
TEST(VectorMatrixProduct, RowLoopsEqualTheOneRowDot) {
  using Dot = float (*)(const float*, const float*, std::size_t);
  using DotRows = void (*)(const float*, const float*, std::size_t, int, std::size_t, float*);
  std::vector<std::pair<Dot, DotRows>> paths;
  if (corlith::nn::cpuFeatures().avx2) paths.emplace_back(detail::dotAvx2, detail::dotRowsAvx2);
  if (corlith::nn::cpuFeatures().avx512)
    paths.emplace_back(detail::dotAvx512, detail::dotRowsAvx512);
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  mx::random::seed(15);
  const std::size_t stride = 600;
  auto wa = mx::random::normal({600});
  auto xa = mx::random::normal({8, 600});
  mx::eval({wa, xa});
  const float* w = wa.data<float>();
  const float* x = xa.data<float>();
  for (auto [dot, dotRows] : paths)
    for (std::size_t n : {5u, 16u, 37u, 576u})
      for (int rows = 1; rows <= 8; ++rows) {
        float out[8];
        dotRows(w, x, stride, rows, n, out);
        for (int r = 0; r < rows; ++r)
          EXPECT_EQ(out[r], dot(w, x + r * stride, n))
              << n << " values, row " << r << " of " << rows;
      }
}

}  // namespace corlith::vector_matrix_product_test
