/*
 * Pins down which mask attention gets and what it holds, from the boolean matrix up to the helpers
 * that read a cache. In the expected strings a row is a query, a column is a key, and 1 means
 * visible. A helper takes the number of new tokens from axis 1 of the hidden states and the number
 * of earlier keys from the cache, then settles on no mask, a symbolic causal mask or an array. The
 * cache therefore has to hold the earlier tokens, and not yet the new ones, when the mask is made.
 */
#include "runtime/cache/attention_mask.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cache_test_support.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using testing::fatalPattern;
using testing::maskRows;
using Rows = std::vector<std::string>;

// Query i stands at position offset + i and sees keys up to itself, the nearest `window` of them
// if a window is set. With n 2, offset 3 and window 2, the first query is at position 3 and sees
// keys 2 and 3, hence "00110".
TEST(CreateCausalMask, Table) {
  struct Case {
    int n, offset;
    std::optional<int> window;
    Rows rows;
  };
  std::vector<Case> cases{
      {3, 0, std::nullopt, {"100", "110", "111"}},
      {2, 3, std::nullopt, {"11110", "11111"}},
      {3, 0, 2, {"100", "110", "011"}},
      {2, 3, 2, {"00110", "00011"}},
      {1, 4, std::nullopt, {"11111"}},
  };
  for (const auto& c : cases) {
    auto m = createCausalMask(c.n, c.offset, c.window);
    EXPECT_EQ(m.shape(), (mx::Shape{c.n, c.offset + c.n}));
    EXPECT_EQ(m.dtype(), mx::bool_);
    EXPECT_EQ(maskRows(m), c.rows) << "n " << c.n << " offset " << c.offset;
  }
}

// Each length cuts one batch row's keys. For length 2, queries 2 and 3 still see just keys 0 and
// 1, so their rows stay "1100". The result gains an axis of size 1 for the heads, and maskRows
// lists the batch rows one after the other.
TEST(CreateCausalMask, LengthsCutEachRow) {
  auto m = createCausalMask(4, 0, std::nullopt, mx::array({2, 4}));
  EXPECT_EQ(m.shape(), (mx::Shape{2, 1, 4, 4}));
  EXPECT_EQ(maskRows(m), (Rows{"1000", "1100", "1100", "1100", "1000", "1100", "1110", "1111"}));
}

// 2 + 2147483647 does not fit a signed 32-bit int, so the bound on the sum must hold before
// positions are built from it.
TEST(CreateCausalMaskDeathTest, PositionsOutsideThirtyTwoBits) {
  EXPECT_DEATH(createCausalMask(2, 2147483647),
               fatalPattern("createCausalMask needs n >= 0, offset >= 0 and offset + n <= "
                            "2147483647 (n: 2, offset: 2147483647)"));
  EXPECT_DEATH(createCausalMask(-1, 0), "createCausalMask needs");
}

std::string kindName(const AttentionMaskMode& m) {
  switch (m.kind()) {
    case AttentionMaskMode::Kind::none:
      return "none";
    case AttentionMaskMode::Kind::causal:
      return "causal";
    case AttentionMaskMode::Kind::array:
      return "array";
    case AttentionMaskMode::Kind::arrays:
      return "arrays";
  }
  return "?";
}

// What decides is whether offset + n goes past the window. At n 1, window 4, offset 3 gives 4 keys
// and needs no mask, while offset 4 gives 5 keys and needs the array "01111". Several tokens
// within the window stay symbolic unless returnArray asks for the matrix.
TEST(BaseMaskRule, Table) {
  struct Case {
    int n, offset;
    std::optional<int> window;
    bool returnArray;
    std::string kind;
    Rows rows;  // checked when the kind is an array
  };
  std::vector<Case> cases{
      {1, 0, std::nullopt, false, "none", {}},
      {1, 0, 4, false, "none", {}},
      {1, 3, 4, false, "none", {}},
      {5, 0, 4, false, "array", {"10000", "11000", "11100", "11110", "01111"}},
      {5, 0, 8, false, "causal", {}},
      {5, 3, 8, false, "causal", {}},
      {5, 0, std::nullopt, true, "array", {"10000", "11000", "11100", "11110", "11111"}},
      {4, 0, std::nullopt, false, "causal", {}},
      // A window the cache does not enforce itself: once the keys reach beyond it, an array.
      {5, 100, 8, false, "array", {}},
      {1, 4, 4, false, "array", {"01111"}},
      {2, 3, 4, false, "array", {"11110", "01111"}},
  };
  for (const auto& c : cases) {
    auto m = baseMaskRule(c.n, c.offset, c.window, c.returnArray);
    ASSERT_EQ(kindName(m), c.kind) << "n " << c.n << " offset " << c.offset;
    // An array case with no rows listed has just its kind checked here; its 105 columns are looked
    // at after the loop.
    if (m.isArray() && !c.rows.empty()) {
      EXPECT_EQ(maskRows(m.maskArray()), c.rows);
    }
  }
  // The windowed array at a large offset shows only the window.
  auto far = baseMaskRule(5, 100, 8, false).maskArray();
  EXPECT_EQ(far.shape(), (mx::Shape{5, 105}));
  // The last query is at position 104 and its window of 8 covers keys 97 to 104, so 97 zeros come
  // first.
  EXPECT_EQ(maskRows(far)[4], std::string(97, '0') + std::string(8, '1'));
}

