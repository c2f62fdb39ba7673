// The product with half-precision weights (half_weight_product.h) on every kernel path this
// machine runs: against a double-precision sum over the widened weights, each few-rows result
// bitwise its one-row result and bitwise the float32 product with the widened weight, the
// widening of every bit pattern equal to MLX's cast, and the gradients equal to MLX's own.
#include "runtime/nn/half_weight_product.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/vector_matrix_product.h"

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

std::vector<float> toVector(const mx::array& a) {
  auto f = mx::astype(a, mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

struct Shape {
  int N, K;
};

// Odd sizes, K off every vector width and the 16/32-wide loop steps, one large enough for the
// pool to share out.
const Shape kShapes[] = {{1, 1},   {3, 7},   {5, 16},   {7, 31},   {9, 33},
                         {17, 47}, {33, 64}, {65, 100}, {31, 257}, {1031, 96}};
const int kRows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 40};
const mx::Dtype kTypes[] = {mx::float16, mx::bfloat16};

std::string typeName(mx::Dtype t) { return t == mx::float16 ? "float16" : "bfloat16"; }

TEST(HalfWeightProduct, MatchesDoubleReferenceAndRowsEqualTheirOneRowResult) {
  mx::random::seed(7);
  for (KernelPath path : availableKernelPaths())
    for (mx::Dtype type : kTypes)
      for (const Shape& s : kShapes) {
        auto w = mx::astype(mx::random::normal({s.N, s.K}), type);
        auto x = mx::random::normal({40, s.K});
        mx::eval(w, x);
        const auto wf = toVector(w);  // exact: widening loses nothing
        const auto xf = toVector(x);
        for (int M : kRows) {
          SCOPED_TRACE(std::string(kernelPathName(path)) + " " + typeName(type) +
                       " N=" + std::to_string(s.N) + " K=" + std::to_string(s.K) +
                       " M=" + std::to_string(M));
          auto xm = mx::slice(x, {0, 0}, {M, s.K});
          auto y = halfWeightMatmul(xm, w, path);
          ASSERT_EQ(y.dtype(), mx::float32);
          ASSERT_EQ(y.shape(), (mx::Shape{M, s.N}));
          const auto yf = toVector(y);
          for (int m = 0; m < M; ++m)
            for (int n = 0; n < s.N; ++n) {
              double ref = 0.0, magnitude = 0.0;
              for (int k = 0; k < s.K; ++k) {
                double p = static_cast<double>(xf[m * s.K + k]) * wf[n * s.K + k];
                ref += p;
                magnitude += std::fabs(p);
              }
              // float32 sums of K products: a few ulps of the magnitude per term at most.
              const double bound = 1e-6 + 2.0 * s.K * std::ldexp(magnitude, -24);
              ASSERT_NEAR(yf[m * s.N + n], ref, bound) << "m=" << m << " n=" << n;
            }
          if (M > static_cast<int>(halfStreamedRowsLimit)) continue;
          for (int m = 0; m < M; ++m) {
            auto one = toVector(halfWeightMatmul(mx::slice(x, {m, 0}, {m + 1, s.K}), w, path));
            for (int n = 0; n < s.N; ++n)
              ASSERT_EQ(bitsOf(yf[m * s.N + n]), bitsOf(one[n])) << "m=" << m << " n=" << n;
          }
        }
      }
}

// A decode step with the weight kept half gives bitwise what the float32 copy gives, so the
// kept model's tokens are the cast model's.
TEST(HalfWeightProduct, FewRowsBitwiseTheFloat32ProductOfTheWidenedWeight) {
  mx::random::seed(11);
  for (mx::Dtype type : kTypes)
    for (const Shape& s : kShapes)
      for (int M = 1; M <= static_cast<int>(halfStreamedRowsLimit); ++M) {
        SCOPED_TRACE(typeName(type) + " N=" + std::to_string(s.N) + " K=" + std::to_string(s.K) +
                     " M=" + std::to_string(M));
        auto w = mx::astype(mx::random::normal({s.N, s.K}), type);
        auto x = mx::random::normal({M, s.K});
        auto kept = toVector(matmulTransposedWeight(x, w));
        auto cast = toVector(matmulTransposedWeight(x, mx::astype(w, mx::float32)));
        ASSERT_EQ(kept.size(), cast.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
          ASSERT_EQ(bitsOf(kept[i]), bitsOf(cast[i])) << "i=" << i;
      }
}

TEST(HalfWeightProduct, BatchedInputsKeepTheirShapeAndEmptyInputsWork) {
  auto w = mx::astype(mx::random::normal({6, 10}), mx::float16);
  auto x = mx::random::normal({2, 3, 10});
  auto y = matmulTransposedWeight(x, w);
  EXPECT_EQ(y.shape(), (mx::Shape{2, 3, 6}));
  auto ref = mx::matmul(x, mx::transpose(mx::astype(w, mx::float32)));
  EXPECT_TRUE(mx::allclose(y, ref, 1e-5, 1e-5).item<bool>());
  auto v = halfWeightMatmul(mx::random::normal({10}), w);
  EXPECT_EQ(v.shape(), (mx::Shape{6}));
  auto none = halfWeightMatmul(mx::zeros({0, 10}), w);
  mx::eval(none);
  EXPECT_EQ(none.shape(), (mx::Shape{0, 6}));
  // A transposed (non-contiguous) view of x is read as its values.
  auto xt = mx::transpose(mx::random::normal({10, 4}));
  EXPECT_TRUE(mx::allclose(halfWeightMatmul(xt, w),
                           mx::matmul(xt, mx::transpose(mx::astype(w, mx::float32))), 1e-5, 1e-5)
                  .item<bool>());
}

// One shapeless trace serves a decode step and a prompt.
TEST(HalfWeightProduct, ShapelessCompiledTraceServesEveryRowCount) {
  auto w = mx::astype(mx::random::normal({12, 20}), mx::bfloat16);
  mx::eval(w);
  auto f = mx::compile(
      [w](const std::vector<mx::array>& a) {
        return std::vector<mx::array>{halfWeightMatmul(a[0], w)};
      },
      true);
  for (int M : {1, 6, 30}) {
    auto x = mx::random::normal({M, 20});
    auto y = f({x})[0];
    EXPECT_EQ(y.shape(), (mx::Shape{M, 12}));
    EXPECT_TRUE(mx::array_equal(y, halfWeightMatmul(x, w)).item<bool>()) << "M=" << M;
  }
}

TEST(HalfWeightProduct, RefusesWhatItDoesNotCompute) {
  auto w = mx::astype(mx::random::normal({4, 8}), mx::float16);
  EXPECT_THROW(halfWeightMatmul(mx::astype(mx::ones({2, 8}), mx::float16), w),
               std::invalid_argument);
  EXPECT_THROW(halfWeightMatmul(mx::ones({2, 7}), w), std::invalid_argument);
  EXPECT_THROW(halfWeightMatmul(mx::ones({2, 8}), mx::ones({4, 8})), std::invalid_argument);
  EXPECT_THROW(halfWeightMatmul(mx::ones({2, 8}), mx::astype(mx::ones({2, 4, 8}), mx::float16)),
               std::invalid_argument);
}

// Every one of the 65,536 bit patterns, on every path, widens to MLX's cast of it.
TEST(HalfWeightProduct, WideningEveryBitPatternEqualsMlxCast) {
  std::vector<std::uint16_t> patterns(65536);
  for (std::size_t i = 0; i < patterns.size(); ++i) patterns[i] = static_cast<std::uint16_t>(i);
  auto raw = mx::array(patterns.data(), {65536}, mx::uint16);
  for (mx::Dtype type : kTypes) {
    auto expected = toVector(mx::view(raw, type));
    for (KernelPath path : availableKernelPaths()) {
      SCOPED_TRACE(std::string(kernelPathName(path)) + " " + typeName(type));
      std::vector<float> out(patterns.size());
      // An odd length runs the vector loops and their tails.
      widenHalf(patterns.data(), type == mx::float16 ? HalfType::float16 : HalfType::bfloat16,
                out.data(), 65535, path);
      widenHalf(patterns.data() + 65535,
                type == mx::float16 ? HalfType::float16 : HalfType::bfloat16, out.data() + 65535, 1,
                path);
      int mismatches = 0;
      for (std::size_t i = 0; i < out.size(); ++i)
        if (bitsOf(out[i]) != bitsOf(expected[i]) && ++mismatches < 5)
          ADD_FAILURE() << "pattern 0x" << std::hex << i << ": " << bitsOf(out[i]) << " vs "
                        << bitsOf(expected[i]);
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// The gradients for x and w against MLX's through the float32 product of the widened weight;
// the weight's gradient comes back in the weight's dtype.
TEST(HalfWeightProduct, VjpMatchesMlx) {
  mx::random::seed(3);
  for (mx::Dtype type : kTypes)
    for (int M : {1, 5, 12}) {
      SCOPED_TRACE(typeName(type) + " M=" + std::to_string(M));
      auto w = mx::astype(mx::random::normal({9, 37}), type);
      auto x = mx::random::normal({M, 37});
      auto c = mx::random::normal({M, 9});
      auto ours = mx::vjp(
          [](const std::vector<mx::array>& a) {
            return std::vector<mx::array>{halfWeightMatmul(a[0], a[1])};
          },
          {x, w}, {c});
      auto theirs = mx::vjp(
          [](const std::vector<mx::array>& a) {
            return std::vector<mx::array>{
                mx::matmul(a[0], mx::transpose(mx::astype(a[1], mx::float32)))};
          },
          {x, w}, {c});
      EXPECT_TRUE(mx::allclose(ours.first[0], theirs.first[0], 1e-5, 1e-5).item<bool>());
      ASSERT_EQ(ours.second[1].dtype(), type);
      ASSERT_EQ(ours.second[0].shape(), x.shape());
      EXPECT_TRUE(mx::allclose(ours.second[0], theirs.second[0], 1e-5, 1e-5).item<bool>());
      // Both are float32 sums rounded to the weight's dtype; their orders may differ.
      const double tolerance = type == mx::float16 ? 2e-3 : 1e-2;
      EXPECT_TRUE(mx::allclose(mx::astype(ours.second[1], mx::float32),
                               mx::astype(theirs.second[1], mx::float32), tolerance, tolerance)
                      .item<bool>());
    }
  // value_and_grad over both arguments at once.
  auto w = mx::astype(mx::random::normal({4, 6}), mx::bfloat16);
  auto x = mx::random::normal({3, 6});
  auto loss = [](const std::vector<mx::array>& a) {
    return std::vector<mx::array>{mx::sum(mx::square(halfWeightMatmul(a[0], a[1])))};
  };
  auto [value, grads] = mx::value_and_grad(loss, std::vector<int>{0, 1})({x, w});
  auto wf = mx::astype(w, mx::float32);
  auto y = mx::matmul(x, mx::transpose(wf));
  EXPECT_NEAR(value[0].item<float>(), mx::sum(mx::square(y)).item<float>(), 1e-3);
  EXPECT_TRUE(mx::allclose(grads[0], mx::matmul(mx::multiply(mx::array(2.0f), y), wf), 1e-4, 1e-4)
                  .item<bool>());
  EXPECT_EQ(grads[1].dtype(), mx::bfloat16);
}

}  // namespace
