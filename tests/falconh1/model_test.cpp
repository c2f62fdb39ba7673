// The Falcon-H1 forward calls and caches: which positions the text-input call returns, a cache
// list of the wrong kind, the attention cache chosen from the generation parameters, and
// generation through the engine with plain and quantized caches.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <functional>

#include "falcon_h1_fixture.h"
#include "models/hybrid/falcon_h1.h"
#include "models/tiny_folders.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using falconh1_test::tinyConfiguration;

// One batch row of six positions; the shape and offset checks below count on that six.
const auto kTokens = mx::array({3, 1, 4, 1, 5, 9}, {1, 6});

// Cuts positions L - n up to L out of batch row 0, so n = 3 of 6 gives positions 3, 4 and 5.
// Callers keep n between 1 and L.
mx::array trailing(const mx::array& logits, int n) {
  const int L = logits.shape(1);
  return mx::slice(logits, {0, L - n, 0}, {1, L, logits.shape(2)});
}

TEST(FalconH1Forward, TextInputCallReturnsTheTrailingPositionsToKeep) {
  // The second number is the smaller of the first and the six positions in kTokens: asking for 40
  // gives back all 6 instead of failing.
  for (auto [keep, positions] : {std::pair{1, 1}, {3, 3}, {40, 6}}) {
    SCOPED_TRACE("num_logits_to_keep " + std::to_string(keep));
    FalconH1Model model(
        tinyConfiguration("{\"num_logits_to_keep\": " + std::to_string(keep) + "}"));
    // The overload that takes a bare token array returns logits for all six positions whatever
    // num_logits_to_keep says, which makes it the reference for the trimmed call.
    auto all = model.callAsFunction(kTokens, {});
    ASSERT_EQ(all.shape(), (mx::Shape{1, 6, 32}));
    auto kept = model.callAsFunction(LMInput::Text(kTokens), {}, std::nullopt).logits;
    ASSERT_EQ(kept.shape(), (mx::Shape{1, positions, 32}));
    // The shape alone would also pass if the leading positions had been kept, so the values are
    // compared with the tail of the full result.
    EXPECT_LT(test_models::maxAbsDifference(kept, trailing(all, positions)), 1e-6f);
  }
}