TEST(MakeAttentionMask, WithoutAndWithACache) {
  EXPECT_TRUE(makeAttentionMask(4, nullptr).isCausal());
  auto m = makeAttentionMask(4, nullptr, std::nullopt, true);
  EXPECT_EQ(maskRows(m.maskArray()), (Rows{"1000", "1100", "1110", "1111"}));

  KVCacheSimple cache;
  // Three stored keys and two new tokens make five columns.
  cache.update(mx::zeros({1, 1, 3, 2}), mx::zeros({1, 1, 3, 2}));
  auto h = mx::zeros({1, 2, 8});
  auto fromCache = createAttentionMask(h, &cache, std::nullopt, true);
  EXPECT_EQ(maskRows(fromCache.maskArray()), (Rows{"11110", "11111"}));
  EXPECT_TRUE(createAttentionMask(mx::zeros({1, 1, 8}), &cache).isNone());
}

TEST(CreateAttentionMaskListForm, BoundedFirstCache) {
  auto rotating = std::make_shared<RotatingKVCache>(4, 0);
  rotating->update(mx::zeros({1, 1, 10, 2}), mx::zeros({1, 1, 10, 2}));
  ASSERT_EQ(rotating->offset(), 10);
  std::vector<std::shared_ptr<KVCache>> caches{rotating};
  auto m = createAttentionMask(mx::zeros({1, 3, 8}), caches, false);
  ASSERT_TRUE(m.isArray());
  // The cache has seen 10 tokens but is bounded at 4, so 3 earlier keys count, not 10. With 3 new
  // tokens that makes 6 columns.
  EXPECT_EQ(maskRows(m.maskArray()), maskRows(createCausalMask(3, 3, 4)));
  EXPECT_EQ(m.maskArray().shape(), (mx::Shape{3, 6}));

  auto fresh = std::make_shared<RotatingKVCache>(8, 0);
  EXPECT_TRUE(
      createAttentionMask(mx::zeros({1, 3, 8}), std::vector<std::shared_ptr<KVCache>>{fresh}, false)
          .isCausal());
  EXPECT_TRUE(createAttentionMask(mx::zeros({1, 1, 8}), caches, true).isNone());
  const std::vector<std::shared_ptr<KVCache>> none;
  EXPECT_TRUE(createAttentionMask(mx::zeros({1, 3, 8}), none, false).isCausal());
  auto unbounded = createAttentionMask(mx::zeros({1, 2, 8}), none, true);
  EXPECT_EQ(maskRows(unbounded.maskArray()), (Rows{"10", "11"}));
}

TEST(CreateAttentionMaskArrayForm, NilForOneToken) {
  EXPECT_FALSE(createAttentionMaskArray(mx::zeros({1, 1, 8}), {}));
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(mx::zeros({1, 1, 2, 2}), mx::zeros({1, 1, 2, 2}));
  auto m = createAttentionMaskArray(mx::zeros({1, 2, 8}), {simple});
  ASSERT_TRUE(m);
  EXPECT_EQ(maskRows(*m), (Rows{"1110", "1111"}));
}

TEST(BidirectionalMasks, ZerosAndSlidingWindow) {
  auto full = createBidirectionalMask(2, 3, mx::float16);
  EXPECT_EQ(full.dtype(), mx::float16);
  EXPECT_EQ(testing::values<float>(full), std::vector<float>(6, 0.0f));

  auto window = createBidirectionalSlidingWindowMask(2, 5, 3, mx::float32);
  EXPECT_EQ(window.shape(), (mx::Shape{2, 5}));
  float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(testing::values<float>(window),
            (std::vector<float>{0, 0, 0, -inf, -inf, 0, 0, 0, -inf, -inf}));
  // A window at least as wide as the 5 keys hides nothing.
  for (int w : {5, 9})
    EXPECT_EQ(testing::values<float>(createBidirectionalSlidingWindowMask(2, 5, w, mx::float32)),
              std::vector<float>(10, 0.0f));
}

}  // namespace
}  // namespace corlith
