/*
 * Holds one speculative checkpoint beside the live slots and swaps it in on request, then drops
 * it. Save before the step advances the cache, because padding and lengths are read from the live
 * fields.
 */
#include "runtime/cache/mamba_cache.h"

#include <mlx/mlx.h>

namespace corlith {

namespace mx = mlx::core;

MambaCache::MambaCache(const std::optional<std::vector<int>>& leftPadding)
    : ArraysCache(2, leftPadding) {}

void MambaCache::saveSpeculativeCheckpoint(const mx::array& convState,
                                           const mx::array& recurrentState, int advancedBy) {
  SpeculativeCheckpoint checkpoint{
      {convState, recurrentState}, offset_, std::nullopt, std::nullopt};
  // A left padding of 5 with advancedBy 3 is stored as 2.
  if (leftPadding_) checkpoint.leftPadding = *leftPadding_ - advancedBy;
  if (lengths_) checkpoint.lengths = *lengths_ - advancedBy;
  checkpoint_ = std::move(checkpoint);
}

bool MambaCache::restoreSpeculativeCheckpoint() {
  if (!checkpoint_) return false;
  cache_ = std::move(checkpoint_->state);
  offset_ = checkpoint_->offset;
  leftPadding_ = std::move(checkpoint_->leftPadding);
  lengths_ = std::move(checkpoint_->lengths);
  // Moving the fields out leaves checkpoint_ engaged, so hasSpeculativeCheckpoint() would stay
  // true without this reset.
  checkpoint_.reset();
  return true;
}

std::shared_ptr<KVCache> MambaCache::copy() const {
  auto out = std::make_shared<MambaCache>();
  copyContents(*out);
  return out;
}

std::optional<mx::array> createSSMMask(const mx::array& h, const MambaCache* cache) {
  if (!cache) return std::nullopt;
  return cache->makeMask(h.shape(1));
}

}  // namespace corlith
