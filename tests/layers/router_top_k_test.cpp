// Router top-k: the ordering rules of the fused selection and the partition fallback.
#include "runtime/layers/router_top_k.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <limits>

namespace mx = mlx::core;
using namespace corlith::layers;

namespace {

std::vector<uint32_t> ids(const mx::array& a) {
  // A slice may view its parent's memory with gaps, and the raw pointer below ignores strides. The
  // contiguous copy puts the values side by side, and eval has to run before data is read.
  auto c = mx::contiguous(mx::astype(a, mx::uint32));
  mx::eval(c);
  return {c.data<uint32_t>(), c.data<uint32_t>() + c.size()};
}
std::vector<float> floats(const mx::array& a) {
  // float32 holds any float16 or bfloat16 value exactly, so nothing is lost in the cast. The copy
  // is needed for the same reason as in ids.
  auto c = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(c);
  return {c.data<float>(), c.data<float>() + c.size()};
}

// The order sets how the k chosen experts are listed and also which index wins a tie, as the first
// cases below show.
constexpr auto kDesc = FusedRouterTopKOrder::descending;
constexpr auto kAsc = FusedRouterTopKOrder::ascending;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(RouterTopK, OrderingRules) {
  struct Case {
    const char* what;
    std::vector<float> scores;
    int k;
    FusedRouterTopKOrder order;
    std::vector<uint32_t> expected;
  };
  // Expected indices are compared in order, not as a set. Scores .1, .4, .3, .2 with k = 3 choose
  // experts 1, 2 and 3 either way, listed best first or best last. In the descending zero cases
  // index 0 wins wherever the minus sign stands, so the tie rule decides and not the sign bit.
  const std::vector<Case> cases = {
      {"tie, descending keeps the lower index", {0.5f, 0.5f, 0.1f}, 1, kDesc, {0}},
      {"tie, ascending keeps the higher index", {0.5f, 0.5f, 0.1f}, 1, kAsc, {1}},
      {"descending puts the best first", {0.1f, 0.4f, 0.3f, 0.2f}, 3, kDesc, {1, 2, 3}},
      {"ascending puts the best last", {0.1f, 0.4f, 0.3f, 0.2f}, 3, kAsc, {3, 2, 1}},
      {"NaN above +inf", {1.0f, kInf, kNaN, -1.0f}, 2, kDesc, {2, 1}},
      {"-inf and negatives below zero", {-kInf, -2.0f, 0.0f, -1.0f}, 3, kDesc, {2, 3, 1}},
      {"-0 equals +0 (descending)", {-0.0f, 0.0f, -1.0f}, 1, kDesc, {0}},
      {"+0 equals -0 (descending)", {0.0f, -0.0f, -1.0f}, 1, kDesc, {0}},
      {"-0 equals +0 (ascending)", {0.0f, -0.0f, -1.0f}, 1, kAsc, {1}},
      {"k = E", {0.2f, 0.1f, 0.3f}, 3, kDesc, {2, 0, 1}},
  };
  for (const auto& c : cases) {
    // One row of E scores; the same array serves below as the selection key and as the reported
    // value.
    auto s = mx::array(c.scores.data(), {1, static_cast<int>(c.scores.size())});
    auto r = fusedRouterTopK(s, s, c.k, false, c.order);
    EXPECT_EQ(r.indices.dtype(), mx::uint32);
    EXPECT_EQ(ids(r.indices), c.expected) << c.what;
  }
}

TEST(RouterTopK, ReportsValuesAndNormalizes) {
  // The first array picks and the second is reported. The best keys, 5 and 4, sit at 1 and 3, so
  // the scores are 0.2 and 0.6, although 0.9 is the largest value.
  auto sel = mx::array({0.0f, 5.0f, 1.0f, 4.0f}, {1, 4});
  auto val = mx::array({0.9f, 0.2f, 0.5f, 0.6f}, {1, 4});
  auto raw = fusedRouterTopK(sel, val, 2, false, kDesc);
  EXPECT_EQ(ids(raw.indices), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(floats(raw.scores), (std::vector<float>{0.2f, 0.6f}));
  // Normalising divides by the sum of the chosen scores, 0.8, and not by that of the whole row,
  // which gives 0.25 and 0.75.
  auto norm = fusedRouterTopK(sel, val, 2, true, kDesc);
  auto n = floats(norm.scores);
  EXPECT_FLOAT_EQ(n[0], 0.2f / 0.8f);
  EXPECT_FLOAT_EQ(n[1], 0.6f / 0.8f);
  for (auto dt : {mx::float16, mx::bfloat16, mx::float32, mx::float64}) {
    auto s = mx::astype(mx::random::uniform({1, 64}), dt);
    auto r = fusedRouterTopK(s, s, 8, true, kAsc);
    EXPECT_EQ(r.scores.dtype(), dt);
    // Eight rounded half-precision shares need not add up to 1 exactly, hence the wider bound for
    // those types.
    EXPECT_NEAR(mx::sum(mx::astype(r.scores, mx::float32)).item<float>(), 1.0f,
                dt == mx::float32 || dt == mx::float64 ? 1e-6 : 2e-2);
  }
}

TEST(RouterTopK, SupportAndFallback) {
  // The fused path takes a single row, as [E] or [1, E], with at most 1024 scores and k from 1 to
  // E. The refusals below step just past these limits: 1025 scores, two rows, k = 0 and k = 17 of
  // 16, and an integer type.
  EXPECT_TRUE(supportsFusedRouterTopK(mx::zeros({1, 1024}), 8));
  EXPECT_TRUE(supportsFusedRouterTopK(mx::zeros({1024}), 1024));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 1025}), 8));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({2, 16}), 2));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 16}), 0));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 16}), 17));
  EXPECT_FALSE(supportsFusedRouterTopK(mx::zeros({1, 16}, mx::int32), 2));
  EXPECT_TRUE(supportsFusedRouterTopK(mx::zeros({1, 16}, mx::bfloat16), 2));
  auto complexScores = mx::astype(mx::array({0.1f, 0.9f, 0.5f}, {1, 3}), mx::complex64);
  ASSERT_TRUE(supportsFusedRouterTopK(complexScores, 1));
  EXPECT_EQ(ids(fusedRouterTopK(complexScores, complexScores, 1, false, kDesc).indices),
            (std::vector<uint32_t>{1}));

  // Both paths choose the same set of experts; only the fused one fixes their order.
  auto scores = mx::random::uniform({3, 1025});
  mx::eval(scores);
  // Three rows of 1025 scores miss both the row and the width limit, so this call takes the
  // partition path.
  auto partitioned = moeRouterTopK(scores, 6, true);
  // Sorting the negated scores puts the largest first, so the first six columns are the true top
  // six.
  auto ref = mx::slice(mx::argsort(mx::negative(scores), -1), {0, 0}, {3, 6});
  // The partition leaves the six in no fixed order, so both sides are sorted by index before they
  // are compared.
  EXPECT_EQ(ids(mx::sort(partitioned.indices, -1)), ids(mx::sort(ref, -1)));
  auto sums = floats(mx::sum(partitioned.scores, -1));
  for (float s : sums) EXPECT_NEAR(s, 1.0f, 1e-6);

  auto row = mx::random::uniform({1, 1024});
  // One row of 1024 is just within the limits, so the router takes the fused path. The indices
  // match the direct ascending call in order as well.
  auto viaRouter = moeRouterTopK(row, 4, false);
  auto direct = fusedRouterTopK(row, row, 4, false, kAsc);
  EXPECT_EQ(ids(viaRouter.indices), ids(direct.indices));
  auto best = ids(mx::argmax(row, -1));
  EXPECT_EQ(ids(viaRouter.indices).back(), best[0]);  // ascending: best in the last slot
}

TEST(RouterTopK, FusedRowsAgreeWithPartition) {
  auto scores = mx::random::normal({5, 40});
  // Called directly, the fused selection handles five rows at once, although the support check
  // refuses more than one. Each row is chosen on its own.
  auto fused = fusedRouterTopK(scores, scores, 4, false, kDesc);
  auto ref = mx::slice(mx::argsort(mx::negative(scores), -1), {0, 0}, {5, 4});
  // Both sides list the best first, so the indices are compared without sorting.
  EXPECT_EQ(ids(fused.indices), ids(ref));
  EXPECT_EQ(fused.indices.shape(), (mx::Shape{5, 4}));
}

TEST(RouterTopKDeathTest, PreconditionsStop) {
  auto s = mx::zeros({1, 4});
  // The selection scores and the reported scores are paired by index, so 4 against 5 entries must
  // stop the process.
  EXPECT_DEATH(fusedRouterTopK(s, mx::zeros({1, 5}), 1, false, kDesc), "one shape and dtype");
  // There is no fifth expert to choose among four.
  EXPECT_DEATH(fusedRouterTopK(s, s, 5, false, kDesc), "k 5 of 4");
}
