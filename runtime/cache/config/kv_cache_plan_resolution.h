// Turning a generation's parameters into one KV-cache configuration and plan: the typed
// `kvCache` field, or the legacy loose fields (maxKVSize, kvBits, kvGroupSize,
// quantizedKVStart, kvScheme), never both. Every function throws KVCacheConfigurationError.
#pragma once

#include <optional>

#include "runtime/cache/config/kv_cache_configuration.h"
#include "runtime/cache/config/kv_cache_plan.h"

namespace corlith {

struct KVCacheParameters;

// nullopt when the parameters ask for nothing.
std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration(
    const KVCacheParameters& parameters);
KVCachePlan kvCachePlan(const KVCacheParameters& parameters);
// The resolved configuration's capacity, for model families that build their own caches.
std::optional<KVCacheConfiguration::Capacity> effectiveKVCacheCapacity(
    const KVCacheParameters& parameters);

}  // namespace corlith
