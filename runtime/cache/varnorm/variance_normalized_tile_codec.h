// The numerical core of the variance-normalized cache: Hadamard rotation, Sinkhorn-style
// balancing of row and column spreads per tile, low-bit affine tiles, and attention computed
// on the quantized tiles without dequantizing them.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/cache/attention_mask_mode.h"

namespace corlith {

// One tile (4-D arrays) or a stacked record of n tiles (a tile axis at position 2).
struct VarianceNormalizedKVTile {
  mlx::core::array keyWeight;          // [B, H, Dk, T·kb/32] uint32
  mlx::core::array keyScales;          // [B, H, Dk, 1] float16, row scale folded in
  mlx::core::array keyBiases;          // [B, H, Dk, 1] float16
  mlx::core::array keyColumnScales;    // [B, H, 1, T] float16
  mlx::core::array valueWeight;        // [B, H, T, Dv·vb/32] uint32
  mlx::core::array valueScales;        // [B, H, T, Dv/g] float16
  mlx::core::array valueBiases;        // [B, H, T, Dv/g] float16
  mlx::core::array valueColumnScales;  // [B, H, 1, Dv] float16

  std::vector<mlx::core::array> arrays() const;
  static VarianceNormalizedKVTile fromArrays(const std::vector<mlx::core::array>& a, size_t at);
};

struct VarianceNormalizedCodec {
  int64_t tileSize;
  int64_t keyBits;
  int64_t valueBits;
  int64_t sinkhornIterations;
  std::optional<mlx::core::Dtype> keyDType;
  std::optional<mlx::core::Dtype> valueDType;

  // (normalised, column scales [..., 1, N], row scales [..., M, 1]), float32.
  std::tuple<mlx::core::array, mlx::core::array, mlx::core::array> varianceNormalize(
      const mlx::core::array& x) const;
  VarianceNormalizedKVTile compressedHeadBatch(const mlx::core::array& keys,
                                               const mlx::core::array& values) const;
  // Heads in groups of four, each evaluated before the next is built.
  VarianceNormalizedKVTile compressedBatch(const mlx::core::array& keys,
                                           const mlx::core::array& values) const;
  // (keys [B, H, T, Dk], values [B, H, T, Dv]) in rotated space, recorded element types.
  std::pair<mlx::core::array, mlx::core::array> reconstructedRotated(
      const VarianceNormalizedKVTile& tile) const;

  mlx::core::array quantizedTileScores(const mlx::core::array& q,
                                       const VarianceNormalizedKVTile& tile, float scale) const;
  mlx::core::array quantizedTileValues(const mlx::core::array& weights,
                                       const VarianceNormalizedKVTile& tile, int queryHeads) const;
  mlx::core::array stackedTileScores(const mlx::core::array& q,
                                     const VarianceNormalizedKVTile& records, int count,
                                     float scale) const;
  mlx::core::array stackedTileValues(const mlx::core::array& weights,
                                     const VarianceNormalizedKVTile& records, int count,
                                     int queryHeads) const;
};

// The orthonormal Hadamard transform on the last axis when it is a power of two; else x.
mlx::core::array varianceNormalizedRotation(const mlx::core::array& x);
mlx::core::array clippedStd(const mlx::core::array& x, int axis);
mlx::core::array varianceImbalance(const mlx::core::array& x);
std::vector<mlx::core::array> quantizeBalanced(const mlx::core::array& x, int groupSize, int bits);
// Throws KVCacheError when no group size of 32, 64 or 128 divides Dv.
int validatedValueGroupSize(int valueHeadDim);
void evaluate(const VarianceNormalizedKVTile& tile);

mlx::core::array applyAttentionMask(const mlx::core::array& scores, const AttentionMaskMode& mask);
mlx::core::array attentionScores(const mlx::core::array& queries, const mlx::core::array& keys,
                                 float scale);
mlx::core::array attentionValues(const mlx::core::array& weights, const mlx::core::array& values,
                                 int queryHeads);

}  // namespace corlith
