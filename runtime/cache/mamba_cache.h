// The two-slot state-space cache (slot 0: convolution state, slot 1: recurrent state) with one
// speculative checkpoint, so the engine can take back the last positions of a speculative step
// in a layer that cannot be trimmed.
#pragma once

#include "runtime/cache/arrays_cache.h"

namespace corlith {

class MambaCache : public ArraysCache {
 public:
  explicit MambaCache(const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  // Remembers the states as they stood after the first `advancedBy` positions of the current
  // step; padding and lengths (read before the step advances) are moved by that amount.
  // Replaces an earlier checkpoint; the cache itself does not change.
  void saveSpeculativeCheckpoint(const mlx::core::array& convState,
                                 const mlx::core::array& recurrentState, int advancedBy);
  bool hasSpeculativeCheckpoint() const { return checkpoint_.has_value(); }
  // Puts the checkpoint back and drops it; false (nothing changes) without one.
  bool restoreSpeculativeCheckpoint();
  void discardSpeculativeCheckpoint() { checkpoint_.reset(); }

  // The copy holds no checkpoint.
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "MambaCache"; }

 private:
  struct SpeculativeCheckpoint {
    std::vector<std::optional<mlx::core::array>> state;
    int offset;
    std::optional<mlx::core::array> leftPadding;
    std::optional<mlx::core::array> lengths;
  };
  std::optional<SpeculativeCheckpoint> checkpoint_;
};

// The mask of a state-space layer for its input h [B, N, hidden]: the cache's makeMask(N), or
// nullopt without a cache.
std::optional<mlx::core::array> createSSMMask(const mlx::core::array& h, const MambaCache* cache);

}  // namespace corlith
