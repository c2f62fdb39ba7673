/*
 * Checks which cache each factory makes from the generation parameters, and that the matching kind
 * functions describe the same choice without building a cache. Full attention gets an unbounded
 * simple cache unless a capacity is requested; sliding-window layers get a ring sized by the
 * model's window. The hybrid factory picks between these two paths for each layer. Parameter
 * errors must come out of every path, after the window size has been checked.
 */
#include "runtime/cache/kv_cache_factories.h"

#include <gtest/gtest.h>

#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "support.h"

namespace corlith {
namespace {

using test::expectConfigError;
using Capacity = KVCacheConfiguration::Capacity;
using Origin = RotatingKVCache::CapacityOrigin;

// Records a failure and returns null when the cache is not a rotating one. The check does not stop
// the test, so callers must test the result before using it.
std::shared_ptr<RotatingKVCache> asRotating(const std::shared_ptr<KVCache>& cache) {
  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(cache);
  EXPECT_TRUE(rotating) << cache->typeName();
  return rotating;
}

// The origin matters as much as the size: it separates a bound the caller asked for from the
// model's own window, even where both give the same number.
void expectRotating(const std::shared_ptr<KVCache>& cache, int size, int keep, Origin origin) {
  auto rotating = asRotating(cache);
  // The failure is already recorded in asRotating; returning here avoids reading through a null
  // pointer.
  if (!rotating) return;
  EXPECT_EQ(rotating->maxCacheSize(), size);
  EXPECT_EQ(rotating->keep(), keep);
  EXPECT_EQ(rotating->step(), 256);
  EXPECT_EQ(rotating->capacityOrigin(), origin);
}

TEST(KVCacheFactoriesTest, NoParameters) {
  auto full = std::dynamic_pointer_cast<KVCacheSimple>(makeAttentionKVCache(nullptr));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->step(), 256);
  EXPECT_EQ(attentionCacheKind(nullptr), CacheLayerKind::attention(std::nullopt));
  // A window ring keeps no prefix, so its keep is 0, while requested capacities keep up to 4
  // tokens.
  expectRotating(makeSlidingWindowKVCache(nullptr, 4096), 4096, 0, Origin::modelNative);
  EXPECT_EQ(slidingWindowCacheKind(nullptr, 4096), CacheLayerKind::rotatingAttention(4096, 0));
}

TEST(KVCacheFactoriesTest, TypedCapacityBoundsFullAttentionOnly) {
  GenerateParameters p;
  p.kvCache = KVCacheConfiguration{.capacity = Capacity(2048, 4)};
  expectRotating(makeAttentionKVCache(&p), 2048, 4, Origin::requested);
  EXPECT_EQ(attentionCacheKind(&p), CacheLayerKind::rotatingAttention(2048, 4));
  // A typed capacity of 2048 leaves the window at 4096 although it is smaller.
  expectRotating(makeSlidingWindowKVCache(&p, 4096), 4096, 0, Origin::modelNative);
}

TEST(KVCacheFactoriesTest, LegacyMaxKVSizeShrinksWindows) {
  GenerateParameters p;
  p.maxKVSize = 1000;
  expectRotating(makeAttentionKVCache(&p), 1000, 4, Origin::requested);
  // The legacy size does limit the window, unlike the typed capacity: the smaller of 1000 and 4096
  // is used. The origin still reads as the model's own.
  expectRotating(makeSlidingWindowKVCache(&p, 4096), 1000, 0, Origin::modelNative);
  EXPECT_EQ(slidingWindowCacheKind(&p, 4096), CacheLayerKind::rotatingAttention(1000, 0));

  GenerateParameters small;
  small.maxKVSize = 3;
  // The window of 2 is already below the limit of 3, so the limit changes nothing.
  expectRotating(makeSlidingWindowKVCache(&small, 2), 2, 0, Origin::modelNative);
  // The kept prefix has to stay below the capacity, so for a size of 3 it falls from 4 to 2.
  expectRotating(makeAttentionKVCache(&small), 3, 2, Origin::requested);
}

TEST(KVCacheFactoriesTest, WindowCheckComesFirst) {
  const std::string text = "Model sliding-window size must be positive; received 0.";
  expectConfigError([] { makeSlidingWindowKVCache(nullptr, 0); }, "invalidSlidingWindow", text);
  // These parameters are in conflict as well, yet the window error is the one reported, both by
  // the factory and by the kind function.
  GenerateParameters conflicting;
  conflicting.kvCache = KVCacheConfiguration{};
  conflicting.maxKVSize = 10;
  expectConfigError([&] { makeSlidingWindowKVCache(&conflicting, 0); }, "invalidSlidingWindow",
                    text);
  expectConfigError([&] { slidingWindowCacheKind(&conflicting, 0); }, "invalidSlidingWindow", text);
}

TEST(KVCacheFactoriesTest, ParameterErrorsReachEveryFactory) {
  GenerateParameters conflicting;
  conflicting.kvCache = KVCacheConfiguration{.capacity = Capacity(64, 4)};
  conflicting.maxKVSize = 10;
  const std::string text =
      "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both.";
  const std::string name = "conflictingLegacyConfiguration";
  expectConfigError([&] { makeAttentionKVCache(&conflicting); }, name, text);
  expectConfigError([&] { makeSlidingWindowKVCache(&conflicting, 512); }, name, text);
  expectConfigError([&] { makeHybridAttentionKVCache(&conflicting, 512, true); }, name, text);
  expectConfigError([&] { attentionCacheKind(&conflicting); }, name, text);
  // With no window and a full-attention layer the hybrid path still reads the parameters, so the
  // conflict is found there too.
  expectConfigError([&] { hybridAttentionCacheKind(&conflicting, std::nullopt, false); }, name,
                    text);
  GenerateParameters badScheme;
  badScheme.kvScheme = "nope";
  expectConfigError([&] { makeSlidingWindowKVCache(&badScheme, 512); }, "unsupportedLegacyScheme",
                    "Unsupported legacy KV-cache scheme: nope.");
}

TEST(KVCacheFactoriesTest, CompressionAloneDoesNotBound) {
  GenerateParameters p;
  // A strategy without a capacity sets no bound. The factory returns the plain cache, because
  // compression is applied later and not at creation.
  p.kvCache = KVCacheConfiguration{
      std::nullopt, KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration::fourBit)};
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makeAttentionKVCache(&p)));
  GenerateParameters legacy;
  legacy.kvBits = 8;
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makeAttentionKVCache(&legacy)));
}

