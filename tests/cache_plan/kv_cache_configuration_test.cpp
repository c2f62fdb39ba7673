/*
 * Pins down the rules for building cache configurations: which values are refused, which error is
 * reported first when several are wrong, and the exact message text. The checked constructors
 * raise a configuration error, while the unchecked factories keep whatever they are given.
 * Bit-width lookups for legacy numbers return an empty result instead of an error. Capacity,
 * strategy and compatibility policy are then combined into one configuration, whose equality and
 * hash must agree so that it can be a set key.
 */
#include "runtime/cache/config/kv_cache_configuration.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "support.h"

namespace corlith {
namespace {

using test::expectConfigError;
using Capacity = KVCacheConfiguration::Capacity;
using Strategy = KVCacheConfiguration::Strategy;
using TQ = TurboQuantKVCacheConfiguration;

TEST(KVCacheConfigurationTest, CapacityRulesInOrder) {
  // Both arguments are wrong here. The capacity is checked first, so the prefix of -5 is not
  // mentioned.
  expectConfigError([] { Capacity(0, -5); }, "invalidCapacity",
                    "KV-cache capacity must be positive; received 0.");
  // The prefix must be strictly smaller than the capacity, so 8 of 8 is refused.
  expectConfigError([] { Capacity(8, 8); }, "invalidPreservedPrefix",
                    "Preserved prefix 8 must be non-negative and smaller than capacity 8.");
  expectConfigError([] { Capacity(8, -1); }, "invalidPreservedPrefix",
                    "Preserved prefix -1 must be non-negative and smaller than capacity 8.");
  // The smallest capacity leaves room for no prefix other than 0, since the prefix has to stay
  // below 1.
  Capacity one(1, 0);
  EXPECT_EQ(one.maxTokens(), 1);
  EXPECT_EQ(one.preservedPrefixTokens(), 0);
  // Unchecked skips both rules and fills in the default prefix of 4, even though that is larger
  // than the capacity of 0.
  auto unchecked = Capacity::unchecked(0);
  EXPECT_EQ(unchecked.maxTokens(), 0);
  EXPECT_EQ(unchecked.preservedPrefixTokens(), 4);
}

TEST(KVCacheConfigurationTest, CapacityMakesRequestedRotatingCache) {
  // The cache made from a capacity is marked as requested, which tells it apart from a ring whose
  // size comes from the model's own window.
  auto cache = Capacity(2048, 4).makeRotatingCache();
  EXPECT_EQ(cache->maxCacheSize(), 2048);
  EXPECT_EQ(cache->keep(), 4);
  EXPECT_EQ(cache->step(), 256);
  EXPECT_EQ(cache->capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
}

TEST(KVCacheConfigurationTest, AffineValidation) {
  // The accepted widths have a gap at 7, so a plain range check from 2 to 8 would not be enough.
  // The two cases below try the gap and the value just under the range.
  const std::string bitsText =
      "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received ";
  expectConfigError([] { AffineKVCacheConfiguration(7, 64, 0); }, "invalidAffineBits",
                    bitsText + "7.");
  expectConfigError([] { AffineKVCacheConfiguration(1, 64, 0); }, "invalidAffineBits",
                    bitsText + "1.");
  expectConfigError([] { AffineKVCacheConfiguration(4, 0, 0); }, "invalidGroupSize",
                    "KV-cache group size must be positive; received 0.");
  expectConfigError([] { AffineKVCacheConfiguration(4, 64, -3); }, "invalidCompressionStart",
                    "KV-cache compression start must be non-negative; received -3.");
  // Group size only has to be positive; an odd size such as 3 is accepted.
  AffineKVCacheConfiguration odd(8, 3, 0);
  EXPECT_EQ(odd.groupSize(), 3);
  // All three values break a rule, and the unchecked factory still stores them as given.
  EXPECT_EQ(AffineKVCacheConfiguration::unchecked(7, 0, -1).bits(), 7);
  EXPECT_EQ(AffineKVCacheConfiguration::fourBit, AffineKVCacheConfiguration(4, 64, 0));
  EXPECT_EQ(AffineKVCacheConfiguration::eightBit, AffineKVCacheConfiguration(8, 64, 0));
}

TEST(KVCacheConfigurationTest, VarianceNormalizedValidation) {
  // Both bit widths are bad, and the message names 7, so the first argument is checked before the
  // second.
  expectConfigError([] { VarianceNormalizedKVCacheConfiguration(7, 9, 128, 8, 0); },
                    "invalidAffineBits",
                    "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7.");
  // With a good first width, the same error now reports the second one, 9.
  expectConfigError([] { VarianceNormalizedKVCacheConfiguration(4, 9, 128, 8, 0); },
                    "invalidAffineBits",
                    "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 9.");
  // Tile size accepts a fixed set of values, not a range, and 16 is outside it.
  expectConfigError([] { VarianceNormalizedKVCacheConfiguration(4, 4, 16, 8, 0); },
                    "invalidTileSize",
                    "Variance-normalized KV-cache tile size must be 32, 64, or 128; received 16.");
  expectConfigError([] { VarianceNormalizedKVCacheConfiguration(4, 4, 64, 0, 0); },
                    "invalidSinkhornIterations",
                    "Variance-normalized Sinkhorn iterations must be positive; received 0.");
  // One iteration is the smallest accepted number, so the check moves on and reports the start of
  // -1.
  expectConfigError([] { VarianceNormalizedKVCacheConfiguration(4, 4, 64, 1, -1); },
                    "invalidCompressionStart",
                    "KV-cache compression start must be non-negative; received -1.");
  auto balanced = VarianceNormalizedKVCacheConfiguration::balanced;
  EXPECT_EQ(balanced, VarianceNormalizedKVCacheConfiguration(4, 4, 128, 8, 0));
  EXPECT_EQ(VarianceNormalizedKVCacheConfiguration::memoryFirst.valueBits(), 2);
}

TEST(KVCacheConfigurationTest, TurboQuantPrecisionsAndPresets) {
  expectConfigError([] { TQ(TQ::KeyPrecision::fourBit, TQ::ValuePrecision::twoBit, -1); },
                    "invalidCompressionStart",
                    "KV-cache compression start must be non-negative; received -1.");
  // Legacy width 0 stands for unquantized fp16 keys, not for an error.
  EXPECT_EQ(TQ::KeyPrecision::fromLegacyBitWidth(0), TQ::KeyPrecision::fp16);
  EXPECT_EQ(TQ::KeyPrecision::fromLegacyBitWidth(8), TQ::KeyPrecision::affineEightBit);
  // Unknown widths give an empty result and do not throw, so the caller has to decide what to
  // report.
  for (int64_t bad : {1, 5, 6, 7, 16, -1})
    EXPECT_FALSE(TQ::KeyPrecision::fromLegacyBitWidth(bad)) << bad;
  EXPECT_EQ(TQ::ValuePrecision::fromLegacyBitWidth(3), TQ::ValuePrecision::threeBit);
  // Keys and values have separate tables: 8 is a key width, as shown above, but not a value width.
  EXPECT_FALSE(TQ::ValuePrecision::fromLegacyBitWidth(8));
  EXPECT_EQ(TQ::qualityFirst.keyPrecision(), TQ::KeyPrecision::fp16);
  EXPECT_EQ(TQ::qualityFirst.valuePrecision(), TQ::ValuePrecision::fourBit);
  EXPECT_EQ(TQ::balanced.keyPrecision(), TQ::KeyPrecision::affineEightBit);
  EXPECT_EQ(TQ::balanced.valuePrecision(), TQ::ValuePrecision::threeBit);
  EXPECT_EQ(TQ::memoryFirst.valuePrecision(), TQ::ValuePrecision::twoBit);
}

TEST(KVCacheConfigurationTest, StrategyIdentifiersAndStarts) {
  EXPECT_EQ(Strategy::fullPrecision.identifier().rawValue, "full-precision");
  EXPECT_EQ(Strategy::fullPrecision.compressionStart(), 0);
  // A strategy takes its start from the configuration it wraps. The preset starts at 0, while the
  // affine strategy below passes on its own 512.
  auto turbo = Strategy::turboQuant(TQ::memoryFirst);
  EXPECT_EQ(turbo.identifier().description(), "turbo-quant");
  EXPECT_EQ(turbo.compressionStart(), 0);
  EXPECT_EQ(Strategy::affine(AffineKVCacheConfiguration(4, 32, 512)).compressionStart(), 512);
  // The identifier depends on the kind of strategy alone, so it carries none of the preset's
  // numbers.
  EXPECT_EQ(Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::balanced)
                .identifier(),
            KVCacheStrategyIdentifier::varianceNormalized);
  EXPECT_EQ(KVCacheStrategyIdentifier::affine.rawValue, "affine");
  EXPECT_EQ(KVCacheStrategyIdentifier::turboQuant.rawValue, "turbo-quant");
}

TEST(KVCacheConfigurationTest, EqualityAndHashing) {
  // The members are given in order: capacity, strategy, compatibility policy.
  KVCacheConfiguration a{Capacity(100, 4), Strategy::affine(AffineKVCacheConfiguration::fourBit),
                         KVCacheConfiguration::CompatibilityPolicy::allowPartial};
  auto b = a;
  // The policy takes part in equality, so changing it alone makes the two configurations differ.
  b.compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAllLayers;
  EXPECT_NE(a, b);
  // A default-built strategy means full precision, so a configuration without a strategy asks for
  // no compression.
  EXPECT_EQ(Strategy::fullPrecision, Strategy());
  EXPECT_NE(Strategy::affine(AffineKVCacheConfiguration::fourBit),
            Strategy::affine(AffineKVCacheConfiguration::eightBit));
  auto c = a;
  EXPECT_EQ(std::hash<KVCacheConfiguration>{}(a), std::hash<KVCacheConfiguration>{}(c));
  // The set merges c into a because they are equal and hash alike, while b stays separate through
  // its policy: three inserts leave two elements.
  std::unordered_set<KVCacheConfiguration> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(KVCacheConfigurationTest, ErrorMessagesOfTheOtherCases) {
  EXPECT_EQ(KVCacheConfigurationError::unsupportedLegacyScheme("foo").message(),
            "Unsupported legacy KV-cache scheme: foo.");
  EXPECT_EQ(KVCacheConfigurationError::incompatibleLayers("affine", 3).message(),
            "KV-cache strategy affine is unsupported by 3 attention layer(s).");
  EXPECT_EQ(KVCacheConfigurationError::noCompatibleLayers("turbo-quant").message(),
            "KV-cache strategy turbo-quant is not supported by any attention layer.");
  EXPECT_EQ(KVCacheConfigurationError::incompatibleCapacity(512, 2).message(),
            "KV-cache capacity 512 is not realized by 2 attention layer(s).");
  EXPECT_EQ(KVCacheConfigurationError::invalidSlidingWindow(0).message(),
            "Model sliding-window size must be positive; received 0.");
  EXPECT_EQ(KVCacheConfigurationError::conflictingLegacyConfiguration().errorDescription(),
            "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both.");
  // The rendering names the case and its labelled values, with text values in quotes, whereas
  // message gives the sentence for users.
  EXPECT_EQ(KVCacheConfigurationError::incompatibleLayers("affine", 3).rendering(),
            "incompatibleLayers(strategy: \"affine\", count: 3)");
  EXPECT_EQ(KVCacheConfigurationError::invalidCapacity(0),
            KVCacheConfigurationError::invalidCapacity(0));
  // Errors compare by their values as well as their case, so two capacity errors with different
  // numbers are not equal.
  EXPECT_FALSE(KVCacheConfigurationError::invalidCapacity(0) ==
               KVCacheConfigurationError::invalidCapacity(1));
}

}  // namespace
}  // namespace corlith
