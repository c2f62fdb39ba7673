// The per-layer cache interface and the root of the cache class family.
//
// Tensor layout of attention caches: keys [B, H, S, Dk], values [B, H, S, Dv]; axis 2 is the
// token axis and every count (offset, sizes, trims, windows) is in tokens.
//
// Caches are shared reference objects (a model layer, a cache list and the generation engine
// hold the same object); `copy()` is the only way to an independent cache. A cache is used by
// one generation task at a time and takes no lock.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cache/attention_mask_mode.h"
#include "runtime/cache/rope_offset.h"

namespace corlith {

class KVCache {
 public:
  virtual ~KVCache() = default;

  // Every array the cache holds, so that evaluating them evaluates all pending writes.
  virtual std::vector<mlx::core::array> innerState() const = 0;
  // Token positions processed so far: the position of the next token. Keeps counting when a
  // bounded cache evicts old tokens.
  virtual int offset() const = 0;
  virtual RoPEOffset ropeOffset() const { return RoPEOffset::scalar(offset()); }
  // Capacity of a bounded cache; nullopt when unbounded.
  virtual std::optional<int> maxSize() const = 0;
  // Appends S tokens and returns the keys and values the layer attends over (new ones included).
  virtual std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                               const mlx::core::array& values) = 0;
  // What a prompt-cache file stores to rebuild the cache: arrays and texts.
  virtual std::vector<mlx::core::array> state() const = 0;
  virtual void setState(std::vector<mlx::core::array> state) = 0;
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(const std::vector<std::string>& metaState) = 0;
  virtual bool isTrimmable() const = 0;
  // Whether the cache is still trimmable once n more tokens have been added.
  virtual bool isTrimmableAfter(int /*n*/) const { return isTrimmable(); }
  // Removes up to n of the most recent tokens; returns how many were removed.
  virtual int trim(int n) = 0;
  // The mask for a forward call of n new queries, from the cache as it is before that call's
  // update. `windowSize` is the layer's sliding window, if any.
  virtual AttentionMaskMode makeMask(int n, std::optional<int> windowSize,
                                     bool returnArray) const = 0;
  virtual std::shared_ptr<KVCache> copy() const = 0;
  // Per-row token counts of the next prefill (nullopt: every row has the full length).
  virtual void prepare(const std::optional<std::vector<int>>& /*lengths*/) {}
  virtual void prepareArray(const std::optional<mlx::core::array>& /*lengths*/) {}
  virtual void finalize() {}

  // The dynamic type's name ("KVCacheSimple", "RotatingKVCache", ...), for descriptions and
  // logs. The name a prompt-cache file stores is decided by its own table, not by this.
  virtual std::string typeName() const = 0;
};

// Default behaviour of every requirement; the class-based cache kinds derive from it.
class BaseKVCache : public KVCache {
 public:
  BaseKVCache() = default;

  int offset() const override { return offset_; }
  void setOffset(int offset) { offset_ = offset; }
  std::optional<int> maxSize() const override { return std::nullopt; }
  RoPEOffset ropeOffset() const override { return RoPEOffset::scalar(offset_); }
  std::vector<mlx::core::array> innerState() const override { return {}; }
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override { return {}; }
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override { return {""}; }
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return false; }
  bool isTrimmableAfter(int /*n*/) const override { return isTrimmable(); }
  int trim(int /*n*/) override { return 0; }
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<int>>& /*lengths*/) override {}
  void prepareArray(const std::optional<mlx::core::array>& /*lengths*/) override {}
  void finalize() override {}
  // The base mask rule at the stored offset.
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  std::string typeName() const override { return "BaseKVCache"; }

 protected:
  int offset_ = 0;
};

// Runs `body` between `prepare(lengths)` and `finalize()` on every cache; finalizes also when
// the body throws. With no lengths or no caches it only runs the body.
template <typename Body>
auto withPreparedCache(const std::vector<std::shared_ptr<KVCache>>& caches,
                       const std::optional<std::vector<int>>& lengths, Body&& body)
    -> decltype(body()) {
  if (!lengths || caches.empty()) return body();
  for (const auto& cache : caches) cache->prepare(lengths);
  struct Finalizer {
    const std::vector<std::shared_ptr<KVCache>>& caches;
    ~Finalizer() {
      for (const auto& cache : caches) cache->finalize();
    }
  } finalizer{caches};
  return body();
}

// True when every cache can trim (true for no caches).
bool canTrimPromptCache(const std::vector<std::shared_ptr<KVCache>>& caches);

}  // namespace corlith
