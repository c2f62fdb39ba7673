/*
 * Follows a TurboQuantKVCache through its life and through the code that creates, saves and
 * reports it. The cache first collects raw keys and values through update; the first single-token
 * attention step compresses them, and later tokens are encoded as they arrive. Its state arrays
 * and metaState strings together must be enough to rebuild it, directly or through a prompt cache
 * file. The conversion tests turn plain caches into this type and check which layers are held
 * back.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>

#include "platform/log/log.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/config/kv_cache_tree.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/prompt/cache_restoration.h"
#include "runtime/cache/prompt/prompt_cache_file.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "tests/support/fresh_process.h"
#include "tests/support/temp_names.h"
#include "turbo_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using namespace turbo_test;

// Returns a cache that is still in its raw phase, with 3-bit values. Raw keys have a width of 0,
// so the overall width is raised to 3.
std::shared_ptr<TurboQuantKVCache> filled(int keyBits, int tokens, int dim = 64, int heads = 2) {
  auto cache = std::make_shared<TurboQuantKVCache>(std::max(keyBits, 3), keyBits, 3, 42, 64);
  cache->update(randn({1, heads, tokens, dim}, 1), randn({1, heads, tokens, dim}, 2));
  return cache;
}

// Takes a raw cache into its compressed phase and adds one token, so a cache filled with 300
// tokens holds 301 afterwards. The attention result is not needed.
void decodeStep(TurboQuantKVCache& cache, int dim = 64, int heads = 2) {
  cache.compressedAttention(randn({1, heads, 1, dim}, 3), randn({1, heads, 1, dim}, 4),
                            randn({1, heads, 1, dim}, 5), 0.125f, AttentionMaskMode::none());
}

TEST(TurboQuantKVCache, RawPhaseGrowsInSteps) {
  TurboQuantKVCache cache(4, 4, 4, 42, 64);
  // The order is offset, overall width, key width, value width, seed. The restoration cases below
  // depend on it.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"0", "4", "4", "4", "42"}));
  EXPECT_TRUE(cache.state().empty());
  auto [k1, v1] = cache.update(randn({1, 2, 300, 64}, 1), randn({1, 2, 300, 64}, 2));
  EXPECT_EQ(k1.shape(2), 300);
  // Capacity grows in steps of 256, so 300 tokens need 512 positions.
  EXPECT_EQ(cache.rawAllocSteps(), 512);
  auto [k2, v2] = cache.update(randn({1, 2, 300, 64}, 3), randn({1, 2, 300, 64}, 4));
  EXPECT_EQ(k2.shape(2), 600);
  // Growth first cuts the buffer to the 300 tokens in use and then adds 512 for the next 300,
  // which gives 812 and not a multiple of 256.
  EXPECT_EQ(cache.rawAllocSteps(), 812);
  EXPECT_EQ(cache.state().size(), 2u);
}

TEST(TurboQuantKVCache, CompressionAllocatesAndGrowsByAlignedSteps) {
  auto cache = filled(3, 300);
  decodeStep(*cache);
  EXPECT_TRUE(cache->isCompressed());
  // The 301 tokens are rounded up to 512 positions, and the raw buffers are released once their
  // content is encoded.
  EXPECT_EQ(cache->compressedAllocSteps(), 512);
  EXPECT_EQ(cache->rawAllocSteps(), 0);
  // Tokens 302 ... 512 fit; the 513th reallocates to 768 and keeps the earlier codes.
  auto before = cache->state();
  // 301 tokens plus 211 fill the 512 positions exactly, so this loop must not reallocate.
  for (int i = 0; i < 211; ++i)
    cache->encodeNewToken(randn({1, 2, 1, 64}, 100 + i), randn({1, 2, 1, 64}, 500 + i));
  EXPECT_EQ(cache->offset(), 512);
  EXPECT_EQ(cache->compressedAllocSteps(), 512);
  cache->encodeNewToken(randn({1, 2, 1, 64}, 9), randn({1, 2, 1, 64}, 10));
  EXPECT_EQ(cache->compressedAllocSteps(), 768);
  auto after = cache->state();
  // Compares only the 301 positions that existed before the growth, since the later state also
  // holds the tokens added since.
  auto head = [](const mx::array& a) {
    return mx::slice(a, {0, 0, 0, 0}, {1, 2, 301, a.shape(3)});
  };
  EXPECT_TRUE(mx::array_equal(head(before[0]), head(after[0])).item<bool>());
  // 768 positions of 6 key words, 6 value words and two norms, per head.
  EXPECT_EQ(cache->memoryBytes(), 2 * 768 * (6 + 6 + 1 + 1) * 4);
}

TEST(TurboQuantKVCache, KeyModesSaveTheirOwnLayouts) {
  auto raw = filled(0, 40);
  decodeStep(*raw);
  // Values take two arrays, codes and norms, which leaves one for the raw keys. The keys also keep
  // their raw buffer after compression, so its capacity stays at 256 instead of dropping to 0.
  EXPECT_EQ(raw->state().size(), 3u);
  EXPECT_EQ(raw->rawAllocSteps(), 256);
  auto affine = filled(8, 40, 96);
  decodeStep(*affine, 96);
  // The requested group size of 64 does not divide 96, so the cache falls back to 32, which gives
  // three groups.
  EXPECT_EQ(affine->keyGroupSize(), 32);
  // Affine keys need three arrays beside the two for the values.
  EXPECT_EQ(affine->state().size(), 5u);
  auto codebook = filled(3, 10);  // 2 heads × 10 tokens: too few for a calibration
  decodeStep(*codebook);
  EXPECT_EQ(codebook->state().size(), 4u);
}

TEST(TurboQuantKVCache, TrimKeepsBuffersUntilEverythingGoes) {
  auto cache = filled(3, 9);
  decodeStep(*cache);
  // The cache holds 9 filled tokens plus the decoded one, so removing 3 leaves 7, still
  // compressed.
  EXPECT_EQ(cache->trim(3), 3);
  EXPECT_EQ(cache->offset(), 7);
  EXPECT_TRUE(cache->isCompressed());
  // Asking for more than is held removes the 7 that remain. An emptied cache drops its buffers and
  // returns to the raw phase, and a further trim reports 0.
  EXPECT_EQ(cache->trim(20), 7);
  EXPECT_EQ(cache->offset(), 0);
  EXPECT_FALSE(cache->isCompressed());
  EXPECT_TRUE(cache->state().empty());
  EXPECT_EQ(cache->memoryBytes(), 0);
  EXPECT_EQ(cache->trim(1), 0);
}

// Runs once for each key layout: raw, codebook and affine.
TEST(TurboQuantKVCache, StateRoundTripsIntoAFreshCache) {
  for (int keyBits : {0, 3, 8}) {
    auto cache = filled(keyBits, 100);
    decodeStep(*cache);
    auto restored =
        restoreCacheFromMetaState("TurboQuantKVCache", cache->state(), cache->metaState());
    auto* turbo = dynamic_cast<TurboQuantKVCache*>(restored.get());
    ASSERT_NE(turbo, nullptr);
    EXPECT_TRUE(turbo->isCompressed());
    EXPECT_EQ(turbo->offset(), 101);
    // The restored capacity is exactly the saved length, without the spare positions of the
    // original cache.
    EXPECT_EQ(turbo->compressedAllocSteps(), 101);
    auto q = randn({1, 4, 1, 64}, 7), k = randn({1, 2, 1, 64}, 8), v = randn({1, 2, 1, 64}, 9);
    // Both caches receive the same new token, so a difference in output can only come from what
    // the restore lost or changed.
    auto a = cache->compressedAttention(q, k, v, 0.125f, AttentionMaskMode::none());
    auto b = turbo->compressedAttention(q, k, v, 0.125f, AttentionMaskMode::none());
    EXPECT_LT(maxAbsDiff(a, b), 1e-6f) << keyBits;
    // The 102nd token does not fit in 101 positions, so the restored cache returns to aligned
    // growth and reaches 256.
    EXPECT_EQ(turbo->compressedAllocSteps(), 256);
  }
}

TEST(TurboQuantKVCache, PromptCacheFileKeepsTurboQuantLayers) {
  auto path =
      test_support::uniqueTempPath("turbo_prompt_cache").replace_extension(".safetensors").string();
  auto compressed = filled(3, 50);
  decodeStep(*compressed);
  // One layer is compressed, one is still raw and one sits inside a composite, so the file has to
  // keep the phase and the nesting as well as the arrays.
  std::vector<std::shared_ptr<KVCache>> caches{
      compressed, filled(4, 20),
      std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{filled(0, 5)})};
  savePromptCache(path, caches);
  auto [loaded, meta] = loadPromptCache(path);
  std::filesystem::remove(path);
  ASSERT_EQ(loaded.size(), 3u);
  auto* first = dynamic_cast<TurboQuantKVCache*>(loaded[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isCompressed());
  EXPECT_EQ(first->offset(), 51);
  EXPECT_EQ(first->state().size(), compressed->state().size());
  EXPECT_TRUE(mx::array_equal(first->state()[0], compressed->state()[0]).item<bool>());
  auto* second = dynamic_cast<TurboQuantKVCache*>(loaded[1].get());
  ASSERT_NE(second, nullptr);
  // A raw layer must come back raw, with its own key width of 4, and not be compressed by saving
  // or loading.
  EXPECT_FALSE(second->isCompressed());
  EXPECT_EQ(second->offset(), 20);
  EXPECT_EQ(second->keyBits(), 4);
  auto* list = dynamic_cast<CacheList*>(loaded[2].get());
  ASSERT_NE(list, nullptr);
  EXPECT_NE(dynamic_cast<TurboQuantKVCache*>(list->children()[0].get()), nullptr);
}

// Starts from a valid save of 41 tokens and spoils the metadata, the number of arrays, their
// shapes or their dtype. All cases must fail with the same error, before a cache with inconsistent
// contents is handed out.
TEST(TurboQuantKVCache, RestorationRefusesWhatThisCacheCannotHaveWritten) {
  auto good = filled(3, 40);
  decodeStep(*good);
  const auto state = good->state();
  const auto meta = good->metaState();
  auto u32 = [](mx::Shape s) { return mx::zeros(s, mx::uint32); };
  auto f32 = [](mx::Shape s) { return mx::zeros(s, mx::float32); };
  struct Bad {
    const char* why;
    std::vector<mx::array> state;
    std::vector<std::string> meta;
  };
  // The expected shapes follow from the save: 41 rows of 6 packed words for 64 coordinates at 3
  // bits, so 7 words are refused, and a calibration scale needs 64 entries, so 80 are refused. Raw
  // keys need 3 arrays and affine keys 5, so the 4 arrays saved here do not fit those widths.
  std::vector<Bad> cases{
      {"short meta", state, {"41", "3", "3", "3"}},
      {"text width", state, {"41", "3", "x", "3", "42"}},
      {"negative seed", state, {"41", "3", "3", "3", "-1"}},
      {"largest seed", state, {"41", "3", "3", "3", "18446744073709551615"}},
      {"key width 5", state, {"41", "5", "5", "3", "42"}},
      {"value width 8", state, {"41", "8", "3", "8", "42"}},
      {"offset mismatch", state, {"40", "3", "3", "3", "42"}},
      {"count for raw keys", state, {"41", "3", "0", "3", "42"}},
      {"count for affine keys", state, {"41", "8", "8", "3", "42"}},
      {"three arrays", {state[0], state[1], state[2]}, meta},
      {"packed width", {u32({1, 2, 41, 7}), state[1], state[2], state[3]}, meta},
      {"norm rows", {state[0], f32({1, 2, 40}), state[2], state[3]}, meta},
      {"codes dtype", {f32({1, 2, 41, 6}), state[1], state[2], state[3]}, meta},
      {"calibration size", {state[0], state[1], state[2], state[3], f32({80})}, meta},
      {"empty with offset", {}, {"3", "3", "3", "3", "42"}},
      {"raw value dims", {f32({1, 2, 41, 64}), f32({1, 2, 41, 32})}, meta},
  };
  for (const auto& c : cases) {
    // Only KVCacheError is caught, so another exception type escapes and fails the test too.
    try {
      restoreCacheFromMetaState("TurboQuantKVCache", c.state, c.meta);
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const KVCacheError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid TurboQuantKVCache metaState") << c.why;
    }
  }
  // No arrays are fine when the offset is 0, and the seed may carry a plus sign.
  EXPECT_NO_THROW(restoreCacheFromMetaState("TurboQuantKVCache", {}, {"0", "3", "3", "3", "+42"}));
}

// ---- conversion --------------------------------------------------------------------------

std::shared_ptr<KVCacheSimple> simple(int tokens, int dim = 64) {
  auto c = std::make_shared<KVCacheSimple>();
  c->update(randn({1, 2, tokens, dim}, tokens), randn({1, 2, tokens, dim}, tokens + 1));
  return c;
}

TEST(TurboQuantConversion, ConvertsPastTheStartAndProtectsBoundaryLayers) {
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int i = 0; i < 6; ++i) caches.push_back(simple(300));
  // With 300 tokens the layers are below the start of 512, so nothing is converted. Another 300
  // tokens take them past it.
  EXPECT_FALSE(maybeTurboQuantizeKVCache(caches, 3, 3, 512));
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[0].get()), nullptr);
  for (auto& c : caches) c->update(randn({1, 2, 300, 64}, 7), randn({1, 2, 300, 64}, 8));
  EXPECT_TRUE(maybeTurboQuantizeKVCache(caches, 3, 3, 512));
  // The two layers at each end become QuantizedKVCache instead, and only the middle ones use
  // TurboQuant.
  for (int i : {0, 1, 4, 5})
    EXPECT_NE(dynamic_cast<QuantizedKVCache*>(caches[i].get()), nullptr) << i;
  for (int i : {2, 3}) {
    auto* t = dynamic_cast<TurboQuantKVCache*>(caches[i].get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->offset(), 600);
    // Conversion carries the 600 tokens over raw; compression waits for the first decoding step.
    EXPECT_FALSE(t->isCompressed());
    EXPECT_EQ(t->bits(), 3);
    EXPECT_EQ(t->seed(), 42u);
  }
  // Codec seeds: keys 42, values 43.
  auto* t = static_cast<TurboQuantKVCache*>(caches[2].get());
  decodeStep(*t);
  EXPECT_EQ(t->keyCodec()->seed(), 42u);
  EXPECT_EQ(t->valueCodec()->seed(), 43u);
  EXPECT_EQ(KVCacheTree::kind(*t), KVCacheLeafKind::turboQuant);
}

TEST(TurboQuantConversion, RawKeysProtectNothingAndEightBitKeysNeedAGroupSize) {
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int i = 0; i < 4; ++i) caches.push_back(simple(10));
  EXPECT_TRUE(maybeTurboQuantizeKVCache(caches, 0, 4, 0));
  for (auto& c : caches) EXPECT_NE(dynamic_cast<TurboQuantKVCache*>(c.get()), nullptr);
  // Neither 64 nor 32 divides 80, so 8-bit keys have no usable group size and the layers stay as
  // they were. The call still returns true, so that result does not prove that a layer was
  // converted.
  std::vector<std::shared_ptr<KVCache>> odd{simple(10, 80), simple(10, 80)};
  EXPECT_TRUE(maybeTurboQuantizeKVCache(odd, 8, 4, 0));
  for (auto& c : odd) EXPECT_NE(dynamic_cast<KVCacheSimple*>(c.get()), nullptr);
}

TEST(TurboQuantConversion, SlidingWindowNoticeOnceAndListsConvertInPlace) {
  // The notice is shown once a process: only a fresh one has not shown it yet.
  test_support::inFreshProcess([] {
    std::vector<std::string> notices;
    log::setNoticeSink([&](std::string_view t) { notices.emplace_back(t); });
    auto rotating = [] { return std::make_shared<RotatingKVCache>(64, 0); };
    auto list =
        std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{simple(10), rotating()});
    // Indices name the position in the list, and a dot leads into a composite: the last entry
    // holds a plain cache at 4.0 and a rotating one at 4.1.
    std::vector<std::shared_ptr<KVCache>> caches{rotating(), simple(10), rotating(), simple(10),
                                                 list};
    maybeTurboQuantizeKVCache(caches, 4, 4, 0);
    // The second call meets the same rotating layers and must add no further notice.
    maybeTurboQuantizeKVCache(caches, 4, 4, 0);
    // The sink refers to the local vector, so it is removed before that vector goes out of scope.
    log::setNoticeSink(nullptr);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "[TurboQuant] KV compression was requested, but layer(s) at index 0, 2, 4.1 use "
              "RotatingKVCache (sliding-window) and will stay fp16. TurboQuant only compresses "
              "non-rotating (global) KV cache layers.");
    EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[0].get()), nullptr);
    // Three candidates (1, 3, 4.0): the first and the last are protected.
    EXPECT_NE(dynamic_cast<QuantizedKVCache*>(caches[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<TurboQuantKVCache*>(caches[3].get()), nullptr);
    // Read through the original pointer, which shows that the composite's child was replaced and
    // the composite itself kept.
    EXPECT_NE(dynamic_cast<QuantizedKVCache*>(list->children()[0].get()), nullptr);
  });
}

}  // namespace
}  // namespace corlith

namespace corlith {
namespace {

TEST(TurboQuantConversion, StrategyApplicationReportsRawAndCompressedLayers) {
  KVCacheConfiguration configuration;
  configuration.strategy = KVCacheConfiguration::Strategy::turboQuant(
      TurboQuantKVCacheConfiguration(TurboQuantKVCacheConfiguration::KeyPrecision::threeBit,
                                     TurboQuantKVCacheConfiguration::ValuePrecision::threeBit, 0));
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int i = 0; i < 5; ++i) caches.push_back(simple(10));
  auto result = applyKVCacheConfiguration(caches, configuration);
  // The count includes the protected layers at the ends, which are converted as well, though not
  // to TurboQuant.
  EXPECT_EQ(result.convertedLayerCount, 5);
  // Leaves are collected after the conversion because it replaces the cache objects in the vector.
  auto leaves = KVCacheTree::leaves(caches);
  auto protectedPaths = KVCacheTree::turboQuantProtectedPaths(leaves, 3, 3);
  auto status = KVCacheTree::runtimeLayer(leaves[2], configuration, protectedPaths);
  // A start of 0 converts the layer at once, but it is pending until its tokens are actually
  // compressed.
  EXPECT_EQ(status.state, KVCacheLayerStatus::State::pending);
  EXPECT_EQ(status.reason, KVCacheLayerStatus::Reason::awaitingCompressionStart);
  decodeStep(static_cast<TurboQuantKVCache&>(*caches[2]));
  // The leaf still refers to the cache that has just been stepped, so asking again shows the new
  // phase.
  status = KVCacheTree::runtimeLayer(leaves[2], configuration, protectedPaths);
  EXPECT_EQ(status.state, KVCacheLayerStatus::State::active);
  EXPECT_FALSE(status.reason.has_value());
  status = KVCacheTree::runtimeLayer(leaves[0], configuration, protectedPaths);
  EXPECT_EQ(status.reason, KVCacheLayerStatus::Reason::boundaryProtection);
}

}  // namespace
}  // namespace corlith
