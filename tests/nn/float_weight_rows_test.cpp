// Few-row products with float32 weights (float_weight_rows.h) on every kernel path this machine
// runs: against a double-precision sum, each row bitwise its one-row result, bitwise the
// half-weight loops on the same (half-representable) weights, and on the best path bitwise
// matrixRowsProduct, which every other float32 product of the runtime agrees with.
#include "runtime/nn/float_weight_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/quantized_kernels.h"

namespace corlith::float_weight_rows_test {

using namespace corlith::nn;

namespace {

std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

struct Shape {
  std::size_t N, K;
};

// K off every vector width and loop step (8/16/32), one long enough to run past the prefetch
// distance, one large enough for the pool to share out, and long ones over more weight rows than
// a pass takes, whose few input rows no longer fit L1.
const Shape kShapes[] = {{1, 1},     {3, 7},     {5, 16},   {7, 31},   {9, 33},
                         {17, 47},   {33, 64},   {65, 100}, {31, 257}, {4, 5000},
                         {1031, 96}, {37, 3100}, {19, 6150}};
const std::size_t kRows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 17};

// Weights that float16 holds exactly (11 significant bits, small exponents), so the same
// values can go through the half loops.
std::vector<float> halfExactWeights(std::size_t n, std::mt19937& g,
                                    std::vector<std::uint16_t>& bits) {
  std::vector<float> w(n);
  bits.resize(n);
  std::vector<float> one(1);
  for (std::size_t i = 0; i < n; ++i) {
    // sign, exponent 10..20 (2^-5 .. 2^5), mantissa
    bits[i] =
        static_cast<std::uint16_t>(((g() & 1) << 15) | ((10 + g() % 11) << 10) | (g() & 0x3ff));
    widenHalf(&bits[i], HalfType::float16, one.data(), 1, KernelPath::scalar);
    w[i] = one[0];
  }
  return w;
}

}  // namespace

TEST(FloatWeightRows, MatchesDoubleReferenceOneRowResultsAndTheHalfLoops) {
  std::mt19937 g(5);
  std::normal_distribution<float> normal;
  for (const Shape& s : kShapes) {
    std::vector<std::uint16_t> halfBits;
    const auto w = halfExactWeights(s.N * s.K, g, halfBits);
    std::vector<float> x(17 * s.K);
    for (auto& v : x) v = normal(g);
    for (KernelPath path : availableKernelPaths())
      for (std::size_t M : kRows) {
        SCOPED_TRACE(std::string(kernelPathName(path)) + " N=" + std::to_string(s.N) +
                     " K=" + std::to_string(s.K) + " M=" + std::to_string(M));
        std::vector<float> y(M * s.N), one(s.N), half(M * s.N);
        floatWeightRowsProduct(w.data(), s.N, s.K, x.data(), M, y.data(), path);
        for (std::size_t m = 0; m < M; ++m)
          for (std::size_t n = 0; n < s.N; ++n) {
            double ref = 0.0, magnitude = 0.0;
            for (std::size_t k = 0; k < s.K; ++k) {
              const double p = static_cast<double>(x[m * s.K + k]) * w[n * s.K + k];
              ref += p;
              magnitude += std::fabs(p);
            }
            const double bound = 1e-6 + 2.0 * s.K * std::ldexp(magnitude, -24);
            ASSERT_NEAR(y[m * s.N + n], ref, bound) << "m=" << m << " n=" << n;
          }
        for (std::size_t m = 0; m < M; ++m) {
          floatWeightRowsProduct(w.data(), s.N, s.K, x.data() + m * s.K, 1, one.data(), path);
          for (std::size_t n = 0; n < s.N; ++n)
            ASSERT_EQ(bitsOf(y[m * s.N + n]), bitsOf(one[n])) << "m=" << m << " n=" << n;
        }
        if (M > halfStreamedRowsLimit) continue;
        halfWeightRowsProduct(halfBits.data(), HalfType::float16, s.N, s.K, x.data(), M,
                              half.data(), path);
        for (std::size_t i = 0; i < y.size(); ++i)
          ASSERT_EQ(bitsOf(y[i]), bitsOf(half[i])) << "i=" << i;
      }
  }
}

TEST(FloatWeightRows, BestPathIsBitwiseMatrixRowsProduct) {
  std::mt19937 g(9);
  std::normal_distribution<float> normal;
  // The path matrixRowsProduct takes: the best, unless CORLITH_KERNEL_PATH names another.
  const KernelPath best = kernelPath();
  for (const Shape& s : kShapes)
    for (std::size_t M : kRows) {
      SCOPED_TRACE("N=" + std::to_string(s.N) + " K=" + std::to_string(s.K) +
                   " M=" + std::to_string(M));
      std::vector<float> w(s.N * s.K), x(M * s.K), ours(M * s.N), theirs(M * s.N);
      for (auto& v : w) v = normal(g);
      for (auto& v : x) v = normal(g);
      floatWeightRowsProduct(w.data(), s.N, s.K, x.data(), M, ours.data(), best);
      matrixRowsProduct(w.data(), s.N, s.K, x.data(), M, theirs.data());
      for (std::size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(bitsOf(ours[i]), bitsOf(theirs[i])) << "i=" << i;
    }
}

TEST(FloatWeightRows, EmptyInnerDimensionGivesZeros) {
  std::vector<float> out(6, 1.0f);
  floatWeightRowsProduct(nullptr, 3, 0, nullptr, 2, out.data(), availableKernelPaths().back());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace corlith::float_weight_rows_test
