// The everyday full-precision attention cache: keeps every token, in buffers that grow in steps
// of `step` (256) tokens.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/cache/kv_cache.h"

namespace corlith {

namespace nn {
class LayerProduct;
}

class QuantizedKVCache;
class VarianceNormalizedKVCache;

class KVCacheSimple : public BaseKVCache {
 public:
  KVCacheSimple() = default;

  // Buffers [B, H, capacity, D]; rows at or beyond offset() are filler.
  const std::optional<mlx::core::array>& keys() const { return keys_; }
  const std::optional<mlx::core::array>& values() const { return values_; }
  void setKeys(std::optional<mlx::core::array> keys) { keys_ = std::move(keys); }
  void setValues(std::optional<mlx::core::array> values) { values_ = std::move(values); }
  int step() const { return step_; }
  void setStep(int step) { step_ = step; }
  // Token rows the buffers can hold (0 without buffers).
  int capacity() const;

  std::vector<mlx::core::array> innerState() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  // update() and attention over every cached row as one kernel: the new rows go into the
  // buffers (in place when nothing else holds them) and the result is attentionWithCacheUpdate's.
  // nullopt when the kernel does not take the case: then nothing is stored (the buffers may have
  // grown) and the caller updates and attends as usual. `mergeHeads`: the result is
  // [B, L, Hq · Dv] in place of [B, Hq, L, Dv]; with `then` as well, that layer applied to
  // the merged heads in the same node.
  std::optional<mlx::core::array> appendAndAttend(
      const mlx::core::array& queries, const mlx::core::array& keys, const mlx::core::array& values,
      float scale, const AttentionMaskMode& mask, const std::optional<mlx::core::array>& sinks,
      bool mergeHeads = false, const nn::LayerProduct* then = nullptr);
  std::vector<mlx::core::array> state() const override;
  // Exactly two arrays (keys, values); offset becomes their token count.
  void setState(std::vector<mlx::core::array> state) override;
  bool isTrimmable() const override { return true; }
  bool isTrimmableAfter(int) const override { return true; }
  int trim(int n) override;
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "KVCacheSimple"; }

  // A quantized cache holding this cache's tokens (affine mode); this cache is not changed.
  // Throws KVCacheError when no supported group size divides the head dimensions.
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;
  // A variance-normalized cache holding this cache's tokens; this cache is not changed.
  std::shared_ptr<VarianceNormalizedKVCache> toVarianceNormalized(int tileSize, int keyBits,
                                                                  int valueBits,
                                                                  int sinkhornIterations) const;

  std::string debugDescription() const;

 protected:
  // Grows the buffers (in whole steps) so `used` rows plus the incoming ones fit.
  void reserveRows(int used, const mlx::core::array& keys, const mlx::core::array& values);

  std::optional<mlx::core::array> keys_;
  std::optional<mlx::core::array> values_;
  int step_ = 256;
};

// The supported group size (32, 64 or 128) dividing both head dimensions that is nearest the
// requested one (the smaller on a tie); nullopt when none divides both.
std::optional<int> resolvedKVQuantizationGroupSize(int requested, int keyHeadDim, int valueHeadDim);

// The message of that refusal, shared by the conversion and the quantized cache.
std::string unsupportedKVQuantizationGroupSizeMessage(int requested, int keyHeadDim,
                                                      int valueHeadDim);

// "[1, 8, 512, 128]", or "-" for an absent array.
std::string describeShape(const std::optional<mlx::core::array>& a);

}  // namespace corlith
