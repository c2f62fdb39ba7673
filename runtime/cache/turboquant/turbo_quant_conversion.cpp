/*
 * Replaces simple caches that have grown past a start offset with TurboQuant caches, in place
 * within the cache vector. The pass lists the leaves, logs the sliding-window ones, works out the
 * protected paths, and then applies one conversion rule to each entry, descending into CacheList
 * entries. Converted caches receive their tokens through update() and so begin in the raw phase. A
 * shared flag records whether a simple cache was still too short, and that decides the return
 * value.
 */
#include "runtime/cache/turboquant/turbo_quant_conversion.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// Path {2, 0} becomes "2.0".
std::string joinedPath(const std::vector<int>& path) {
  std::string out;
  for (int i : path) {
    if (!out.empty()) out += ".";
    out += std::to_string(i);
  }
  return out;
}

// Returns either a replacement or the original pointer, which means "leave as is". Only a cache
// that is too short sets deferred; one left alone for other reasons does not hold back the pass.
std::shared_ptr<KVCache> convertLeaf(const KVCacheLeaf& leaf, int64_t keyBits, int64_t valueBits,
                                     int64_t start, const KVCacheProtectedPaths& protectedPaths,
                                     bool& deferred) {
  if (KVCacheTree::kind(leaf) != KVCacheLeafKind::simple) return leaf.cache;
  const auto& simple = static_cast<const KVCacheSimple&>(*leaf.cache);
  // The start offset itself still waits: with start = 512, a cache at 512 is deferred and one at
  // 513 is converted.
  if (simple.offset() <= start) {
    deferred = true;
    return leaf.cache;
  }
  auto inner = simple.innerState();
  const int keyDim = inner.size() >= 2 ? inner[0].shape(-1) : 0;
  const int valueDim = inner.size() >= 2 ? inner[1].shape(-1) : 0;
  if (protectedPaths.count(leaf.path)) {
    // A failed 8-bit conversion is not fatal; the layer keeps its present cache.
    try {
      return simple.toQuantized(64, 8);
    } catch (const std::exception&) {
      return leaf.cache;
    }
  }
  int groupSize = 64;
  if (keyBits == 8) {
    if (inner.size() < 2) return leaf.cache;
    // Checked here because TurboQuantKVCache ends in fatalError for a head dimension that no group
    // size fits, whereas here the layer can simply stay uncompressed.
    auto resolved = resolvedKVQuantizationGroupSize(64, keyDim, valueDim);
    if (!resolved) return leaf.cache;
    groupSize = *resolved;
  }
  auto turbo = std::make_shared<TurboQuantKVCache>(std::max(keyBits, valueBits), keyBits, valueBits,
                                                   kTurboQuantConversionSeed, groupSize);
  const int offset = simple.offset();
  if (inner.size() >= 2 && offset >= 1) {
    // Buffers may hold spare slots behind the offset; copying those would count padding as tokens.
    auto prefix = [offset](const mx::array& a) {
      return mx::slice(a, {0, 0, 0, 0}, {a.shape(0), a.shape(1), offset, a.shape(3)});
    };
    turbo->update(prefix(inner[0]), prefix(inner[1]));
  }
  return turbo;
}

std::mutex& noticeLock() {
  static std::mutex m;
  return m;
}
bool noticeLogged = false;  // guarded by noticeLock()

}  // namespace

// The once-only flag is set only when a sliding-window layer is found, so a call without any does
// not use up the notice.
void logRotatingKVCacheSkipOnce(const std::vector<KVCacheLeaf>& leaves) {
  std::vector<std::string> paths;
  for (const auto& leaf : leaves)
    if (dynamic_cast<const RotatingKVCache*>(leaf.cache.get()))
      paths.push_back(joinedPath(leaf.path));
  if (paths.empty()) return;
  std::lock_guard lock(noticeLock());
  if (noticeLogged) return;
  noticeLogged = true;
  std::string joined;
  for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
  log::notice("[TurboQuant] KV compression was requested, but layer(s) at index " + joined +
              " use RotatingKVCache (sliding-window) and will stay fp16. TurboQuant only "
              "compresses non-rotating (global) KV cache layers.");
}

bool maybeTurboQuantizeKVCache(KVCacheVector& cache, int64_t keyBits, int64_t valueBits,
                               int64_t quantizedKVStart) {
  auto leaves = KVCacheTree::leaves(cache);
  logRotatingKVCacheSkipOnce(leaves);
  // Taken from the leaf list before any entry is replaced, so the choice reflects the original
  // layout.
  auto protectedPaths = KVCacheTree::turboQuantProtectedPaths(leaves, keyBits, valueBits);
  bool deferred = false;
  for (size_t i = 0; i < cache.size(); ++i) {
    const std::vector<int> path{static_cast<int>(i)};
    auto rule = [&](const KVCacheLeaf& leaf) {
      return convertLeaf(leaf, keyBits, valueBits, quantizedKVStart, protectedPaths, deferred);
    };
    if (auto list = std::dynamic_pointer_cast<CacheList>(cache[i]))
      list->rewriteLeaves(path, rule);
    else
      cache[i] = rule(KVCacheLeaf{path, cache[i]});
  }
  // True means no simple cache is still waiting to pass the start offset.
  return !deferred;
}

}  // namespace corlith
