// The vector loops of the attention kernel on every instruction set this CPU runs, against
// plain double-precision sums, over widths with and without tails.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "runtime/nn/attention_kernel_isa.h"
#include "runtime/nn/cpu_features.h"

namespace corlith {
namespace {

using RowDots = void (*)(const float*, const float*, std::int64_t, int, int, float*);
using WeightedSum = void (*)(const float*, const float*, std::int64_t, int, int, float*);

TEST(AttentionLoops, EveryPathEqualsPlainSums) {
  std::vector<std::pair<RowDots, WeightedSum>> paths;
  if (nn::cpuFeatures().avx2) paths.push_back({nn::detail::rowDotsAvx2, nn::detail::weightedRowSumAvx2});
  if (nn::cpuFeatures().avx512)
    paths.push_back({nn::detail::rowDotsAvx512, nn::detail::weightedRowSumAvx512});
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (auto [rowDots, weightedSum] : paths) {
    for (int width : {1, 7, 8, 16, 31, 64, 65, 100, 128, 130}) {
      for (int n : {1, 3, 4, 9}) {
        const int stride = width + 5;
        std::vector<float> q(width), rows(static_cast<std::size_t>(n) * stride), p(n);
        for (auto& x : q) x = normal(rng);
        for (auto& x : rows) x = normal(rng);
        for (auto& x : p) x = normal(rng);
        p[0] = 0.0f;  // skipped weights still leave the sum right
        std::vector<float> dots(n), acc(width, 0.5f);
        rowDots(q.data(), rows.data(), stride, n, width, dots.data());
        weightedSum(p.data(), rows.data(), stride, n, width, acc.data());
        for (int j = 0; j < n; ++j) {
          double want = 0.0;
          for (int d = 0; d < width; ++d) want += double(q[d]) * rows[j * stride + d];
          EXPECT_NEAR(dots[j], want, 1e-4) << "width " << width << ", row " << j;
        }
        for (int d = 0; d < width; ++d) {
          double want = 0.5;
          for (int j = 0; j < n; ++j) want += double(p[j]) * rows[j * stride + d];
          EXPECT_NEAR(acc[d], want, 1e-4) << "width " << width << ", column " << d;
        }
      }
    }
  }
}

TEST(AttentionLoops, ExponentialsMatchTheLibrary) {
  std::vector<float (*)(float*, int, float)> paths;
  if (nn::cpuFeatures().avx2) paths.push_back(nn::detail::expShiftedAvx2);
  if (nn::cpuFeatures().avx512) paths.push_back(nn::detail::expShiftedAvx512);
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  std::vector<float> inputs{-INFINITY, -200.0f, -87.5f, -86.0f, -20.0f, -1.0f, -0.5f, 0.0f, 2.5f};
  for (int i = 0; i < 40; ++i) inputs.push_back(2.5f - 0.37f * static_cast<float>(i));
  const float shift = 2.5f;  // every input minus the shift is at most 0, as scores minus their max
  for (auto path : paths) {
    for (int n : {1, 7, 9, 16, static_cast<int>(inputs.size())}) {
      std::vector<float> x(inputs.begin(), inputs.begin() + n);
      float sum = path(x.data(), n, shift);
      double wantSum = 0.0;
      for (int j = 0; j < n; ++j) {
        float want = std::exp(inputs[j] - shift);
        wantSum += want;
        EXPECT_NEAR(x[j], want, 3e-7f * want + 1e-37f) << "x = " << inputs[j];
      }
      EXPECT_NEAR(sum, wantSum, 1e-6 * wantSum + 1e-30);
    }
  }
}

}  // namespace
}  // namespace corlith
