// A tiled low-bit attention cache: new tokens wait raw (rotated) in a tail; every full tile
// is balanced and quantized, and tiles live in slabs of 4·8^k tiles that merge eight at a
// time, so one attention call issues O(log n) batched products. It attends itself.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/varnorm/variance_normalized_tile_codec.h"

namespace corlith {

class KVCacheSimple;

struct VarianceNormalizedKVSlab {
  VarianceNormalizedKVTile records;  // tile axis at position 2
  int count;
};

class VarianceNormalizedKVCache : public BaseKVCache, public KVCacheAttentionProtocol {
 public:
  // tileSize 32, 64 or 128; widths 2, 3, 4, 5, 6 or 8; at least one balancing pass.
  VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits, int sinkhornIterations);

  int tileSize() const { return static_cast<int>(codec_.tileSize); }
  int keyBits() const { return static_cast<int>(codec_.keyBits); }
  int valueBits() const { return static_cast<int>(codec_.valueBits); }
  int sinkhornIterations() const { return static_cast<int>(codec_.sinkhornIterations); }
  const std::vector<VarianceNormalizedKVSlab>& tileSlabs() const { return slabs_; }
  const std::vector<VarianceNormalizedKVTile>& pendingTiles() const { return pending_; }
  int tileCount() const;
  int tailLength() const { return tailKeys_ ? tailKeys_->shape(2) : 0; }

  std::vector<mlx::core::array> innerState() const override { return state(); }
  // Appends, then returns every key and value reconstructed and rotated back.
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  mlx::core::array updateAndAttend(const mlx::core::array& queries, const mlx::core::array& keys,
                                   const mlx::core::array& values, float scale,
                                   const AttentionMaskMode& mask) override;
  std::vector<mlx::core::array> state() const override;
  // metaState first: this takes the tile count and the tail from it.
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return true; }
  bool isTrimmableAfter(int n) const override;
  int trim(int n) override;
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "VarianceNormalizedKVCache"; }
  std::string debugDescription() const;

  // Attention over everything held, in the queries' element type.
  mlx::core::array quantizedRotatedAttention(const mlx::core::array& queries, float scale,
                                             const AttentionMaskMode& mask) const;

  void append(const mlx::core::array& keys, const mlx::core::array& values);

 private:
  void absorbTail();
  void appendCompressedBatch(const VarianceNormalizedKVTile& batch, int count);
  void appendSlab(VarianceNormalizedKVTile records, int count);
  std::vector<VarianceNormalizedKVTile> allTiles() const;
  void installTiles(const std::vector<VarianceNormalizedKVTile>& tiles);

  VarianceNormalizedCodec codec_;  // also holds the recorded element types
  std::vector<VarianceNormalizedKVSlab> slabs_;
  std::vector<VarianceNormalizedKVTile> pending_;
  std::optional<mlx::core::array> tailKeys_;
  std::optional<mlx::core::array> tailValues_;
  std::optional<int64_t> restoredTileCount_;
  std::optional<int64_t> restoredTailLength_;
};

// A variance-normalized cache holding the simple cache's tokens.
std::shared_ptr<VarianceNormalizedKVCache> toVarianceNormalized(const KVCacheSimple& simple,
                                                                int tileSize, int keyBits,
                                                                int valueBits,
                                                                int sinkhornIterations);

// "none" gives nullopt, as does any name that is not an element type.
std::optional<mlx::core::Dtype> varianceNormalizedDType(const std::string& name);
std::string varianceNormalizedDTypeName(const std::optional<mlx::core::Dtype>& dtype);

}  // namespace corlith
