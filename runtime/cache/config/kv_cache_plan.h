// How one generation's layer caches are bounded and compressed: an optional configuration and
// the form it was requested in (typed `kvCache` or the legacy loose fields). Absent
// configuration: the plan is disabled.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "runtime/cache/config/kv_cache_configuration.h"
#include "runtime/cache/config/kv_cache_status.h"

namespace corlith {

class KVCache;
class KVCacheStorage;

class KVCachePlan {
 public:
  using RequestSource = KVCacheStatus::RequestSource;

  // An absent configuration drops the source; a present one without a source is `typed`.
  KVCachePlan(std::optional<KVCacheConfiguration> configuration = std::nullopt,
              std::optional<RequestSource> requestSource = std::nullopt);
  static const KVCachePlan disabled;

  const std::optional<KVCacheConfiguration>& configuration() const { return configuration_; }
  std::optional<RequestSource> requestSource() const { return requestSource_; }
  bool isDisabled() const { return !configuration_; }

  // Over a bare list of layer caches.
  // Throws KVCacheConfigurationError when the caches cannot realize the configuration.
  const std::vector<std::shared_ptr<KVCache>>& validated(
      const std::vector<std::shared_ptr<KVCache>>& cache) const;
  // One conversion pass; whether anything is still pending is not reported.
  void apply(std::vector<std::shared_ptr<KVCache>>& cache) const;
  std::optional<KVCacheApplicationResult> applyAndValidate(
      std::vector<std::shared_ptr<KVCache>>& cache) const;
  std::optional<KVCacheRuntimeReport> report(
      const std::vector<std::shared_ptr<KVCache>>& cache) const;

  // Over a storage (which must carry this plan and have no open round).
  KVCacheStorage& validated(KVCacheStorage& storage) const;
  void apply(KVCacheStorage& storage) const;
  std::optional<KVCacheApplicationResult> applyAndValidate(KVCacheStorage& storage) const;
  std::optional<KVCacheRuntimeReport> report(const KVCacheStorage& storage) const;

  bool operator==(const KVCachePlan&) const = default;

 private:
  std::optional<KVCacheConfiguration> configuration_;
  std::optional<RequestSource> requestSource_;
};

// The legacy compression pass over layer caches: quantizes with the old loose fields. Never
// throws; an unknown scheme or a bad request leaves the caches untouched.
void maybeQuantizeKVCache(std::vector<std::shared_ptr<KVCache>>& cache,
                          std::optional<int64_t> kvBits, int64_t kvGroupSize,
                          int64_t quantizedKVStart, const std::optional<std::string>& kvScheme);

}  // namespace corlith
