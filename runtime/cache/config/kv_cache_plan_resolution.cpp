/*
 * Reduces the two ways of requesting a KV cache to one optional configuration. A typed request
 * passes through unchanged if the legacy fields hold their defaults; otherwise capacity and
 * strategy are built from the loose fields, where a scheme name outranks kvBits. The plan and
 * capacity functions both go through resolvedKVCacheConfiguration and so refuse the same input.
 */
#include "runtime/cache/config/kv_cache_plan_resolution.h"

#include <algorithm>

#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/config/kv_cache_legacy_schemes.h"
#include "runtime/cache/config/kv_cache_parameters.h"

namespace corlith {

namespace {

using Strategy = KVCacheConfiguration::Strategy;
using TQ = TurboQuantKVCacheConfiguration;

// The 64 and 0 repeat the defaults of KVCacheParameters and must change with them, or an untouched
// typed request would count as a conflict.
bool legacyFieldsAtRest(const KVCacheParameters& p) {
  return !p.maxKVSize && !p.kvBits && !p.kvScheme && p.kvGroupSize == 64 && p.quantizedKVStart == 0;
}

Strategy legacySchemeStrategy(const std::string& scheme, int64_t start) {
  if (auto affine = resolveAffineScheme(scheme))
    return Strategy::affine(AffineKVCacheConfiguration(affine->bits, affine->groupSize, start));
  if (auto turbo = resolveTurboScheme(scheme)) {
    auto key = TQ::KeyPrecision::fromLegacyBitWidth(turbo->keyBits);
    auto value = TQ::ValuePrecision::fromLegacyBitWidth(turbo->valueBits);
    // If either width has no matching precision, control falls through to the varn lookup, which
    // knows no turbo names, and ends in unsupportedLegacyScheme.
    if (key && value) {
      if (start < 0) throw KVCacheConfigurationError::invalidCompressionStart(start);
      return Strategy::turboQuant(TQ(*key, *value, start));
    }
  }
  auto varn = resolveVarianceNormalizedScheme(scheme);
  if (!varn) throw KVCacheConfigurationError::unsupportedLegacyScheme(scheme);
  // The validating initializer checks the four values, then the start, in that order.
  return Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(
      varn->keyBits, varn->valueBits, varn->tileSize, varn->sinkhornIterations, start));
}

}  // namespace

std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration(const KVCacheParameters& p) {
  if (p.kvCache) {
    if (!legacyFieldsAtRest(p)) throw KVCacheConfigurationError::conflictingLegacyConfiguration();
    return p.kvCache;
  }
  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (p.maxKVSize) {
    const int64_t n = *p.maxKVSize;
    if (n < 1) throw KVCacheConfigurationError::invalidCapacity(n);
    // Preserves up to 4 prefix tokens but always fewer than the capacity: 100 keeps 4, 3 keeps 2
    // and 1 keeps 0.
    capacity = KVCacheConfiguration::Capacity(n, std::min<int64_t>(4, n - 1));
  }
  Strategy strategy;
  if (p.kvScheme)
    strategy = legacySchemeStrategy(*p.kvScheme, p.quantizedKVStart);
  else if (p.kvBits)
    strategy =
        Strategy::affine(AffineKVCacheConfiguration(*p.kvBits, p.kvGroupSize, p.quantizedKVStart));
  // With neither scheme nor bits the strategy is still the default-constructed one; full precision
  // without a capacity leaves nothing to configure.
  if (!capacity && strategy.isFullPrecision()) return std::nullopt;
  return KVCacheConfiguration{capacity, strategy,
                              KVCacheConfiguration::CompatibilityPolicy::allowPartial};
}

KVCachePlan kvCachePlan(const KVCacheParameters& p) {
  auto configuration = resolvedKVCacheConfiguration(p);
  if (!configuration) return KVCachePlan::disabled;
  // The moved object is a local copy, so p.kvCache can still be tested for the source.
  return KVCachePlan(std::move(configuration), p.kvCache ? KVCachePlan::RequestSource::typed
                                                         : KVCachePlan::RequestSource::legacy);
}

std::optional<KVCacheConfiguration::Capacity> effectiveKVCacheCapacity(const KVCacheParameters& p) {
  auto configuration = resolvedKVCacheConfiguration(p);
  if (!configuration) return std::nullopt;
  return configuration->capacity;
}

}  // namespace corlith
