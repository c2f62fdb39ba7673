// The balancing kernel against the same iteration written as MLX ops.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/cache/varnorm/variance_balance_kernel.h"
#include "runtime/cache/varnorm/variance_normalized_tile_codec.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Column-then-row rescaling by clipped deviations, keeping the least imbalanced scales.
std::tuple<mx::array, mx::array, mx::array> graphBalance(const mx::array& x, int iterations) {
  auto colShape = x.shape(), rowShape = x.shape();
  colShape[colShape.size() - 2] = 1;
  rowShape.back() = 1;
  auto colLog = mx::zeros(colShape), rowLog = mx::zeros(rowShape);
  auto rowScale = mx::ones(rowShape), bestCol = mx::ones(colShape), bestRow = mx::ones(rowShape);
  // Starting from the imbalance of the unscaled input means that zero iterations, or none that
  // improves, return x with scales of one.
  auto best = varianceImbalance(x);
  auto u = x;
  // Log scales stay in [-0.3, 10], so a scale lies between exp(-0.3), about 0.74, and exp(10),
  // about 22026.
  auto clip = [](const mx::array& a) { return mx::clip(a, mx::array(-0.3f), mx::array(10.0f)); };
  for (int i = 0; i < iterations; ++i) {
    // u already has both scales divided out, so its log deviation is a correction added to the
    // running sum, not a new scale.
    colLog = clip(colLog + mx::log(clippedStd(u, -2)));
    auto colScale = mx::exp(colLog);
    // The new column scale is combined here with the row scale of the previous iteration; swapping
    // that order changes the iterates.
    rowLog = clip(rowLog + mx::log(clippedStd(x / colScale / rowScale, -1)));
    rowScale = mx::exp(rowLog);
    u = x / colScale / rowScale;
    auto imb = varianceImbalance(u);
    auto better = mx::less_equal(imb, best);
    bestCol = mx::where(better, colScale, bestCol);
    bestRow = mx::where(better, rowScale, bestRow);
    best = mx::where(better, imb, best);
  }
  return {x / bestCol / bestRow, bestCol, bestRow};
}

float relativeError(const mx::array& a, const mx::array& b) {
  // The largest error is measured against the largest reference value; the 1e-20 floor keeps an
  // all-zero reference from dividing by zero.
  return (mx::max(mx::abs(a - b)) / mx::maximum(mx::max(mx::abs(b)), mx::array(1e-20f)))
      .item<float>();
}

TEST(VarianceBalanceKernel, MatchesTheGraphIteration) {
  struct Case {
    mx::Shape shape;
    int iterations;
  };
  // The shapes cover two, one and no leading axes; zero iterations in the last case must give back
  // x and unit scales.
  for (const auto& c : {Case{{2, 3, 32, 64}, 8}, Case{{5, 8, 8}, 3}, Case{{16, 4}, 0}}) {
    // Columns and rows of very different spreads, so the scales move far from 1.
    const int m = c.shape[c.shape.size() - 2], n = c.shape.back();
    auto x = mx::random::normal(c.shape, mx::float32, 0.0f, 1.0f, mx::random::key(m * n)) *
             mx::exp(mx::random::uniform(-3.0f, 3.0f, {1, n}, mx::float32, mx::random::key(1))) *
             mx::exp(mx::random::uniform(-2.0f, 2.0f, {m, 1}, mx::float32, mx::random::key(2)));
    auto [kn, kc, kr] = balancedVarianceTiles(x, c.iterations);
    auto [gn, gc, gr] = graphBalance(x, c.iterations);
    ASSERT_EQ(kc.shape(), gc.shape());
    ASSERT_EQ(kr.shape(), gr.shape());
    EXPECT_LT(relativeError(kn, gn), 1e-4f) << c.shape.size() << "-d, " << c.iterations;
    EXPECT_LT(relativeError(kc, gc), 1e-4f);
    EXPECT_LT(relativeError(kr, gr), 1e-4f);
    // Without iterations the scales stay 1 and the imbalance is unchanged, so neither check could
    // pass.
    if (c.iterations > 0) {
      EXPECT_GT(mx::max(kc).item<float>(), 2.0f);  // the balancing did move the scales
      EXPECT_LT(mx::max(varianceImbalance(kn)).item<float>(),
                mx::max(varianceImbalance(x)).item<float>());
    }
  }
}

}  // namespace
}  // namespace corlith
