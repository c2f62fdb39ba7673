/*
 * Tests the fixed-size cache that keeps an optional prefix and overwrites the oldest other rows in
 * a ring. One-token updates write in place at idx and wrap back to the row after the prefix;
 * longer updates first restore time order, cut the history and append, so the buffer may exceed
 * the maximum for a while. The offset counts all tokens, whereas idx is a row. Masks are asked for
 * before the matching update, so they must predict which row that update will write. Meta state
 * has to carry idx and the wrapped flag, since the arrays alone do not show where the ring starts.
 */
#include "runtime/cache/rotating_kv_cache.h"

#include <gtest/gtest.h>

#include "cache_test_support.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_error.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using testing::fatalPattern;
using testing::maskRows;
using testing::range;
using testing::tokenIds;
using testing::tokenIdsOf;

// Feeds tokens first ..< first + count one at a time; returns the last update's keys.
mx::array decode(RotatingKVCache& cache, int first, int count) {
  // An optional is used because an MLX array has no default constructor. The count must be at
  // least 1, or the dereference at the end has no value to return.
  std::optional<mx::array> last;
  for (int t = first; t < first + count; ++t)
    last = cache.update(tokenIds(t, 1), tokenIds(t, 1)).first;
  return *last;
}

TEST(RotatingKVCache, MaxFourKeepZeroPromptThenDecode) {
  RotatingKVCache cache(4, 0);
  auto mask = cache.makeMask(10, std::nullopt, false);
  ASSERT_TRUE(mask.isArray());
  EXPECT_EQ(maskRows(mask.maskArray()), maskRows(createCausalMask(10, 0, 4)));

  auto [k, v] = cache.update(tokenIds(0, 10), tokenIds(0, 10));
  EXPECT_EQ(tokenIdsOf(k), range(0, 10));
  EXPECT_EQ(cache.offset(), 10);
  // A long prompt is stored whole, so idx goes past the maximum of 4. Cutting it at once would
  // take earlier tokens away from the first tokens of the prompt.
  EXPECT_EQ(cache.idx(), 10);
  EXPECT_FALSE(cache.wrapped());

  // A chunk at this point would see the last three earlier tokens.
  auto chunkMask = cache.makeMask(10, std::nullopt, false);
  // Three earlier rows, one less than the maximum, plus 10 new ones. With its own row, the first
  // new token then sees exactly 4.
  EXPECT_EQ(chunkMask.maskArray().shape(), (mx::Shape{10, 13}));
  EXPECT_EQ(maskRows(chunkMask.maskArray()), maskRows(createCausalMask(10, 3, 4)));

  // The oversized buffer is first cut to tokens 6 to 9. Token 10 then replaces the oldest, 6, in
  // row 0.
  auto ring = decode(cache, 10, 1);
  EXPECT_EQ(tokenIdsOf(ring), (std::vector<int>{10, 7, 8, 9}));
  EXPECT_EQ(cache.offset(), 11);
  EXPECT_EQ(cache.idx(), 1);
  EXPECT_TRUE(cache.wrapped());
  // The ring keeps turning: rows hold the latest four tokens.
  EXPECT_EQ(tokenIdsOf(decode(cache, 11, 4)), (std::vector<int>{14, 11, 12, 13}));
}

TEST(RotatingKVCache, SecondChunkReturnsThreeEarlierTokens) {
  RotatingKVCache cache(4, 0);
  cache.update(tokenIds(0, 10), tokenIds(0, 10));
  auto [k, v] = cache.update(tokenIds(10, 10), tokenIds(10, 10));
  // The 10 stored rows shrink to 7, 8 and 9 before the new chunk is appended, so idx is 3 + 10 =
  // 13 while the offset is 20.
  EXPECT_EQ(tokenIdsOf(k), range(7, 20));
  EXPECT_EQ(cache.offset(), 20);
  EXPECT_EQ(cache.idx(), 13);
}

