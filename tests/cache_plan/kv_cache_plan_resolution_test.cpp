/*
 * Follows generation parameters through their resolution into one configuration and then into a
 * plan that also remembers where the request came from. Parameters can hold either a typed
 * configuration or the older separate fields, and mixing the two is an error. The older fields are
 * translated: a size becomes a capacity, bit and group numbers become an affine strategy, and a
 * scheme name is looked up in tables. With nothing set, the result is the disabled plan, which has
 * neither configuration nor source.
 */
#include "runtime/cache/config/kv_cache_plan_resolution.h"

#include <gtest/gtest.h>

#include <limits>

#include "runtime/cache/config/kv_cache_legacy_schemes.h"
#include "runtime/generation/generate_parameters.h"
#include "support.h"

namespace corlith {
namespace {

using test::expectConfigError;
using Capacity = KVCacheConfiguration::Capacity;
using Strategy = KVCacheConfiguration::Strategy;
using Policy = KVCacheConfiguration::CompatibilityPolicy;
using RequestSource = KVCacheStatus::RequestSource;
using TQ = TurboQuantKVCacheConfiguration;

// Differs from what legacy fields produce in its policy: it requires all layers, where the legacy
// path allows a partial result.
KVCacheConfiguration typedConfiguration() {
  return {Capacity(2048, 4), Strategy::affine(AffineKVCacheConfiguration::fourBit),
          Policy::requireAllLayers};
}

TEST(KVCachePlanResolutionTest, DefaultParametersGiveTheDisabledPlan) {
  GenerateParameters p;
  EXPECT_FALSE(resolvedKVCacheConfiguration(p));
  auto plan = kvCachePlan(p);
  EXPECT_EQ(plan, KVCachePlan::disabled);
  EXPECT_FALSE(plan.configuration());
  EXPECT_FALSE(plan.requestSource());
  EXPECT_FALSE(effectiveKVCacheCapacity(p));
}

TEST(KVCachePlanResolutionTest, TypedRequestRefusesAnyLegacyField) {
  // Every entry sets a single field. A group size or a start alone already counts as legacy use,
  // even though neither asks for compression without bits or a scheme.
  std::vector<std::function<void(GenerateParameters&)>> legacy = {
      [](GenerateParameters& p) { p.kvGroupSize = 32; },
      [](GenerateParameters& p) { p.quantizedKVStart = 1; },
      [](GenerateParameters& p) { p.maxKVSize = 100; },
      [](GenerateParameters& p) { p.kvBits = 4; },
      [](GenerateParameters& p) { p.kvScheme = "affine4"; },
  };
  for (auto& set : legacy) {
    // Fresh parameters on every pass keep one field's conflict from hiding another that goes
    // unnoticed.
    GenerateParameters p;
    p.kvCache = typedConfiguration();
    set(p);
    expectConfigError([&] { kvCachePlan(p); }, "conflictingLegacyConfiguration",
                      "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not "
                      "both.");
  }
  GenerateParameters p;
  p.kvCache = typedConfiguration();
  EXPECT_EQ(resolvedKVCacheConfiguration(p), typedConfiguration());
  auto plan = kvCachePlan(p);
  EXPECT_EQ(plan.requestSource(), RequestSource::typed);
  EXPECT_EQ(effectiveKVCacheCapacity(p), Capacity(2048, 4));
}

TEST(KVCachePlanResolutionTest, LegacyMaxKVSize) {
  struct Case {
    int64_t n;
    int64_t keep;
  };
  // The kept prefix is the smaller of 4 and n - 1, so it stays below the capacity: 3 gives 2, 1
  // gives 0, and from 5 upwards it is 4.
  for (auto c : std::vector<Case>{{1000, 4}, {1, 0}, {3, 2}, {5, 4}}) {
    GenerateParameters p;
    p.maxKVSize = c.n;
    auto configuration = resolvedKVCacheConfiguration(p);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->capacity, Capacity(c.n, c.keep)) << c.n;
    EXPECT_EQ(configuration->strategy, Strategy::fullPrecision);
    EXPECT_EQ(configuration->compatibility, Policy::allowPartial);
    EXPECT_EQ(kvCachePlan(p).requestSource(), RequestSource::legacy);
  }
  // For the smallest int64, n - 1 cannot be represented, so this case guards the prefix
  // calculation. The message must still show the number as it was given.
  for (int64_t bad : {int64_t{0}, std::numeric_limits<int64_t>::min()}) {
    GenerateParameters p;
    p.maxKVSize = bad;
    expectConfigError([&] { kvCachePlan(p); }, "invalidCapacity",
                      "KV-cache capacity must be positive; received " + std::to_string(bad) + ".");
  }
}

TEST(KVCachePlanResolutionTest, LegacyAffineFields) {
  GenerateParameters p;
  p.kvBits = 4;
  p.kvGroupSize = 32;
  p.quantizedKVStart = 512;
  auto configuration = resolvedKVCacheConfiguration(p);
  ASSERT_TRUE(configuration);
  // Bits alone ask for compression, not for a bound, so the capacity stays empty.
  EXPECT_FALSE(configuration->capacity);
  EXPECT_EQ(configuration->strategy, Strategy::affine(AffineKVCacheConfiguration(4, 32, 512)));

  // Legacy values go through the same checks as typed ones, so the errors are those of the affine
  // configuration.
  p.kvBits = 7;
  expectConfigError([&] { kvCachePlan(p); }, "invalidAffineBits",
                    "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7.");
  p.kvBits = 4;
  p.kvGroupSize = 0;
  expectConfigError([&] { kvCachePlan(p); }, "invalidGroupSize",
                    "KV-cache group size must be positive; received 0.");
}

TEST(KVCachePlanResolutionTest, LegacySchemes) {
  GenerateParameters p;
  // A scheme name outranks the separate numbers: affine8 gives 8 bits and its own group size of
  // 64, and the 4 and 32 set here are ignored.
  p.kvScheme = "affine8";
  p.kvBits = 4;
  p.kvGroupSize = 32;
  EXPECT_EQ(resolvedKVCacheConfiguration(p)->strategy,
            Strategy::affine(AffineKVCacheConfiguration(8, 64, 0)));

  GenerateParameters turbo;
  turbo.kvScheme = "turbo4v2";
  // The start is not part of the scheme name, so it is still taken from its own field and passed
  // into the strategy.
  turbo.quantizedKVStart = 128;
  EXPECT_EQ(resolvedKVCacheConfiguration(turbo)->strategy,
            Strategy::turboQuant(TQ(TQ::KeyPrecision::fourBit, TQ::ValuePrecision::twoBit, 128)));
  turbo.quantizedKVStart = -1;
  expectConfigError([&] { kvCachePlan(turbo); }, "invalidCompressionStart",
                    "KV-cache compression start must be non-negative; received -1.");
  // Names are matched with their case. The start is still -1 here, so this also shows that the
  // scheme is looked up before the start is checked.
  turbo.kvScheme = "Turbo4v2";
  expectConfigError([&] { kvCachePlan(turbo); }, "unsupportedLegacyScheme",
                    "Unsupported legacy KV-cache scheme: Turbo4v2.");

  GenerateParameters varn;
  // The name spells out 4 key bits, 2 value bits and a tile size of 64; the 8 iterations come from
  // the table.
  varn.kvScheme = "varn4v2t64";
  EXPECT_EQ(resolvedKVCacheConfiguration(varn)->strategy,
            Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(4, 2, 64, 8, 0)));
  varn.quantizedKVStart = -2;
  expectConfigError([&] { kvCachePlan(varn); }, "invalidCompressionStart",
                    "KV-cache compression start must be non-negative; received -2.");

