/*
 * Flattens a model's caches into leaves and answers questions about each one by its dynamic type.
 * Leaves carry an index path, and that path ties the steps together: the protected set is built
 * from the leaves' paths, then supports and runtimeLayer look the same paths up. A caller
 * therefore collects leaves first, derives the protected paths from that full list, and passes
 * both on with the configuration. Nothing here changes a cache.
 */
#include "runtime/cache/config/kv_cache_tree.h"

#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/config/kv_cache_legacy_schemes.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"

namespace corlith {

namespace {

// `path` is one scratch vector shared by the whole recursion; each push is matched by a pop, so it
// always names the current node. A leaf that is the second child of a composite at index 2 gets
// {2, 1}.
void visit(const std::shared_ptr<KVCache>& cache, std::vector<int>& path,
           std::vector<KVCacheLeaf>& out) {
  if (auto* list = dynamic_cast<const CacheList*>(cache.get())) {
    const auto& children = list->children();
    for (size_t j = 0; j < children.size(); ++j) {
      path.push_back(static_cast<int>(j));
      visit(children[j], path, out);
      path.pop_back();
    }
    // A composite is represented only by its children, so it must not reach the push below.
    return;
  }
  out.push_back({path, cache});
}

using Strategy = KVCacheConfiguration::Strategy;

// The requested size is only a preference: the leaf fits when 32, 64 or 128 divides both head
// sizes. Heads of 64 and 96 fit through 32 whatever was requested, while a head of 48 never fits.
bool groupSizeFits(const KVCacheSimple& simple, int requested) {
  auto dims = simpleCacheHeadDims(simple);
  if (!dims) return true;  // empty: anything fits
  return resolvedKVQuantizationGroupSize(requested, dims->first, dims->second).has_value();
}

// Call only for a TurboQuant strategy; the configuration pointer is dereferenced unchecked.
int64_t turboKeyBits(const Strategy& s) {
  return s.turboQuantConfiguration()->keyPrecision().bitWidth;
}

}  // namespace

// Relies on innerState listing keys before values, and on the last axis being the head size.
std::optional<std::pair<int, int>> simpleCacheHeadDims(const KVCacheSimple& cache) {
  auto inner = cache.innerState();
  if (inner.size() < 2) return std::nullopt;
  return std::pair<int, int>{inner[0].shape(-1), inner[1].shape(-1)};
}

std::vector<KVCacheLeaf> KVCacheTree::leaves(const std::vector<std::shared_ptr<KVCache>>& cache) {
  std::vector<KVCacheLeaf> out;
  std::vector<int> path;
  for (size_t i = 0; i < cache.size(); ++i) {
    // Resets the path to the single top-level index, so a plain cache at position 3 gets the path
    // {3}.
    path.assign(1, static_cast<int>(i));
    visit(cache[i], path, out);
  }
  return out;
}

KVCacheLeafKind KVCacheTree::kind(const KVCache& cache) {
  if (dynamic_cast<const ArraysCache*>(&cache)) return KVCacheLeafKind::stateSpace;
  if (dynamic_cast<const RotatingKVCache*>(&cache)) return KVCacheLeafKind::rotating;
  if (dynamic_cast<const TurboQuantKVCache*>(&cache)) return KVCacheLeafKind::turboQuant;
  if (dynamic_cast<const VarianceNormalizedKVCache*>(&cache))
    return KVCacheLeafKind::varianceNormalized;
  if (dynamic_cast<const QuantizedKVCache*>(&cache)) return KVCacheLeafKind::quantized;
  if (dynamic_cast<const KVCacheSimple*>(&cache)) return KVCacheLeafKind::simple;
  return KVCacheLeafKind::other;
}

KVCacheProtectedPaths KVCacheTree::turboQuantProtectedPaths(const std::vector<KVCacheLeaf>& leaves,
                                                            int64_t keyBits, int64_t valueBits) {
  KVCacheProtectedPaths paths;
  // Protection applies for key widths 1 to 7 or value widths up to 2. Widths 8 and 4 (key, value)
  // protect nothing; 4 and 4, or 8 and 2, do.
  if (!((keyBits >= 1 && keyBits <= 7) || valueBits <= 2)) return paths;
  std::vector<const KVCacheLeaf*> candidates;
  for (const auto& leaf : leaves) {
    // Converted forms count along with simple leaves, so a pass that turns simple leaves into
    // TurboQuant or quantized ones does not move the boundary. Rotating and state-space leaves are
    // left out and take no boundary place.
    auto k = kind(leaf);
    if (k == KVCacheLeafKind::turboQuant || k == KVCacheLeafKind::quantized ||
        k == KVCacheLeafKind::simple)
      candidates.push_back(&leaf);
  }
  const size_t n = candidates.size();
  // Six candidates protect positions 0, 1, 4 and 5, and exactly four protect all of them. Two or
  // three protect the first and last; a single candidate is not protected.
  if (n >= 4) {
    paths.insert(candidates[0]->path);
    paths.insert(candidates[1]->path);
    paths.insert(candidates[n - 2]->path);
    paths.insert(candidates[n - 1]->path);
  } else if (n >= 2) {
    paths.insert(candidates[0]->path);
    paths.insert(candidates[n - 1]->path);
  }
  return paths;
}

// Judges a leaf by its present form: a simple leaf by whether its head sizes allow the conversion,
// a compressed leaf by whether its form already belongs to the strategy. A simple leaf without
// buffers is accepted, since no shape rules it out yet.
std::optional<bool> KVCacheTree::supports(const KVCacheLeaf& leaf,
                                          const KVCacheConfiguration& configuration,
                                          const KVCacheProtectedPaths& protectedPaths) {
  const Strategy& strategy = configuration.strategy;
  const auto k = kind(leaf);
  if (k == KVCacheLeafKind::stateSpace) return std::nullopt;
  if (strategy.isFullPrecision())
    return k == KVCacheLeafKind::simple || k == KVCacheLeafKind::rotating ||
           k == KVCacheLeafKind::other;
  const bool isProtected = protectedPaths.count(leaf.path) > 0;
  switch (k) {
    case KVCacheLeafKind::simple: {
      const auto& simple = static_cast<const KVCacheSimple&>(*leaf.cache);
      if (auto* affine = strategy.affineConfiguration()) {
        const int64_t g = affine->groupSize();
        // Must come before the cast to int, which could change a larger value. Such a group size
        // is accepted only while the leaf has no buffers.
        if (g > (int64_t{1} << 30)) return !simpleCacheHeadDims(simple).has_value();
        return groupSizeFits(simple, static_cast<int>(g));
      }
      if (strategy.turboQuantConfiguration()) {
        // Protected leaves are headed for affine form and so need a group size that divides their
        // heads, with 64 as the preference. Key width 8 goes through the same check; other
        // unprotected leaves need none.
        if (!isProtected && turboKeyBits(strategy) != 8) return true;
        return groupSizeFits(simple, 64);
      }
      // Reached only when the strategy is neither full precision, affine nor TurboQuant; the code
      // below relies on `varn` being set.
      auto* varn = strategy.varianceNormalizedConfiguration();
      auto dims = simpleCacheHeadDims(simple);
      if (!dims) return true;
      return supportsVarianceNormalizedKVCache(dims->first, dims->second, varn->tileSize());
    }
    case KVCacheLeafKind::quantized:
      if (strategy.affineConfiguration()) return true;
      // Under TurboQuant, affine form is what a boundary leaf is converted to, so elsewhere it
      // counts as a mismatch.
      if (strategy.turboQuantConfiguration()) return isProtected;
      return false;
    case KVCacheLeafKind::turboQuant:
      return strategy.turboQuantConfiguration() != nullptr;
    case KVCacheLeafKind::varianceNormalized:
      return strategy.varianceNormalizedConfiguration() != nullptr;
    case KVCacheLeafKind::rotating:
    case KVCacheLeafKind::other:
    case KVCacheLeafKind::stateSpace:
      return false;
  }
  return false;
}

// Fills path, kind and capacity source first, then picks state, reason and resolved strategy from
// the leaf's kind and the strategy. `protectedPaths` must come from the same tree and widths, or
// boundary leaves are reported as skipped.
KVCacheLayerStatus KVCacheTree::runtimeLayer(const KVCacheLeaf& leaf,
                                             const KVCacheConfiguration& configuration,
                                             const KVCacheProtectedPaths& protectedPaths) {
  using State = KVCacheLayerStatus::State;
  using Reason = KVCacheLayerStatus::Reason;
  using Source = KVCacheLayerStatus::CapacitySource;
  const auto& full = KVCacheStrategyIdentifier::fullPrecision;
  const Strategy& strategy = configuration.strategy;

  KVCacheLayerStatus status;
  status.path = leaf.path;
  status.kind = CacheLayerKind::of(*leaf.cache);
  const auto k = kind(leaf);

  if (k == KVCacheLeafKind::rotating) {
    const auto& rotating = static_cast<const RotatingKVCache&>(*leaf.cache);
    status.capacitySource = rotating.capacityOrigin() == RotatingKVCache::CapacityOrigin::requested
                                ? Source::requested
                                : Source::modelDefined;
  } else if (k != KVCacheLeafKind::stateSpace) {
    // State-space leaves skip this branch too and keep the default capacity source.
    status.capacitySource =
        leaf.cache->maxSize() ? Source::implementationDefined : Source::unbounded;
  }

  auto set = [&](State s, std::optional<Reason> r, std::optional<KVCacheStrategyIdentifier> id) {
    status.state = s;
    status.reason = r;
    status.resolvedStrategy = std::move(id);
  };

  switch (k) {
    case KVCacheLeafKind::rotating:
      if (strategy.isFullPrecision())
        set(State::active, std::nullopt, full);
      else
        set(State::skipped, Reason::slidingWindow, full);
      break;
    // The order of tests matters: a shape that can't be converted is skipped even before the
    // start. With a start of 512, a supported leaf at offset 512 is still pending; at 513 it is
    // past the start, and being still simple it is reported as skipped.
    case KVCacheLeafKind::simple:
      if (strategy.isFullPrecision()) {
        set(State::active, std::nullopt, full);
      } else if (supports(leaf, configuration, protectedPaths) != true) {
        set(State::skipped, Reason::unsupportedShape, full);
      } else if (leaf.cache->offset() <= strategy.compressionStart()) {
        set(State::pending, Reason::awaitingCompressionStart, full);
      } else {
        set(State::skipped, Reason::unsupportedShape, full);
      }
      break;
    case KVCacheLeafKind::quantized:
      if (strategy.affineConfiguration())
        set(State::active, std::nullopt, KVCacheStrategyIdentifier::affine);
      else if (strategy.turboQuantConfiguration() && protectedPaths.count(leaf.path))
        set(State::active, Reason::boundaryProtection, KVCacheStrategyIdentifier::affine);
      else
        set(State::skipped, Reason::differentStrategy, KVCacheStrategyIdentifier::affine);
      break;
    // The type alone does not mean compressed: until isCompressed() holds, the leaf is reported as
    // pending.
    case KVCacheLeafKind::turboQuant:
      if (strategy.turboQuantConfiguration() &&
          static_cast<const TurboQuantKVCache&>(*leaf.cache).isCompressed())
        set(State::active, std::nullopt, KVCacheStrategyIdentifier::turboQuant);
      else if (strategy.turboQuantConfiguration())
        set(State::pending, Reason::awaitingCompressionStart,
            KVCacheStrategyIdentifier::turboQuant);
      else
        set(State::skipped, Reason::differentStrategy, KVCacheStrategyIdentifier::turboQuant);
      break;
    case KVCacheLeafKind::varianceNormalized:
      if (strategy.varianceNormalizedConfiguration())
        set(State::active, std::nullopt, KVCacheStrategyIdentifier::varianceNormalized);
      else
        set(State::skipped, Reason::differentStrategy,
            KVCacheStrategyIdentifier::varianceNormalized);
      break;
    case KVCacheLeafKind::stateSpace:
      set(State::notApplicable, Reason::nonAttentionState, std::nullopt);
      break;
    case KVCacheLeafKind::other:
      set(State::skipped, Reason::unsupportedShape, std::nullopt);
      break;
  }
  return status;
}

}  // namespace corlith
