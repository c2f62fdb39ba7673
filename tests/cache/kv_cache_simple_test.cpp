/*
 * Covers the plain growing key/value cache and its conversion to a quantized one. Tokens are
 * written at the offset into a buffer that grows in steps, and update returns just the rows up to
 * the offset. Trimming only moves the offset back, so the old rows stay in the buffer until a
 * later update overwrites them or cuts them off. Most checks use keys that hold their token
 * number, which makes a misplaced, stale or shared row visible.
 */
#include "runtime/cache/kv_cache_simple.h"

#include <gtest/gtest.h>

#include "cache_test_support.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/quantized_kv_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using testing::fatalPattern;
using testing::range;
using testing::tokenIds;
using testing::tokenIdsOf;

TEST(KVCacheSimple, GrowthInStepsOf256) {
  struct Case {
    std::vector<int> updates;
    int capacity, offset;
  };
  // Growth adds whole steps, enough for the incoming tokens: 300 tokens take two steps. 5 and 251
  // fill 256 rows exactly, so the one token after them adds a second step.
  std::vector<Case> cases{
      {{10}, 256, 10},
      {{300}, 512, 300},
      {{256, 1}, 512, 257},
      {{5, 251, 1}, 512, 257},
  };
  for (const auto& c : cases) {
    KVCacheSimple cache;
    int offset = 0;
    for (int s : c.updates) {
      auto [k, v] = cache.update(tokenIds(offset, s), tokenIds(offset, s));
      offset += s;
      EXPECT_EQ(k.shape(2), offset);
      EXPECT_EQ(tokenIdsOf(v), range(0, offset));
    }
    EXPECT_EQ(cache.capacity(), c.capacity);
    EXPECT_EQ(cache.offset(), c.offset);
    // The rows past the offset are zeros, whatever step they were added in.
    std::vector<int> expected = range(0, c.offset);
    expected.resize(c.capacity, 0);
    for (const auto& buffer : cache.innerState()) EXPECT_EQ(tokenIdsOf(buffer), expected);
  }
}

TEST(KVCacheSimple, TrimThenUpdateCutsToTheOffsetBeforeGrowing) {
  KVCacheSimple cache;
  cache.update(tokenIds(0, 256), tokenIds(0, 256));
  EXPECT_EQ(cache.trim(156), 156);
  EXPECT_EQ(cache.offset(), 100);
  EXPECT_EQ(cache.capacity(), 256);
  // 100 + 200 rows do not fit in 256, so the buffer is first cut to the 100 valid rows and then
  // gains one step: 100 + 256 = 356. Without the cut, the trimmed rows would remain between the
  // old and new tokens.
  auto [k, v] = cache.update(tokenIds(1000, 200), tokenIds(1000, 200));
  EXPECT_EQ(cache.capacity(), 356);
  EXPECT_EQ(cache.offset(), 300);
  auto expected = range(0, 100);
  for (int t : range(1000, 1200)) expected.push_back(t);
  EXPECT_EQ(tokenIdsOf(k), expected);
}

TEST(KVCacheSimple, TrimRemovesAtMostTheOffset) {
  KVCacheSimple cache;
  cache.update(tokenIds(0, 10), tokenIds(0, 10));
  // The return value is the number of rows really removed, not the number asked for.
  EXPECT_EQ(cache.trim(50), 10);
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_TRUE(cache.isTrimmable());
  EXPECT_TRUE(cache.isTrimmableAfter(1 << 20));
}

TEST(KVCacheSimple, StateWholeWhenFullSlicedOtherwise) {
  KVCacheSimple empty;
  EXPECT_TRUE(empty.state().empty());
  EXPECT_EQ(empty.metaState(), std::vector<std::string>{""});

  KVCacheSimple partial;
  partial.update(tokenIds(0, 10), tokenIds(0, 10));
  auto s = partial.state();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].shape(2), 10);

  KVCacheSimple full;
  full.update(tokenIds(0, 256), tokenIds(0, 256));
  EXPECT_EQ(full.state()[0].shape(2), 256);

  KVCacheSimple restored;
  // The offset is taken from the length of the arrays, so the restored buffer has no spare rows
  // and its capacity equals its offset.
  restored.setState(partial.state());
  EXPECT_EQ(restored.offset(), 10);
  EXPECT_EQ(restored.capacity(), 10);
  EXPECT_EQ(tokenIdsOf(restored.state()[1]), range(0, 10));
}