TEST(RotatingKVCache, MaxEightKeepTwoWrapsAfterThePrefix) {
  RotatingKVCache cache(8, 2);
  auto full = decode(cache, 0, 8);
  EXPECT_EQ(tokenIdsOf(full), range(0, 8));
  EXPECT_FALSE(cache.wrapped());
  // Rows 0 and 1 are the kept prefix, so the first row to be reused is row 2.
  EXPECT_EQ(tokenIdsOf(decode(cache, 8, 1)), (std::vector<int>{0, 1, 8, 3, 4, 5, 6, 7}));
  EXPECT_EQ(tokenIdsOf(decode(cache, 9, 1)), (std::vector<int>{0, 1, 8, 9, 4, 5, 6, 7}));
  EXPECT_EQ(cache.idx(), 4);
  // Rows 2..7 cycle; the prefix stays.
  EXPECT_EQ(tokenIdsOf(decode(cache, 10, 6)), (std::vector<int>{0, 1, 14, 15, 10, 11, 12, 13}));
  // A multi-token step restores temporal order first.
  auto [k, v] = cache.update(tokenIds(16, 2), tokenIds(16, 2));
  // In time order the ring is 0, 1, 10 to 15. It is cut to 7 rows, one less than the maximum,
  // which drops token 10, and the 2 new tokens make 9 rows.
  EXPECT_EQ(tokenIdsOf(k), (std::vector<int>{0, 1, 11, 12, 13, 14, 15, 16, 17}));
}

TEST(RotatingKVCache, GrowsByStepUpToTheMaximum) {
  RotatingKVCache cache(300, 0, 256);
  decode(cache, 0, 1);
  EXPECT_EQ(cache.keys()->shape(2), 256);
  decode(cache, 1, 255);
  EXPECT_EQ(cache.keys()->shape(2), 256);
  // The second growth is limited to the 44 rows left below the maximum, not a full step of 256.
  decode(cache, 256, 1);
  EXPECT_EQ(cache.keys()->shape(2), 300);
  // The tokens in order, then the grown rows not yet written, which are zeros.
  std::vector<int> expected = range(0, 257);
  expected.resize(300, 0);
  EXPECT_EQ(tokenIdsOf(*cache.keys()), expected);
}

TEST(RotatingKVCache, TrimTable) {
  // Wrapped, 8 rows, keep 2, offset 20: the prefix is pinned.
  RotatingKVCache wrapped(8, 2);
  decode(wrapped, 0, 20);
  ASSERT_TRUE(wrapped.wrapped());
  // The buffer is put in time order first, as 0, 1, 14 to 19. Removing the last three leaves 5
  // rows, so idx is 5 and the cache no longer counts as wrapped.
  EXPECT_EQ(wrapped.trim(3), 3);
  EXPECT_EQ(wrapped.idx(), 5);
  EXPECT_EQ(wrapped.offset(), 17);
  EXPECT_FALSE(wrapped.wrapped());
  EXPECT_EQ(tokenIdsOf(wrapped.state()[0]), (std::vector<int>{0, 1, 14, 15, 16}));
  EXPECT_EQ(wrapped.trim(10), 3);  // only the non-prefix rows
  // The offset stays at 14 with only the two prefix rows left, because it still counts the tokens
  // that the ring dropped earlier.
  EXPECT_EQ(wrapped.offset(), 14);

  // Nothing dropped yet: everything, prefix included, can go.
  RotatingKVCache filling(8, 2);
  decode(filling, 0, 5);
  // Here the offset equals the number of stored rows, so going back to 0 is exact.
  EXPECT_EQ(filling.trim(9), 5);
  EXPECT_EQ(filling.offset(), 0);
  EXPECT_EQ(filling.trim(1), 0);
  RotatingKVCache empty(8, 2);
  EXPECT_EQ(empty.trim(3), 0);
  EXPECT_EQ(filling.trim(0), 0);
}

TEST(RotatingKVCache, Trimmability) {
  RotatingKVCache cache(4, 0);
  decode(cache, 0, 3);
  EXPECT_TRUE(cache.isTrimmable());
  // The offset must stay below the maximum: 3 is below 4, but one more token would fill the ring.
  EXPECT_FALSE(cache.isTrimmableAfter(1));
  decode(cache, 3, 1);
  EXPECT_FALSE(cache.isTrimmable());
}