TEST(FalconH1Forward, ACacheListOfAnotherKindRunsUncached) {
  FalconH1Model model(tinyConfiguration());
  // One entry per layer, so the list has the right length and only the kind of its entries is
  // wrong: they are bare attention caches, not CacheList objects.
  KVCacheList plain = {std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  auto logits = model.callAsFunction(kTokens, plain);
  EXPECT_LT(test_models::maxAbsDifference(logits, model.callAsFunction(kTokens, {})), 1e-6f);
  // Matching logits show that the caches were not read; an offset still at 0 shows that the call
  // did not advance them either.
  for (const auto& c : plain) EXPECT_EQ(c->offset(), 0);
}

TEST(FalconH1Forward, EveryLayersCachesCountTheSamePositions) {
  FalconH1Model model(tinyConfiguration());
  auto caches = model.newCache(nullptr);
  model.callAsFunction(kTokens, caches);
  // A one-token step after the six-token prompt, so both children of each layer must stand at 6 +
  // 1 = 7. A child that misses an update would show 6 or 1 here.
  model.callAsFunction(mx::array({2}, {1, 1}), caches);
  for (const auto& c : caches) {
    // The cast to a reference throws std::bad_cast when an entry is not a CacheList, which fails
    // the test without a separate check.
    auto& list = dynamic_cast<CacheList&>(*c);
    EXPECT_EQ(list[0]->offset(), 7);
    EXPECT_EQ(list[1]->offset(), 7);
  }
}

struct CacheCase {
  const char* name;
  // Edits a default-constructed GenerateParameters before newCache sees it, so each case states
  // only what differs from the defaults.
  std::function<void(GenerateParameters&)> set;
  const char* kind;  // "simple", "rotating" or "quantized"
  // Compared only when kind is "quantized"; the other cases leave them at 0.
  int bits = 0, groupSize = 0;
};

class FalconH1NewCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(FalconH1NewCache, GivesEveryLayerItsOwnAttentionCacheOfTheChosenKind) {
  FalconH1Model model(tinyConfiguration());
  GenerateParameters parameters;
  GetParam().set(parameters);
  auto caches = model.newCache(&parameters);
  ASSERT_EQ(caches.size(), 2u);
  std::vector<KVCache*> attention;
  for (const auto& c : caches) {
    auto* list = dynamic_cast<CacheList*>(c.get());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->children().size(), 2u);
    // The order inside the list is part of the contract: child 0 is the state-space cache and
    // child 1 the attention cache. The leaf paths checked in CacheStatusReportsEachLayersTwoLeaves
    // rest on the same order.
    EXPECT_TRUE(dynamic_cast<MambaCache*>((*list)[0].get()));
    auto* a = (*list)[1].get();
    attention.push_back(a);
    // Held as std::string because comparing two const char* values with == would compare
    // addresses, not text.
    const std::string kind = GetParam().kind;
    if (kind == "simple") {
      EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(a)) << a->typeName();
    }
    if (kind == "rotating") {
      auto* rotating = dynamic_cast<RotatingKVCache*>(a);
      ASSERT_TRUE(rotating) << a->typeName();
      // Both rotating cases ask for 128, one through maxKVSize and one through the typed
      // configuration.
      EXPECT_EQ(rotating->maxCacheSize(), 128);
    }
    if (kind == "quantized") {
      auto* quantized = dynamic_cast<QuantizedKVCache*>(a);
      ASSERT_TRUE(quantized) << a->typeName();
      EXPECT_EQ(quantized->bits(), GetParam().bits);
      EXPECT_EQ(quantized->groupSize(), GetParam().groupSize);
      EXPECT_EQ(quantized->mode(), QuantizationMode::affine);
    }
  }
  // Two layers sharing one attention cache would pass every check in the loop yet mix their keys
  // and values, so the pointers must differ.
  EXPECT_NE(attention[0], attention[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, FalconH1NewCache,
    ::testing::Values(
        CacheCase{"Defaults", [](GenerateParameters&) {}, "simple"},
        CacheCase{"LegacyCapacity", [](GenerateParameters& p) { p.maxKVSize = 128; }, "rotating"},
        CacheCase{"TypedCapacity",
                  [](GenerateParameters& p) {
                    p.kvCache =
                        KVCacheConfiguration{.capacity = KVCacheConfiguration::Capacity(128, 4)};
                  },
                  "rotating"},
        CacheCase{"KvBits4StartZero", [](GenerateParameters& p) { p.kvBits = 4; }, "quantized", 4,
                  64},
        CacheCase{"KvBits4StartLater",
                  [](GenerateParameters& p) {
                    p.kvBits = 4;
                    // With a later start the new cache is still a plain one; the case above sets
                    // the same kvBits without a start and gets a quantized cache at once.
                    p.quantizedKVStart = 100;
                  },
                  "simple"},
        CacheCase{"SchemeAffine8OverKvBits",
                  [](GenerateParameters& p) {
                    // Both settings are given and disagree; the expected 8 bits show that the
                    // scheme wins over kvBits.
                    p.kvScheme = "affine8";
                    p.kvBits = 4;
                  },
                  "quantized", 8, 64},
        CacheCase{"TypedAffine",
                  [](GenerateParameters& p) {
                    // Group size 32 differs from the 64 that the kvBits cases end up with, so a
                    // configuration whose group size was dropped would be noticed.
                    p.kvCache =
                        KVCacheConfiguration{.strategy = KVCacheConfiguration::Strategy::affine(
                                                 AffineKVCacheConfiguration(4, 32))};
                  },
                  "quantized", 4, 32},
        CacheCase{"TypedAffineStartLater",
                  [](GenerateParameters& p) {
                    p.kvCache =
                        KVCacheConfiguration{.strategy = KVCacheConfiguration::Strategy::affine(
                                                 AffineKVCacheConfiguration(8, 64, 16))};
                  },
                  "simple"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FalconH1NewCache, MakeCacheGivesPlainAttentionCaches) {
  FalconH1Model model(tinyConfiguration());
  auto caches = model.makeCache();
  ASSERT_EQ(caches.size(), 2u);
  for (const auto& c : caches) {
    auto& list = dynamic_cast<CacheList&>(*c);
    EXPECT_TRUE(dynamic_cast<MambaCache*>(list[0].get()));
    EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(list[1].get()));
  }
}

TEST(FalconH1NewCache, CacheStatusReportsEachLayersTwoLeaves) {
  FalconH1Model model(tinyConfiguration());
  GenerateParameters parameters;
  parameters.maxKVSize = 128;
  auto status = model.cacheStatus(&parameters);
  ASSERT_EQ(status.layers.size(), 4u);  // a state-space and an attention leaf per layer
  for (size_t i = 0; i < status.layers.size(); ++i) {
    const auto& layer = status.layers[i];
    // Leaves are listed layer by layer, so i / 2 is the layer and i % 2 the child: leaf 3 has path
    // {1, 1} and is layer 1's attention cache.
    EXPECT_EQ(layer.path, (std::vector<int>{static_cast<int>(i / 2), static_cast<int>(i % 2)}));
    EXPECT_EQ(layer.kind.kindCase,
              i % 2 ? CacheLayerKind::Case::rotatingAttention : CacheLayerKind::Case::stateSpace);
  }
  // The capacity counts as fully applied even though the state-space leaves are not rotating
  // caches.
  EXPECT_EQ(status.capacityDisposition, KVCacheStatus::CapacityDisposition::fullyApplied);
}

TEST(FalconH1NewCache, ParametersThatDoNotResolveAreRefused) {
  FalconH1Model model(tinyConfiguration());
  GenerateParameters parameters;
  parameters.maxKVSize = 0;
  EXPECT_THROW(model.newCache(&parameters), KVCacheConfigurationError);
  // Clears the first bad value, so the second throw can only come from the group size of 0.
  parameters.maxKVSize.reset();
  parameters.kvBits = 4;
  parameters.kvGroupSize = 0;
  EXPECT_THROW(model.newCache(&parameters), KVCacheConfigurationError);
}

TEST(FalconH1Generation, GreedyTokensFollowTheFullForward) {
  test_models::expectGreedyGenerationFollowsFullForward(
      std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/falconh1/data/falcon_h1_norm_first", 6);
}

}  // namespace
}  // namespace corlith
