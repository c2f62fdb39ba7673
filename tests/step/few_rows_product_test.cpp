#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/nn/vector_matrix_product.h"
#include "step_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using step_test::normal;

// Each row of a few-row product is exactly what that row alone gives (speculative verification
// must score a draft as plain decoding does), and all agree with MLX's matmul.
TEST(FewRowsProduct, RowsEqualTheirOneRowProducts) {
  auto w = normal({300, 96}, 1);
  for (mx::Shape shape : {mx::Shape{2, 96}, mx::Shape{1, 5, 96}, mx::Shape{8, 96}}) {
    auto x = normal(shape, static_cast<int>(shape.size()) + shape[shape.size() - 2]);
    auto y = nn::matmulTransposedWeight(x, w);
    auto rows = mx::reshape(x, {-1, 96});
    auto flat = mx::reshape(y, {-1, 300});
    ASSERT_EQ(y.shape(-1), 300);
    for (int m = 0; m < rows.shape(0); ++m) {
      auto one = nn::matmulTransposedWeight(mx::slice(rows, {m, 0}, {m + 1, 96}), w);
      EXPECT_TRUE(mx::array_equal(mx::slice(flat, {m, 0}, {m + 1, 300}), one).item<bool>()) << m;
    }
    EXPECT_LE(mx::max(mx::abs(y - mx::matmul(x, mx::transpose(w)))).item<float>(), 1e-4f);
  }
}

TEST(FewRowsProduct, GradientsMatchMatmul) {
  auto w = normal({40, 24}, 2);
  auto x = normal({3, 24}, 3);
  auto ct = normal({3, 40}, 4);
  auto f = [](bool ours) {
    return [ours](const std::vector<mx::array>& in) {
      return std::vector<mx::array>{ours ? nn::matmulTransposedWeight(in[0], in[1])
                                         : mx::matmul(in[0], mx::transpose(in[1]))};
    };
  };
  auto a = mx::vjp(f(true), {x, w}, {ct}).second;
  auto b = mx::vjp(f(false), {x, w}, {ct}).second;
  for (int i = 0; i < 2; ++i) EXPECT_LE(mx::max(mx::abs(a[i] - b[i])).item<float>(), 1e-4f);
}

}  // namespace
}  // namespace corlith
