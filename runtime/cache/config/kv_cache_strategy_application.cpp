/*
 * Checks a cache tree against a configuration, converts its simple leaves to the configured
 * compressed form and reports the state of each leaf. The validated route checks first, then runs
 * the fast route and compares the leaves before and after to count the outcome. The fast route
 * only picks the converter for the strategy. Converters replace leaves in place and return true
 * when none is still waiting for its compression start, so callers repeat the call until then.
 * Leaves that are already compressed are passed over, which makes repeated calls harmless.
 */
#include "runtime/cache/config/kv_cache_strategy_application.h"

#include <functional>

#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/config/kv_cache_legacy_schemes.h"
#include "runtime/cache/config/kv_cache_tree.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"

namespace corlith {

namespace {

using Strategy = KVCacheConfiguration::Strategy;
using LeafRule = std::function<std::shared_ptr<KVCache>(const KVCacheLeaf&)>;

// Only the TurboQuant strategy protects leaves; for the others the empty set means that no path is
// exempt.
KVCacheProtectedPaths protectedPathsFor(const std::vector<KVCacheLeaf>& leaves,
                                        const KVCacheConfiguration& configuration) {
  if (auto* turbo = configuration.strategy.turboQuantConfiguration())
    return KVCacheTree::turboQuantProtectedPaths(leaves, turbo->keyPrecision().bitWidth,
                                                 turbo->valuePrecision().bitWidth);
  return {};
}

// Applies `rule` to every simple leaf at any depth; other caches stay as they are.
void rewriteSimpleLeaves(KVCacheVector& cache, const LeafRule& rule) {
  for (size_t i = 0; i < cache.size(); ++i) {
    if (auto list = std::dynamic_pointer_cast<CacheList>(cache[i])) {
      // The list's own index starts the path, so nested leaves get full paths from the top of the
      // tree. Returning leaf.cache keeps a child unchanged.
      list->rewriteLeaves({static_cast<int>(i)}, [&](const KVCacheLeaf& leaf) {
        return KVCacheTree::kind(leaf) == KVCacheLeafKind::simple ? rule(leaf) : leaf.cache;
      });
    } else if (KVCacheTree::kind(*cache[i]) == KVCacheLeafKind::simple) {
      cache[i] = rule(KVCacheLeaf{{static_cast<int>(i)}, cache[i]});
    }
  }
}

bool isCompressedKind(KVCacheLeafKind k) {
  return k == KVCacheLeafKind::quantized || k == KVCacheLeafKind::turboQuant ||
         k == KVCacheLeafKind::varianceNormalized;
}

// Saturates where a plain cast would wrap: 4294967304 becomes 2147483647 instead of 8.
int clampToInt(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

}  // namespace

// Gives one status per leaf, in tree order. Without a configuration the leaves are judged as if
// full precision with no capacity had been asked for, and none is protected.
std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(
    const KVCacheVector& cache, const std::optional<KVCacheConfiguration>& configuration) {
  KVCacheConfiguration effective = configuration.value_or(
      KVCacheConfiguration{std::nullopt, Strategy::fullPrecision,
                           KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer});
  auto leaves = KVCacheTree::leaves(cache);
  auto protectedPaths =
      configuration ? protectedPathsFor(leaves, effective) : KVCacheProtectedPaths{};
  std::vector<KVCacheLayerStatus> statuses;
  statuses.reserve(leaves.size());
  for (const auto& leaf : leaves)
    statuses.push_back(KVCacheTree::runtimeLayer(leaf, effective, protectedPaths));
  return statuses;
}

KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheVector& cache,
                                          const KVCacheConfiguration& configuration) {
  // A bare cache list carries no processed-token count, so the field stays empty;
  // KVCachePlan::report fills it from the storage.
  return {configuration, kvCacheLayerStatuses(cache, configuration), std::nullopt};
}

// Reads the caches without changing them and throws at the first failed check, capacity before
// strategy. A capacity mismatch therefore hides any strategy problem.
void validateKVCacheCompatibility(const KVCacheVector& cache,
                                  const KVCacheConfiguration& configuration) {
  auto leaves = KVCacheTree::leaves(cache);
  if (const auto& capacity = configuration.capacity) {
    // Counts the attention leaves that do not honour the requested capacity. For 1024 tokens with
    // a prefix of 4, a rotating leaf of 1024 and 4 passes, one of 1024 and 0 is counted, and so is
    // a simple leaf, whatever its length.
    int64_t unrealized = 0;
    for (const auto& leaf : leaves) {
      auto k = KVCacheTree::kind(leaf);
      if (k == KVCacheLeafKind::stateSpace) continue;
      if (k == KVCacheLeafKind::rotating) {
        const auto& r = static_cast<const RotatingKVCache&>(*leaf.cache);
        // A window that belongs to the model is accepted at any size, even if it differs from the
        // request.
        if (r.capacityOrigin() == RotatingKVCache::CapacityOrigin::modelNative) continue;
        if (r.maxCacheSize() == capacity->maxTokens() &&
            r.keep() == capacity->preservedPrefixTokens())
          continue;
      }
      ++unrealized;
    }
    if (unrealized > 0)
      throw KVCacheConfigurationError::incompatibleCapacity(capacity->maxTokens(), unrealized);
  }

  const Strategy& strategy = configuration.strategy;
  // Nothing here turns a compressed leaf back into a simple one, so a single compressed leaf fails
  // a full-precision request. The compatibility policy is not consulted, so allowPartial does not
  // soften this.
  if (strategy.isFullPrecision()) {
    int64_t compressed = 0;
    for (const auto& leaf : leaves)
      if (isCompressedKind(KVCacheTree::kind(leaf))) ++compressed;
    if (compressed > 0)
      throw KVCacheConfigurationError::incompatibleLayers(
          KVCacheStrategyIdentifier::fullPrecision.rawValue, compressed);
    return;
  }

  auto protectedPaths = protectedPathsFor(leaves, configuration);
  int64_t supported = 0, unsupported = 0;
  for (const auto& leaf : leaves) {
    auto answer = KVCacheTree::supports(leaf, configuration, protectedPaths);
    // No answer means that the strategy question does not apply to this leaf, so it counts neither
    // for nor against.
    if (!answer) continue;
    (*answer ? supported : unsupported) += 1;
  }
  const std::string id = strategy.identifier().rawValue;
  using Policy = KVCacheConfiguration::CompatibilityPolicy;
  // With 3 supported leaves and 1 unsupported, the first two policies pass and requireAllLayers
  // throws with a count of 1. By this point the capacity check has passed, so allowPartial relaxes
  // only the strategy part.
  switch (configuration.compatibility) {
    case Policy::allowPartial:
      return;
    case Policy::requireAtLeastOneLayer:
      // Also reached when there are no leaves or none gave an answer, so an empty cache fails
      // here.
      if (supported == 0) throw KVCacheConfigurationError::noCompatibleLayers(id);
      return;
    case Policy::requireAllLayers:
      // Having no supported leaf is reported first, even when unsupported leaves exist too.
      if (supported == 0) throw KVCacheConfigurationError::noCompatibleLayers(id);
      if (unsupported > 0) throw KVCacheConfigurationError::incompatibleLayers(id, unsupported);
      return;
  }
}

// Does no validation of its own. The result says whether the work is finished: false asks the
// caller to try again after more tokens.
bool applyKVCacheConfigurationFast(KVCacheVector& cache,
                                   const KVCacheConfiguration& configuration) {
  const Strategy& strategy = configuration.strategy;
  if (auto* a = strategy.affineConfiguration())
    return maybeAffineQuantizeKVCache(cache, a->bits(), a->groupSize(), a->compressionStart());
  if (auto* t = strategy.turboQuantConfiguration())
    return maybeTurboQuantizeKVCache(cache, t->keyPrecision().bitWidth,
                                     t->valuePrecision().bitWidth, t->compressionStart());
  if (auto* v = strategy.varianceNormalizedConfiguration())
    return maybeVarianceNormalizeKVCache(cache, v->keyBits(), v->valueBits(), v->tileSize(),
                                         v->sinkhornIterations(), v->compressionStart());
  // Full precision converts nothing, so the first call is already final.
  return true;
}

KVCacheValidatedApplication applyKVCacheConfigurationValidated(
    KVCacheVector& cache, const KVCacheConfiguration& configuration) {
  // Must come first: a throw here leaves the cache list unconverted.
  validateKVCacheCompatibility(cache, configuration);
  // These leaves hold shared references to the old cache objects, so their kinds can still be read
  // after the list has been rewritten.
  auto before = KVCacheTree::leaves(cache);
  auto beforeProtected = protectedPathsFor(before, configuration);
  bool terminal = applyKVCacheConfigurationFast(cache, configuration);
  auto after = KVCacheTree::leaves(cache);
  auto report = kvCacheRuntimeReport(cache, configuration);

  KVCacheApplicationResult result;
  // Pairs leaves by position, which works because a conversion swaps one leaf for one leaf and
  // keeps their order.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i)
    if (KVCacheTree::kind(before[i]) == KVCacheLeafKind::simple &&
        isCompressedKind(KVCacheTree::kind(after[i])))
      ++result.convertedLayerCount;
  for (const auto& leaf : before) {
    if (KVCacheTree::kind(leaf) == KVCacheLeafKind::simple) {
      // Under a compressing strategy a simple leaf is not yet compatible; it shows up as
      // converted, pending or skipped instead.
      if (configuration.strategy.isFullPrecision()) ++result.alreadyCompatibleLayerCount;
    } else if (KVCacheTree::supports(leaf, configuration, beforeProtected) == true) {
      ++result.alreadyCompatibleLayerCount;
    }
  }
  result.pendingLayerCount = report.pendingLayerCount();
  // Taken from the statuses after conversion, so a leaf that the converter left alone is listed
  // with its reason if its state is skipped.
  for (const auto& status : report.layers)
    if (status.state == KVCacheLayerStatus::State::skipped) result.skipped.push_back(status);
  return {std::move(result), terminal};
}

KVCacheApplicationResult applyKVCacheConfiguration(KVCacheVector& cache,
                                                   const KVCacheConfiguration& configuration) {
  return applyKVCacheConfigurationValidated(cache, configuration).result;
}

// Each simple leaf is judged by its own offset, so one call may convert some leaves and leave
// others waiting. The cast to KVCacheSimple relies on rewriteSimpleLeaves passing only simple
// leaves to the rule.
bool maybeAffineQuantizeKVCache(KVCacheVector& cache, int64_t bits, int64_t groupSize,
                                int64_t compressionStart) {
  bool pending = false;
  rewriteSimpleLeaves(cache, [&](const KVCacheLeaf& leaf) -> std::shared_ptr<KVCache> {
    const auto& simple = static_cast<const KVCacheSimple&>(*leaf.cache);
    // The start itself still waits: with a start of 100, offset 100 is pending and 101 converts.
    // With a start of 0, an empty cache waits for its first token.
    if (simple.offset() <= compressionStart) {
      pending = true;
      return leaf.cache;
    }
    try {
      return simple.toQuantized(clampToInt(groupSize), clampToInt(bits));
    } catch (const std::exception&) {
      // No group size fits these heads (or MLX refused the width): the leaf stays as it is and
      // its status reports it as unsupported.
      return leaf.cache;
    }
  });
  // A leaf whose conversion failed does not count as pending. Otherwise the result would never
  // become true and the same failing attempt would be repeated at every step.
  return !pending;
}

// Follows the same waiting rule as the affine conversion, but tests the head sizes beforehand
// instead of catching a failed conversion.
bool maybeVarianceNormalizeKVCache(KVCacheVector& cache, int64_t keyBits, int64_t valueBits,
                                   int64_t tileSize, int64_t sinkhornIterations,
                                   int64_t compressionStart) {
  bool pending = false;
  rewriteSimpleLeaves(cache, [&](const KVCacheLeaf& leaf) -> std::shared_ptr<KVCache> {
    const auto& simple = static_cast<const KVCacheSimple&>(*leaf.cache);
    if (simple.offset() <= compressionStart) {
      pending = true;
      return leaf.cache;
    }
    auto dims = simpleCacheHeadDims(simple);
    // A leaf whose known head sizes do not suit the tile size stays simple without being pending,
    // since waiting would not help. When the sizes cannot be read, the conversion is attempted
    // anyway.
    if (dims && !supportsVarianceNormalizedKVCache(dims->first, dims->second, tileSize))
      return leaf.cache;
    return toVarianceNormalized(simple, clampToInt(tileSize), clampToInt(keyBits),
                                clampToInt(valueBits), clampToInt(sinkhornIterations));
  });
  // True can therefore mean that some leaves stayed simple for good, not that all were converted.
  return !pending;
}

// maybeTurboQuantizeKVCache lives with the TurboQuant cache
// (turboquant/turbo_quant_conversion.cpp).

}  // namespace corlith