  // A size and a scheme can be combined: the size sets the capacity and the scheme sets the
  // strategy.
  GenerateParameters withSize;
  withSize.kvScheme = "turbo0v4";
  withSize.maxKVSize = 4096;
  auto configuration = resolvedKVCacheConfiguration(withSize);
  EXPECT_EQ(configuration->capacity, Capacity(4096, 4));
  EXPECT_EQ(configuration->strategy.identifier(), KVCacheStrategyIdentifier::turboQuant);
}

TEST(KVCachePlanResolutionTest, SchemeTables) {
  // No name and an unknown name both give an empty result. The lookup raises no error; turning an
  // unknown name into one is left to the resolution step.
  EXPECT_FALSE(resolveAffineScheme(std::nullopt));
  EXPECT_FALSE(resolveAffineScheme(std::string("affine6")));
  EXPECT_EQ(resolveAffineScheme(std::string("affine4")), (AffineSchemeBits{4, 64}));
  EXPECT_EQ(resolveTurboScheme(std::string("turbo8v3")), (TurboSchemeBits{8, 3}));
  // A single number applies to keys and values alike, so turbo3 means 3 and 3.
  EXPECT_EQ(resolveTurboScheme(std::string("turbo3")), (TurboSchemeBits{3, 3}));
  EXPECT_FALSE(resolveTurboScheme(std::string("turbo5")));
  // The bare name uses defaults: 4 and 2 bits, tile size 128 and 8 iterations.
  EXPECT_EQ(resolveVarianceNormalizedScheme(std::string("varn")),
            (VarianceNormalizedSchemeValues{4, 2, 128, 8}));
  EXPECT_EQ(resolveVarianceNormalizedScheme(std::string("varn4v4t32")),
            (VarianceNormalizedSchemeValues{4, 4, 32, 8}));
  EXPECT_FALSE(resolveVarianceNormalizedScheme(std::string("VARN")));
  // The three refusals below each change one argument of this accepted set, so each value is
  // enough on its own to rule out support.
  EXPECT_TRUE(supportsVarianceNormalizedKVCache(128, 64, 128));
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(128, 80, 128));
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(128, 16, 128));
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(128, 64, 16));
}

TEST(KVCachePlanResolutionTest, PlanConstruction) {
  // A source has no meaning without a configuration, so the plan drops it.
  KVCachePlan noConfiguration(std::nullopt, RequestSource::legacy);
  EXPECT_FALSE(noConfiguration.requestSource());
  // A configuration given without a source counts as typed.
  KVCachePlan noSource(typedConfiguration(), std::nullopt);
  EXPECT_EQ(noSource.requestSource(), RequestSource::typed);
  // The source takes part in equality, so equal configurations can still make different plans.
  EXPECT_NE(KVCachePlan(typedConfiguration(), RequestSource::legacy),
            KVCachePlan(typedConfiguration(), RequestSource::typed));
}

}  // namespace
}  // namespace corlith
