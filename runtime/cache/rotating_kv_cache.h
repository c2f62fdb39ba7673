// The bounded full-precision cache: at most `maxSize` tokens, the first `keep` tokens always
// kept, the oldest of the rest overwritten like a ring. Single-token decode steps write into the
// ring in place; multi-token steps restore temporal order and concatenate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/cache/kv_cache.h"

namespace corlith {

class QuantizedKVCache;

class RotatingKVCache : public BaseKVCache {
 public:
  // Who set the size: the model's own sliding window, or a requested KV-cache capacity.
  enum class CapacityOrigin { modelNative, requested };
  static const char* rawValue(CapacityOrigin origin);
  static std::optional<CapacityOrigin> capacityOriginFromRaw(const std::string& raw);

  RotatingKVCache(int maxSize, int keep, int step = 256);

  int keep() const { return keep_; }
  int maxCacheSize() const { return maxCacheSize_; }
  int step() const { return step_; }
  // The ring write index: the row the next single-token update writes.
  int idx() const { return idx_; }
  const std::optional<mlx::core::array>& keys() const { return keys_; }
  const std::optional<mlx::core::array>& values() const { return values_; }
  bool wrapped() const;
  CapacityOrigin capacityOrigin() const { return capacityOrigin_; }
  void setCapacityOrigin(CapacityOrigin origin) { capacityOrigin_ = origin; }
  int preservedPrefixTokens() const { return keep_; }

  std::optional<int> maxSize() const override { return maxCacheSize_; }
  std::vector<mlx::core::array> innerState() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  // Exactly two arrays; positions come from the meta-state.
  void setState(std::vector<mlx::core::array> state) override;
  // keep, maxCacheSize, step, offset, idx, origin, wrapped.
  std::vector<std::string> metaState() const override;
  // 5, 6 or 7 values (older layouts lack the origin and the wrapped flag).
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return offset_ < maxCacheSize_; }
  bool isTrimmableAfter(int n) const override { return offset_ + n < maxCacheSize_; }
  int trim(int n) override;
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "RotatingKVCache"; }

  // The keys and values in temporal order, reduced to the prefix plus the latest `tail` rows
  // (only the prefix for tail <= 0); nullopt when empty. The cache is not changed.
  std::optional<std::pair<mlx::core::array, mlx::core::array>> logicalView(int tail) const;

  // Always throws KVCacheError: the ring order needs its own quantized handling.
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;

  std::string debugDescription() const;

 private:
  mlx::core::array trimBuffer(int trimSize, const mlx::core::array& v,
                              const std::optional<mlx::core::array>& append = std::nullopt) const;
  mlx::core::array temporalOrder(const mlx::core::array& v) const;
  std::pair<mlx::core::array, mlx::core::array> updateConcat(const mlx::core::array& keys,
                                                             const mlx::core::array& values);
  std::pair<mlx::core::array, mlx::core::array> updateInPlace(const mlx::core::array& keys,
                                                              const mlx::core::array& values);
  int rows() const;

  int keep_;
  std::optional<mlx::core::array> keys_;
  std::optional<mlx::core::array> values_;
  int maxCacheSize_;
  int step_;
  int idx_ = 0;
  // Absent after restoring an older layout; then derived from idx and offset.
  std::optional<bool> wrappedFlag_ = false;
  CapacityOrigin capacityOrigin_ = CapacityOrigin::modelNative;
};

}  // namespace corlith