TEST(KVCacheFactoriesTest, HybridChoosesByLayer) {
  GenerateParameters p;
  p.kvCache = KVCacheConfiguration{.capacity = Capacity(2048, 4)};
  // The flag marks a sliding-window layer. Such a layer takes the window of 512, and the others
  // take the requested capacity of 2048.
  expectRotating(makeHybridAttentionKVCache(&p, 512, true), 512, 0, Origin::modelNative);
  expectRotating(makeHybridAttentionKVCache(&p, 512, false), 2048, 4, Origin::requested);
  // Without a window size the flag has no effect, and the layer is treated as full attention.
  expectRotating(makeHybridAttentionKVCache(&p, std::nullopt, true), 2048, 4, Origin::requested);
  EXPECT_EQ(hybridAttentionCacheKind(&p, 512, true), CacheLayerKind::rotatingAttention(512, 0));
  EXPECT_EQ(hybridAttentionCacheKind(nullptr, std::nullopt, true),
            CacheLayerKind::attention(std::nullopt));
  // A negative window is an error, not another way of saying that there is none.
  expectConfigError([] { makeHybridAttentionKVCache(nullptr, -3, true); }, "invalidSlidingWindow",
                    "Model sliding-window size must be positive; received -3.");
}

TEST(KVCacheFactoriesTest, DefaultLayerCaches) {
  GenerateParameters p;
  p.maxKVSize = 100;
  auto caches = makeDefaultLayerCaches(3, &p);
  ASSERT_EQ(caches.size(), 3u);
  // Every layer follows the full-attention rule, so each gets the same bound and prefix.
  for (auto& c : caches) expectRotating(c, 100, 4, Origin::requested);
  EXPECT_TRUE(makeDefaultLayerCaches(0, nullptr).empty());
}

}  // namespace
}  // namespace corlith
