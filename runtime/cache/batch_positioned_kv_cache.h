// A cache that keeps a position per batch row and reports them for rotary embeddings. Implemented
// next to KVCache; no cache kind of this folder adopts it.
#pragma once

#include <mlx/array.h>

#include "runtime/cache/rope_offset.h"

namespace corlith {

class BatchPositionedKVCache {
 public:
  virtual ~BatchPositionedKVCache() = default;
  // One integer position per batch row.
  virtual mlx::core::array batchOffsets() const = 0;
  // `batch` with those positions (a new array with the same values).
  virtual RoPEOffset batchRoPEOffset() const;
};

}  // namespace corlith
