// What a cache configuration actually achieved: the kind of each layer cache, the status of
// each cache leaf, the status of a whole model cache with its capacity verdict, the report of a
// configuration over live caches, and the outcome of one conversion pass. Snapshots: later
// cache changes do not update them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/cache/config/kv_cache_configuration.h"

namespace corlith {

class KVCache;

struct CacheLayerKind {
  enum class Case { attention, rotatingAttention, stateSpace, composite };

  Case kindCase = Case::attention;
  // attention: the cache's own maximum size (nullopt: unbounded); rotatingAttention: its size.
  std::optional<int64_t> maxSize;
  // rotatingAttention only.
  int64_t keep = 0;
  // composite only: one kind per child, in child order.
  std::vector<CacheLayerKind> children;

  static CacheLayerKind attention(std::optional<int64_t> maxSize) {
    return {Case::attention, maxSize, 0, {}};
  }
  static CacheLayerKind rotatingAttention(int64_t maxSize, int64_t keep) {
    return {Case::rotatingAttention, maxSize, keep, {}};
  }
  static CacheLayerKind stateSpace() { return {Case::stateSpace, std::nullopt, 0, {}}; }
  static CacheLayerKind composite(std::vector<CacheLayerKind> children) {
    return {Case::composite, std::nullopt, 0, std::move(children)};
  }
  // Classifies one cache: rotating, Mamba, list, other arrays cache, anything else.
  static CacheLayerKind of(const KVCache& cache);

  bool isAttention() const;
  bool isBoundedAttention() const;
  std::optional<int64_t> attentionMaxSize() const;
  bool containsStateSpace() const;

  bool operator==(const CacheLayerKind&) const = default;
};

struct KVCacheLayerStatus {
  enum class State { active, pending, skipped, notApplicable };
  enum class Reason {
    awaitingCompressionStart,
    boundaryProtection,
    slidingWindow,
    unsupportedShape,
    differentStrategy,
    nonAttentionState,
  };
  enum class CapacitySource { unbounded, modelDefined, requested, implementationDefined };

  std::vector<int> path;
  CacheLayerKind kind;
  std::optional<CapacitySource> capacitySource;
  State state = State::active;
  std::optional<KVCacheStrategyIdentifier> resolvedStrategy;
  std::optional<Reason> reason;

  bool operator==(const KVCacheLayerStatus&) const = default;
};

// Leaves in state active whose resolved strategy is not "full-precision" (absent counts).
int64_t compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers);
int64_t pendingLayerCount(const std::vector<KVCacheLayerStatus>& layers);
int64_t skippedLayerCount(const std::vector<KVCacheLayerStatus>& layers);

struct KVCacheRuntimeReport {
  KVCacheConfiguration requestedConfiguration;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<int64_t> processedTokenCount;

  int64_t compressedLayerCount() const { return corlith::compressedLayerCount(layers); }
  int64_t pendingLayerCount() const { return corlith::pendingLayerCount(layers); }
  int64_t skippedLayerCount() const { return corlith::skippedLayerCount(layers); }
  bool operator==(const KVCacheRuntimeReport&) const = default;
};

struct KVCacheApplicationResult {
  int64_t convertedLayerCount = 0;
  int64_t alreadyCompatibleLayerCount = 0;
  int64_t pendingLayerCount = 0;
  std::vector<KVCacheLayerStatus> skipped;
  bool operator==(const KVCacheApplicationResult&) const = default;
};

class KVCachePlan;

struct KVCacheStatus {
  enum class Phase { planned, realized };
  enum class RequestSource { legacy, typed };
  enum class CapacityDisposition { notRequested, fullyApplied, partiallyApplied, unsupported,
                                   ignored };

  Phase phase = Phase::planned;
  std::optional<KVCacheConfiguration> requestedConfiguration;
  std::optional<RequestSource> requestSource;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<int64_t> processedTokenCount;
  CapacityDisposition capacityDisposition = CapacityDisposition::notRequested;
  int64_t capacityAppliedLayerCount = 0;
  int64_t capacityUnappliedLayerCount = 0;

  KVCacheStatus() = default;
  // From live caches; the request source is `typed` when a configuration is given.
  KVCacheStatus(const std::vector<std::shared_ptr<KVCache>>& cache,
                const std::optional<KVCacheConfiguration>& configuration, Phase phase,
                std::optional<int64_t> processedTokenCount);
  KVCacheStatus(const std::vector<std::shared_ptr<KVCache>>& cache, const KVCachePlan& plan,
                Phase phase, std::optional<int64_t> processedTokenCount);

  bool isHybrid() const;
  std::vector<std::optional<int64_t>> attentionMaxSizes() const;
  std::optional<KVCacheStrategyIdentifier> requestedStrategy() const;
  int64_t compressedLayerCount() const { return corlith::compressedLayerCount(layers); }
  int64_t pendingLayerCount() const { return corlith::pendingLayerCount(layers); }
  int64_t skippedLayerCount() const { return corlith::skippedLayerCount(layers); }

  struct CapacityOutcome {
    CapacityDisposition disposition;
    int64_t applied;
    int64_t unapplied;
  };
  static CapacityOutcome capacityOutcome(const std::vector<KVCacheLayerStatus>& layers,
                                         const std::optional<KVCacheConfiguration::Capacity>& capacity,
                                         std::optional<RequestSource> requestSource);

  bool operator==(const KVCacheStatus&) const = default;

 private:
  void build(const std::vector<std::shared_ptr<KVCache>>& cache,
             const std::optional<KVCacheConfiguration>& configuration,
             std::optional<RequestSource> source, Phase phase,
             std::optional<int64_t> processedTokenCount);
};

}  // namespace corlith