TEST(RotatingKVCache, OneTokenWindowMask) {
  RotatingKVCache filling(8, 0);
  decode(filling, 0, 5);
  auto m = filling.makeMask(1, 3, false);
  ASSERT_TRUE(m.isArray());
  // Five stored rows plus the new one give six columns, and the window of 3 allows the last three.
  EXPECT_EQ(maskRows(m.maskArray()), (std::vector<std::string>{"000111"}));
  EXPECT_TRUE(filling.makeMask(1, std::nullopt, false).isNone());
  EXPECT_TRUE(filling.makeMask(1, 8, false).isNone());
  EXPECT_TRUE(filling.makeMask(1, 6, false).isNone());  // offset below the window

  // Ring full, write index at the end: the write goes to row 0 (keep 0) or row 2 (keep 2).
  RotatingKVCache ring(8, 0);
  decode(ring, 0, 8);
  // The new token lands in row 0 and the two before it are in rows 6 and 7, so the allowed columns
  // are not next to each other.
  EXPECT_EQ(maskRows(ring.makeMask(1, 3, false).maskArray()),
            (std::vector<std::string>{"10000011"}));
  RotatingKVCache prefixed(8, 2);
  decode(prefixed, 0, 8);
  EXPECT_EQ(maskRows(prefixed.makeMask(1, 3, false).maskArray()),
            (std::vector<std::string>{"00100011"}));
}

// Through filling, wrapping and the ring's turns, a one-token step with a window sees exactly
// the latest `window` tokens, itself included.
TEST(RotatingKVCache, OneTokenWindowMaskSeesTheLatestTokens) {
  for (int keep : {0, 2}) {
    for (bool promptFirst : {false, true}) {
      RotatingKVCache cache(8, keep);
      int next = 0;
      if (promptFirst) {
        // 11 tokens exceed the 8 rows, so the first single step starts from an oversized buffer
        // that must be cut.
        cache.update(tokenIds(0, 11), tokenIds(0, 11));
        next = 11;
      }
      const int window = 3;
      for (; next < 30; ++next) {
        // The order matters: after the update, the mask would describe the row of the following
        // token instead.
        auto mask = cache.makeMask(1, window, false);
        auto keys = cache.update(tokenIds(next, 1), tokenIds(next, 1)).first;
        std::vector<int> seen;
        auto ids = tokenIdsOf(keys);
        if (mask.isNone()) {
          seen = ids;
        } else {
          auto allowed = testing::values<bool>(mask.maskArray());
          // The mask needs one entry per returned row; the loop below indexes both by the same i.
          ASSERT_EQ(allowed.size(), ids.size()) << "keep " << keep << " token " << next;
          for (size_t i = 0; i < ids.size(); ++i)
            if (allowed[i]) seen.push_back(ids[i]);
        }
        // Once the ring has turned, row order is no longer token order, so the seen tokens are
        // sorted before comparing.
        std::sort(seen.begin(), seen.end());
        // The lower bound is held at 0 for the first steps: at token 1 it would otherwise be 1 - 3
        // + 1 = -1.
        std::vector<int> latest = range(std::max(0, next - window + 1), next + 1);
        // Without a mask all rows are visible, which may be more than the window, so that case is
        // not compared.
        if (!mask.isNone()) {
          EXPECT_EQ(seen, latest) << "keep " << keep << " token " << next;
        }
      }
    }
  }
}

