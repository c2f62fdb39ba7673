/*
 * Exercises the cache that stores keys and values in quantized form. Input goes in through
 * updateQuantized, which settles the group size, quantizes, grows the buffers when needed and
 * returns tuples cut to the offset. The plain update call is fatal here. State holds the arrays
 * and meta state holds step, offset, group size and bits, so a full restore needs both. Because
 * quantizing loses precision, contents are checked either by converting back within a tolerance or
 * by exact comparison of data that was quantized once.
 */
#include "runtime/cache/quantized_kv_cache.h"

#include <gtest/gtest.h>

#include "cache_test_support.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using testing::fatalPattern;

// The fixed seed makes equal arguments give equal values, so a test can call this twice and get
// the same tokens. A different seed marks data that must be told apart.
mx::array tokens(int count, int dim = 64, int seed = 1) {
  return mx::random::normal({1, 2, count, dim}, mx::float32, 0.0, 1.0, mx::random::key(seed));
}

// Counts allocated rows, not valid ones. The cache needs at least one update first, because
// front() on an empty list is undefined.
int bufferTokens(const QuantizedKVCache& cache) { return cache.innerState().front().shape(2); }

TEST(QuantizedKVCache, FreshCache) {
  QuantizedKVCache cache(64, 4, QuantizationMode::affine);
  EXPECT_TRUE(cache.state().empty());
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"256", "0", "64", "4"}));
  EXPECT_FALSE(cache.getQuantizedState());
  EXPECT_TRUE(cache.isTrimmable());
  EXPECT_FALSE(cache.maxSize());
}

TEST(QuantizedKVCache, GrowthTable) {
  struct Case {
    std::vector<int> updates;
    std::vector<int> trims;  // applied before each update
    int bufferTokens, offset;
  };
  // The third case does not fit: 300 + 300 is more than 512. The buffer is cut to its 300 valid
  // rows and extended by two steps, 300 + 512 = 812. In the last case 256 rows are already full,
  // so nothing is cut and one step is added.
  std::vector<Case> cases{
      {{1}, {0}, 256, 1},
      {{300}, {0}, 512, 300},
      {{300, 300}, {0, 0}, 812, 600},
      {{256, 1}, {0, 0}, 512, 257},
  };
  for (const auto& c : cases) {
    QuantizedKVCache cache(64, 4, QuantizationMode::affine);
    for (size_t i = 0; i < c.updates.size(); ++i) {
      auto x = tokens(c.updates[i]);
      auto [k, v] = cache.updateQuantized(x, x);
      EXPECT_EQ(k.wq.shape(2), cache.offset());
      ASSERT_TRUE(k.biases);
    }
    EXPECT_EQ(bufferTokens(cache), c.bufferTokens);
    EXPECT_EQ(cache.offset(), c.offset);
  }
  QuantizedKVCache one(64, 4, QuantizationMode::affine);
  one.updateQuantized(tokens(1), tokens(1));
  auto state = one.state();
  ASSERT_EQ(state.size(), 6u);
  // The saved arrays are cut to the single valid row although the buffer holds 256.
  for (const auto& a : state) EXPECT_EQ(a.shape(2), 1);
}

TEST(QuantizedKVCache, AdoptsTheResolvedGroupSizeWhenEmpty) {
  QuantizedKVCache cache(64, 4, QuantizationMode::affine);
  cache.updateQuantized(tokens(3, 96), tokens(3, 96));
  EXPECT_EQ(cache.groupSize(), 32);
  // 64 does not divide a head size of 96, but 32 does. The meta state has to report the size in
  // use, or a restored cache would read the data with the wrong grouping.
  EXPECT_EQ(cache.metaState()[2], "32");
}

TEST(QuantizedKVCache, RefusesHeadSizesWithoutAGroupSize) {
  QuantizedKVCache cache(64, 4, QuantizationMode::affine);
  try {
    cache.updateQuantized(tokens(2, 80), tokens(2, 80));
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(),
              "KV cache quantization requires head dimensions divisible by one of the supported "
              "group sizes (32, 64, 128). Requested group size: 64. Key head dim: 80. Value head "
              "dim: 80.");
  }
  // The size check comes before anything is stored, so the failed call leaves the cache empty.
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_TRUE(cache.state().empty());
}

TEST(QuantizedKVCache, TrimThenUpdateWritesFromTheNewOffset) {
  QuantizedKVCache cache(64, 8, QuantizationMode::affine);
  cache.updateQuantized(tokens(4, 64, 1), tokens(4, 64, 1));
  EXPECT_EQ(cache.trim(10), 4);
  EXPECT_EQ(cache.offset(), 0);
  // A second seed gives values unlike the trimmed ones, so leftovers from the first four tokens
  // would fail the comparison below.
  auto fresh = tokens(2, 64, 2);
  auto [k, v] = cache.updateQuantized(fresh, fresh);
  EXPECT_EQ(k.wq.shape(2), 2);
  auto back = cache.toUnquantized()->state()[0];
  EXPECT_TRUE(mx::allclose(back, fresh, 0, 0.05).item<bool>());
}

