/*
 * Describes what kind each layer cache is and how far a requested configuration took effect. A
 * cache is classified into a CacheLayerKind, where a cache list becomes a tree of child kinds that
 * the queries walk recursively. Both KVCacheStatus constructors go through build, which collects
 * the layer statuses first and then derives the capacity verdict from them.
 */
#include "runtime/cache/config/kv_cache_status.h"

#include <algorithm>

#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_plan.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {

// Types are tested by dynamic_cast, and whatever matches none of them is reported as plain
// attention with its maxSize(). A RotatingStagedKVCache, for example, ends up there with the
// ring's size and no keep value. A new cache type without attention needs its own test before that
// fallback.
CacheLayerKind CacheLayerKind::of(const KVCache& cache) {
  if (auto* rotating = dynamic_cast<const RotatingKVCache*>(&cache))
    return rotatingAttention(rotating->maxCacheSize(), rotating->keep());
  if (dynamic_cast<const MambaCache*>(&cache)) return stateSpace();
  if (auto* list = dynamic_cast<const CacheList*>(&cache)) {
    std::vector<CacheLayerKind> children;
    for (const auto& child : list->children()) children.push_back(of(*child));
    return composite(std::move(children));
  }
  if (dynamic_cast<const ArraysCache*>(&cache)) return stateSpace();
  auto size = cache.maxSize();
  return attention(size ? std::optional<int64_t>(*size) : std::nullopt);
}

// One attention child is enough for a composite; an empty composite has none and gives false.
bool CacheLayerKind::isAttention() const {
  switch (kindCase) {
    case Case::attention:
    case Case::rotatingAttention:
      return true;
    case Case::stateSpace:
      return false;
    case Case::composite:
      return std::any_of(children.begin(), children.end(),
                         [](const CacheLayerKind& k) { return k.isAttention(); });
  }
  return false;
}

// A composite counts as bounded as soon as one child is, even beside unbounded children.
bool CacheLayerKind::isBoundedAttention() const {
  switch (kindCase) {
    case Case::attention:
      return maxSize.has_value();
    case Case::rotatingAttention:
      return true;
    case Case::stateSpace:
      return false;
    case Case::composite:
      return std::any_of(children.begin(), children.end(),
                         [](const CacheLayerKind& k) { return k.isBoundedAttention(); });
  }
  return false;
}

// A composite reports its largest child bound and skips children without one: 512, 1024 and an
// unbounded child give 1024. A number therefore does not prove that every child is bounded.
std::optional<int64_t> CacheLayerKind::attentionMaxSize() const {
  switch (kindCase) {
    case Case::attention:
    case Case::rotatingAttention:
      return maxSize;
    case Case::stateSpace:
      return std::nullopt;
    case Case::composite: {
      std::optional<int64_t> largest;
      for (const auto& child : children)
        if (auto size = child.attentionMaxSize()) largest = largest ? std::max(*largest, *size) : *size;
      return largest;
    }
  }
  return std::nullopt;
}

bool CacheLayerKind::containsStateSpace() const {
  if (kindCase == Case::stateSpace) return true;
  if (kindCase != Case::composite) return false;
  return std::any_of(children.begin(), children.end(),
                     [](const CacheLayerKind& k) { return k.containsStateSpace(); });
}

// Active layers that resolved to full precision are not counted, so this can be lower than the
// number of active layers.
int64_t compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  return std::count_if(layers.begin(), layers.end(), [](const KVCacheLayerStatus& s) {
    return s.state == KVCacheLayerStatus::State::active &&
           s.resolvedStrategy != KVCacheStrategyIdentifier::fullPrecision;
  });
}

int64_t pendingLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  return std::count_if(layers.begin(), layers.end(), [](const KVCacheLayerStatus& s) {
    return s.state == KVCacheLayerStatus::State::pending;
  });
}

int64_t skippedLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  return std::count_if(layers.begin(), layers.end(), [](const KVCacheLayerStatus& s) {
    return s.state == KVCacheLayerStatus::State::skipped;
  });
}

// No source is given here, so a present configuration is taken as typed and its capacity is judged
// by the exact-match rule in capacityOutcome.
KVCacheStatus::KVCacheStatus(const std::vector<std::shared_ptr<KVCache>>& cache,
                             const std::optional<KVCacheConfiguration>& configuration,
                             Phase phase, std::optional<int64_t> processedTokenCount) {
  build(cache, configuration,
        configuration ? std::optional<RequestSource>(RequestSource::typed) : std::nullopt, phase,
        processedTokenCount);
}

