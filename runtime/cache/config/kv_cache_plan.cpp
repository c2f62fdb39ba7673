/*
 * Hands a plan's optional configuration to the functions that validate, apply and report it over a
 * list of layer caches; without a configuration these calls do nothing or return nullopt. The
 * legacy pass at the end packs its loose arguments into parameters, resolves them through
 * kvCachePlan and runs the same fast application.
 */
#include "runtime/cache/config/kv_cache_plan.h"

#include "runtime/cache/config/kv_cache_legacy_schemes.h"
#include "runtime/cache/config/kv_cache_parameters.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/kv_cache.h"

namespace corlith {

KVCachePlan::KVCachePlan(std::optional<KVCacheConfiguration> configuration,
                         std::optional<RequestSource> requestSource)
    : configuration_(std::move(configuration)) {
  // Dropping the source of an absent configuration makes all disabled plans equal under the
  // defaulted comparison.
  if (configuration_) requestSource_ = requestSource.value_or(RequestSource::typed);
}

const KVCachePlan KVCachePlan::disabled{};

const std::vector<std::shared_ptr<KVCache>>& KVCachePlan::validated(
    const std::vector<std::shared_ptr<KVCache>>& cache) const {
  // The caller's own list is returned by reference, so the check can be chained but the result
  // must not outlive that list.
  if (configuration_) validateKVCacheCompatibility(cache, *configuration_);
  return cache;
}

void KVCachePlan::apply(std::vector<std::shared_ptr<KVCache>>& cache) const {
  if (configuration_) applyKVCacheConfigurationFast(cache, *configuration_);
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(
    std::vector<std::shared_ptr<KVCache>>& cache) const {
  if (!configuration_) return std::nullopt;
  return applyKVCacheConfigurationValidated(cache, *configuration_).result;
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(
    const std::vector<std::shared_ptr<KVCache>>& cache) const {
  if (!configuration_) return std::nullopt;
  return kvCacheRuntimeReport(cache, *configuration_);
}

void maybeQuantizeKVCache(std::vector<std::shared_ptr<KVCache>>& cache,
                          std::optional<int64_t> kvBits, int64_t kvGroupSize,
                          int64_t quantizedKVStart, const std::optional<std::string>& kvScheme) {
  // An unknown name ends the pass even when kvBits is set; there is no fallback to the bit width.
  if (kvScheme && !resolveAffineScheme(kvScheme) && !resolveTurboScheme(kvScheme) &&
      !resolveVarianceNormalizedScheme(kvScheme))
    return;
  // maxKVSize stays unset, so this path never requests a capacity.
  KVCacheParameters parameters;
  parameters.kvBits = kvBits;
  parameters.kvGroupSize = kvGroupSize;
  parameters.quantizedKVStart = quantizedKVStart;
  parameters.kvScheme = kvScheme;
  std::optional<KVCacheConfiguration> configuration;
  // Resolution throws on values it refuses, such as a negative start with a turbo scheme.
  try {
    configuration = kvCachePlan(parameters).configuration();
  } catch (const std::exception&) {
    return;
  }
  if (configuration) applyKVCacheConfigurationFast(cache, *configuration);
}

}  // namespace corlith