TEST(KVCacheSimpleDeathTest, StateOfThreeArrays) {
  KVCacheSimple cache;
  auto a = mx::zeros({1, 1, 1, 1});
  EXPECT_DEATH(cache.setState({a, a, a}),
               fatalPattern("KVCacheSimple state must have exactly 2 arrays (keys, values)"));
}

TEST(KVCacheSimple, CopyIsIndependent) {
  KVCacheSimple source;
  source.setStep(64);
  auto [before, unused] = source.update(tokenIds(0, 5), tokenIds(0, 5));
  auto copy = std::dynamic_pointer_cast<KVCacheSimple>(source.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->step(), 64);
  EXPECT_EQ(copy->offset(), 5);
  // Trimming makes the copy write over rows 3 and 4, which the source still uses. A shared buffer
  // would show 100 and 101 in the source or in the keys it returned earlier.
  copy->trim(2);
  copy->update(tokenIds(100, 3), tokenIds(100, 3));
  EXPECT_EQ(source.offset(), 5);
  EXPECT_EQ(tokenIdsOf(source.state()[0]), range(0, 5));
  EXPECT_EQ(tokenIdsOf(before), range(0, 5));
  EXPECT_EQ(tokenIdsOf(copy->state()[0]), (std::vector<int>{0, 1, 2, 100, 101, 102}));
}

TEST(ResolvedKVQuantizationGroupSize, Table) {
  struct Case {
    int requested, dk, dv;
    std::optional<int> expected;
  };
  // The result is the supported size nearest to the request that divides both head sizes. For 100,
  // 128 is 28 away and 64 is 36 away, so 128 wins; for 96 both are 32 away and the smaller is
  // taken. No supported size divides 80.
  std::vector<Case> cases{
      {64, 128, 128, 64},         {64, 96, 96, 32},  {100, 128, 128, 128}, {96, 128, 128, 64},
      {64, 80, 80, std::nullopt}, {0, 128, 128, 32}, {128, 128, 64, 64},   {64, 64, 96, 32},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolvedKVQuantizationGroupSize(c.requested, c.dk, c.dv), c.expected)
        << c.requested << " " << c.dk << "/" << c.dv;
}

TEST(KVCacheSimple, ToQuantized) {
  KVCacheSimple empty;
  // With no keys there is no head size to check, so the requested 48 is kept as given.
  auto fromEmpty = empty.toQuantized(48, 4);
  EXPECT_EQ(fromEmpty->groupSize(), 48);
  EXPECT_EQ(fromEmpty->offset(), 0);
  EXPECT_TRUE(fromEmpty->state().empty());

  KVCacheSimple cache;
  auto k = mx::random::normal({1, 2, 7, 96});
  cache.update(k, k);
  auto q = cache.toQuantized(64, 8);
  EXPECT_EQ(q->groupSize(), 32);
  EXPECT_EQ(q->bits(), 8);
  EXPECT_EQ(q->mode(), QuantizationMode::affine);
  EXPECT_EQ(q->offset(), 7);
  ASSERT_EQ(q->state().size(), 6u);
  auto back = q->toUnquantized();
  // Quantization is lossy, so the round trip is compared within an absolute tolerance of 0.05.
  EXPECT_TRUE(mx::allclose(back->state()[0], k, 0, 0.05).item<bool>());
  EXPECT_EQ(cache.offset(), 7);

  KVCacheSimple odd;
  auto k80 = mx::zeros({1, 1, 3, 80});
  odd.update(k80, k80);
  try {
    odd.toQuantized(64, 4);
    FAIL() << "head size 80 has no group size";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(),
              "KV cache quantization requires head dimensions divisible by one of the supported "
              "group sizes (32, 64, 128). Requested group size: 64. Key head dim: 80. Value head "
              "dim: 80.");
  }
  // A refused conversion leaves the source cache as it was.
  EXPECT_EQ(odd.offset(), 3);
}

TEST(KVCacheSimple, DebugDescription) {
  KVCacheSimple cache;
  EXPECT_NE(cache.debugDescription().find(", offset: 0, step: 256, keys: -, values: -"),
            std::string::npos);
  cache.update(mx::zeros({1, 8, 2, 128}), mx::zeros({1, 8, 2, 64}));
  auto text = cache.debugDescription();
  EXPECT_EQ(text.rfind("KVCacheSimple 0x", 0), 0u) << text;
  // The printed shapes are those of the whole buffers, hence 256 rows at offset 2. The address
  // differs between runs, so the text is matched in parts.
  EXPECT_NE(text.find(", offset: 2, step: 256, keys: [1, 8, 256, 128], values: [1, 8, 256, 64]"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace corlith