KVCacheStatus::KVCacheStatus(const std::vector<std::shared_ptr<KVCache>>& cache,
                             const KVCachePlan& plan, Phase phase,
                             std::optional<int64_t> processedTokenCount) {
  build(cache, plan.configuration(), plan.requestSource(), phase, processedTokenCount);
}

void KVCacheStatus::build(const std::vector<std::shared_ptr<KVCache>>& cache,
                          const std::optional<KVCacheConfiguration>& configuration,
                          std::optional<RequestSource> source, Phase phase,
                          std::optional<int64_t> count) {
  this->phase = phase;
  requestedConfiguration = configuration;
  requestSource = source;
  layers = kvCacheLayerStatuses(cache, configuration);
  processedTokenCount = count;
  // Has to run after layers and requestSource are assigned, since it reads both members.
  auto outcome = capacityOutcome(
      layers, configuration ? configuration->capacity : std::nullopt, requestSource);
  capacityDisposition = outcome.disposition;
  capacityAppliedLayerCount = outcome.applied;
  capacityUnappliedLayerCount = outcome.unapplied;
}

// A single composite layer holding both attention and state-space children already makes the
// status hybrid.
bool KVCacheStatus::isHybrid() const {
  bool attention = false, stateSpace = false;
  for (const auto& layer : layers) {
    attention = attention || layer.kind.isAttention();
    stateSpace = stateSpace || layer.kind.containsStateSpace();
  }
  return attention && stateSpace;
}

// Entries line up with layers by index; nullopt stands for a layer without a bound, state-space
// layers included.
std::vector<std::optional<int64_t>> KVCacheStatus::attentionMaxSizes() const {
  std::vector<std::optional<int64_t>> sizes;
  for (const auto& layer : layers) sizes.push_back(layer.kind.attentionMaxSize());
  return sizes;
}

std::optional<KVCacheStrategyIdentifier> KVCacheStatus::requestedStrategy() const {
  if (!requestedConfiguration) return std::nullopt;
  return requestedConfiguration->strategy.identifier();
}

// Sorts the attention layers into those that honour the capacity and those that do not, then turns
// the two counts into one disposition. Layers without attention are in neither count.
KVCacheStatus::CapacityOutcome KVCacheStatus::capacityOutcome(
    const std::vector<KVCacheLayerStatus>& layers,
    const std::optional<KVCacheConfiguration::Capacity>& capacity,
    std::optional<RequestSource> requestSource) {
  if (!capacity) return {CapacityDisposition::notRequested, 0, 0};
  int64_t applied = 0, unapplied = 0;
  const bool typed = requestSource == RequestSource::typed;
  for (const auto& layer : layers) {
    if (!layer.kind.isAttention()) continue;
    bool honours;
    if (typed) {
      // For a typed request, a bound set by the model counts neither for nor against; the legacy
      // branch has no such exemption.
      if (layer.capacitySource == KVCacheLayerStatus::CapacitySource::modelDefined) continue;
      // A typed request needs an exact match: a rotating cache of 512 does not honour a capacity
      // of 1024, nor does one with a different keep. A composite fails this test even if its
      // children match, because its own kind is not rotating.
      honours = layer.kind.kindCase == CacheLayerKind::Case::rotatingAttention &&
                layer.kind.maxSize == capacity->maxTokens() &&
                layer.kind.keep == capacity->preservedPrefixTokens() &&
                layer.capacitySource == KVCacheLayerStatus::CapacitySource::requested;
    } else {
      // The legacy rule accepts a bound at or below the limit: for 1024, a size of 512 counts as
      // applied, while 2048 or no bound does not.
      auto size = layer.kind.attentionMaxSize();
      honours = size && *size <= capacity->maxTokens();
    }
    (honours ? applied : unapplied) += 1;
  }
  // Must come before the next test, which would call an empty count fully applied. It covers an
  // empty list and one with only state-space layers.
  if (applied + unapplied == 0) return {CapacityDisposition::unsupported, 0, 0};
  if (unapplied == 0) return {CapacityDisposition::fullyApplied, applied, unapplied};
  // Counts of 0 and 4 give ignored; 3 and 1 reach the last line as partially applied.
  if (applied == 0) return {CapacityDisposition::ignored, applied, unapplied};
  return {CapacityDisposition::partiallyApplied, applied, unapplied};
}

}  // namespace corlith