TEST(QuantizedKVCache, MetaStateAndStateRoundTrip) {
  QuantizedKVCache cache(64, 4, QuantizationMode::affine);
  cache.setMetaState({"7", "5", "64", "4"});
  EXPECT_EQ(cache.offset(), 5);
  // The saved step 7 is not taken over and stays 256, while the offset 5 is.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"256", "5", "64", "4"}));

  QuantizedKVCache source(64, 4, QuantizationMode::affine);
  source.updateQuantized(tokens(9), tokens(9));
  // Built with other settings on purpose: the meta state must replace both 32 and 8 before the
  // data can be read correctly.
  QuantizedKVCache restored(32, 8, QuantizationMode::affine);
  restored.setState(source.state());
  restored.setMetaState(source.metaState());
  EXPECT_EQ(restored.offset(), 9);
  EXPECT_EQ(restored.groupSize(), 64);
  EXPECT_EQ(restored.bits(), 4);
  auto a = source.toUnquantized()->state()[0];
  auto b = restored.toUnquantized()->state()[0];
  // Both caches expand the same quantized data with the same settings, so the results match
  // exactly and need no tolerance.
  EXPECT_TRUE(mx::array_equal(a, b).item<bool>());
}

TEST(QuantizedKVCacheDeathTest, FatalChecks) {
  QuantizedKVCache cache(64, 4, QuantizationMode::affine);
  auto x = tokens(1);
  EXPECT_DEATH(cache.update(x, x),
               fatalPattern("`update` was called on `QuantizedKVCache`. Use `updateQuantized` "
                            "instead."));
  // Six arrays include biases for keys and values, four leave them out; three fit neither form.
  EXPECT_DEATH(cache.setState({x, x, x}),
               fatalPattern("QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for "
                            "keys, 3/2 for values)"));
  EXPECT_DEATH(cache.setMetaState({"256", "0", "64"}),
               fatalPattern("QuantizedKVCache metaState must have exactly 4 values"));
  EXPECT_DEATH(cache.setMetaState({"256", "0", "sixty-four", "4"}),
               fatalPattern("Failed to convert QuantizedKVCache metaState values to integers"));
}

TEST(QuantizedKVCache, UnquantizedAndCopy) {
  QuantizedKVCache empty(64, 4, QuantizationMode::affine);
  // An offset without arrays must survive conversion too.
  empty.setOffset(3);
  auto plain = empty.toUnquantized();
  EXPECT_EQ(plain->offset(), 3);
  EXPECT_TRUE(plain->state().empty());

  QuantizedKVCache cache(64, 4, QuantizationMode::affine);
  // Keys and values may differ in head size as long as the group size divides both.
  auto [k0, v0] = cache.updateQuantized(tokens(5, 64, 1), tokens(5, 128, 2));
  auto simple = cache.toUnquantized();
  EXPECT_EQ(simple->state()[0].shape(), (mx::Shape{1, 2, 5, 64}));
  EXPECT_EQ(simple->state()[1].shape(), (mx::Shape{1, 2, 5, 128}));

  auto before = mx::copy(k0.wq);
  // MLX evaluates lazily, so the snapshot is forced now, before the copy writes anything.
  mx::eval(before);
  auto copy = std::dynamic_pointer_cast<QuantizedKVCache>(cache.copy());
  EXPECT_EQ(copy->metaState(), cache.metaState());
  // Trimming to 0 makes the next update write over the very rows the source still holds, which
  // would expose a shared buffer.
  copy->trim(5);
  copy->updateQuantized(tokens(3, 64, 9), tokens(3, 128, 9));
  EXPECT_TRUE(mx::array_equal(k0.wq, before).item<bool>());
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_TRUE(mx::array_equal(cache.getQuantizedState()->first.wq, before).item<bool>());
}

TEST(QuantizedKVCache, RestoredWithoutBiasesIsRefusedNotCrashed) {
  QuantizedKVCache source(64, 4, QuantizationMode::affine);
  source.updateQuantized(tokens(2), tokens(2));
  auto s = source.state();
  QuantizedKVCache restored(64, 4, QuantizationMode::affine);
  // Leaves out items 2 and 5, the biases of keys and values. Such a state can be loaded, but the
  // affine cache cannot append biased data to it, so the next update throws.
  restored.setState({s[0], s[1], s[3], s[4]});
  restored.setMetaState(source.metaState());
  EXPECT_THROW(restored.updateQuantized(tokens(1), tokens(1)), KVCacheError);
}

}  // namespace
}  // namespace corlith
