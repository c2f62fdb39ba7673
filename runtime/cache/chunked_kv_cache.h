// A simple cache that can drop its oldest tokens down to `chunkSize` while `offset` keeps
// counting absolute positions; buffer row i holds position startPosition + i.
#pragma once

#include <optional>

#include "runtime/cache/kv_cache_simple.h"

namespace corlith {

class ChunkedKVCache : public KVCacheSimple {
 public:
  explicit ChunkedKVCache(std::optional<int> chunkSize);

  std::optional<int> chunkSize() const { return chunkSize_; }
  int startPosition() const { return startPosition_; }

  // Drops the oldest valid tokens so that at most chunkSize remain.
  void maybeTrimFront();

  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  int trim(int n) override;
  // The valid buffer rows (offset - startPosition of them), so a front trim is accounted for.
  std::vector<mlx::core::array> state() const override;
  // Masks cover the keys the update returns: buffer positions, not absolute ones.
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  // The chunk size ("None" when absent) and the start position.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "ChunkedKVCache"; }

 private:
  std::optional<int> chunkSize_;
  int startPosition_ = 0;
};

}  // namespace corlith