TEST(RotatingKVCache, MetaStateRoundTrip) {
  RotatingKVCache cache(8, 2);
  cache.setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
  decode(cache, 0, 11);
  auto meta = cache.metaState();
  // The order is keep, maximum, step, offset, idx, origin, wrapped. Tokens 8, 9 and 10 went to
  // rows 2, 3 and 4, so idx is 5 at offset 11.
  EXPECT_EQ(meta, (std::vector<std::string>{"2", "8", "256", "11", "5", "requested", "true"}));

  RotatingKVCache restored(1, 0, 1);
  restored.setState(cache.state());
  restored.setMetaState(meta);
  EXPECT_EQ(restored.metaState(), meta);
  // Giving both caches the same next token shows that the restored one also writes to the same
  // row.
  EXPECT_EQ(tokenIdsOf(restored.update(tokenIds(11, 1), tokenIds(11, 1)).first),
            tokenIdsOf(cache.update(tokenIds(11, 1), tokenIds(11, 1)).first));

  // The older five-value layout: origin modelNative, wrapped derived from idx and offset.
  RotatingKVCache older(1, 0, 1);
  older.setState(restored.state());
  older.setMetaState({"2", "8", "256", "12", "6"});
  EXPECT_EQ(older.capacityOrigin(), RotatingKVCache::CapacityOrigin::modelNative);
  // An idx of 6 against an offset of 12 means rows have been reused; below, 3 and 3 match, so that
  // cache has not wrapped.
  EXPECT_TRUE(older.wrapped());
  RotatingKVCache six(1, 0, 1);
  six.setMetaState({"0", "8", "256", "3", "3", "requested"});
  EXPECT_EQ(six.capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  EXPECT_FALSE(six.wrapped());
}

TEST(RotatingKVCacheDeathTest, MetaStateRefusals) {
  RotatingKVCache cache(8, 0);
  struct Case {
    std::vector<std::string> meta;
    std::string message;
  };
  // The maximum is parsed apart from the other numbers, so "None" and "eight" have messages of
  // their own while a bad step gets the general one. The optional last two fields accept only
  // known words.
  std::vector<Case> cases{
      {{"0", "8", "256", "0"}, "RotatingKVCache metaState must have 5 to 7 values"},
      {{"0", "8", "256", "0", "0", "requested", "true", "x"},
       "RotatingKVCache metaState must have 5 to 7 values"},
      {{"0", "8", "x", "0", "0"}, "Failed to convert metaState values to integers"},
      {{"0", "None", "256", "0", "0"},
       "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None."},
      {{"0", "eight", "256", "0", "0"}, "Failed to convert maxCacheSize 'eight' to integer"},
      {{"0", "8", "256", "0", "0", "other"}, "Invalid RotatingKVCache capacity origin 'other'"},
      {{"0", "8", "256", "0", "0", "requested", "yes"},
       "Invalid RotatingKVCache wrapped flag 'yes'"},
  };
  for (const auto& c : cases) EXPECT_DEATH(cache.setMetaState(c.meta), fatalPattern(c.message));
  auto a = mx::zeros({1, 1, 1, 1});
  EXPECT_DEATH(cache.setState({a}),
               fatalPattern("RotatingKVCache state must have exactly 2 arrays"));
}

TEST(RotatingKVCache, CopyKeepsPositionsAndIsIndependent) {
  RotatingKVCache cache(4, 0);
  decode(cache, 0, 6);
  auto copy = std::dynamic_pointer_cast<RotatingKVCache>(cache.copy());
  EXPECT_EQ(copy->metaState(), cache.metaState());
  decode(*copy, 6, 2);
  EXPECT_EQ(cache.offset(), 6);
  // Tokens 4 and 5 had replaced rows 0 and 1. The copy continues at row 2, which works only if idx
  // was copied, and the source keeps 2 and 3 there.
  EXPECT_EQ(tokenIdsOf(cache.state()[0]), (std::vector<int>{4, 5, 2, 3}));
  EXPECT_EQ(tokenIdsOf(copy->state()[0]), (std::vector<int>{4, 5, 6, 7}));
}

TEST(RotatingKVCache, LogicalView) {
  RotatingKVCache empty(8, 2);
  EXPECT_FALSE(empty.logicalView(4));
  RotatingKVCache cache(16, 2);
  cache.update(tokenIds(0, 10), tokenIds(0, 10));
  // The requested length includes the prefix: 2 prefix rows plus the latest 2. A length below the
  // prefix still returns the whole prefix.
  EXPECT_EQ(tokenIdsOf(cache.logicalView(4)->first), (std::vector<int>{0, 1, 8, 9}));
  EXPECT_EQ(tokenIdsOf(cache.logicalView(1)->first), (std::vector<int>{0, 1}));
  EXPECT_EQ(tokenIdsOf(cache.logicalView(0)->second), (std::vector<int>{0, 1}));
  RotatingKVCache noPrefix(16, 0);
  noPrefix.update(tokenIds(0, 10), tokenIds(0, 10));
  EXPECT_EQ(tokenIdsOf(noPrefix.logicalView(3)->first), (std::vector<int>{7, 8, 9}));
  // Taking a view only reads; the offset is unchanged.
  EXPECT_EQ(cache.offset(), 10);
}

TEST(RotatingKVCache, RefusesQuantizationAndDescribesItself) {
  RotatingKVCache cache(8, 2);
  try {
    // The refusal is an exception the caller can catch, unlike the fatal checks on bad state.
    cache.toQuantized(64, 4);
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(),
              "RotatingKVCache quantization is not implemented because its temporal ordering "
              "requires dedicated handling.");
  }
  EXPECT_EQ(cache.debugDescription(),
            "RotatingKVCache offset: 0, maxSize: 8, keep: 2, idx: 0, wrapped: false");
  // Unknown text yields no value here, whereas setMetaState treats the same text as fatal.
  EXPECT_EQ(RotatingKVCache::capacityOriginFromRaw("other"), std::nullopt);
  EXPECT_EQ(cache.maxSize(), 8);
}

}  // namespace
}  // namespace corlith
