/*
 * Wraps a copy of the per-row positions as a batch rotary offset.
 */
#include "runtime/cache/batch_positioned_kv_cache.h"

#include <mlx/mlx.h>

namespace corlith {

RoPEOffset BatchPositionedKVCache::batchRoPEOffset() const {
  return RoPEOffset::batch(mlx::core::copy(batchOffsets()));
}

}  // namespace corlith
