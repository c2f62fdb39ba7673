// The TurboQuant attention cache: a raw phase like the simple cache while the prompt is
// prefilled, then, from the first compressed-attention call, every key and value stored as a
// few bits per coordinate plus one norm per vector.
//
// Key modes by keyBits: 0 keeps raw keys for life, 8 stores 8-bit affine keys, anything else
// stores TurboQuant codes (optionally with a per-coordinate calibration scale). Values always
// use the TurboQuant codec. Buffers grow in steps of 256 tokens.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cache/kv_cache.h"
#include "runtime/cache/turboquant/mse_codec.h"

namespace corlith {

class TurboQuantKVCache : public BaseKVCache {
 public:
  TurboQuantKVCache(int64_t bits, std::optional<int64_t> keyBits, std::optional<int64_t> valueBits,
                    uint64_t seed, int64_t keyGroupSize);

  // The shared codec for (dim, bits, seed), built on first request.
  static std::shared_ptr<const MSECodec> getOrCreateCodec(int64_t dim, int64_t bits, uint64_t seed);

  int64_t bits() const { return bits_; }
  int64_t keyBits() const { return keyBits_; }
  int64_t valueBits() const { return valueBits_; }
  uint64_t seed() const { return seed_; }
  bool affineKeyMode() const { return affineKeyMode_; }
  bool rawKeyMode() const { return rawKeyMode_; }
  int64_t keyGroupSize() const { return keyGroupSize_; }
  bool isCompressed() const { return isCompressed_; }
  int64_t rawAllocSteps() const { return rawAllocSteps_; }
  int64_t compressedAllocSteps() const { return compressedAllocSteps_; }
  const std::shared_ptr<const MSECodec>& keyCodec() const { return keyMSECodec_; }
  const std::shared_ptr<const MSECodec>& valueCodec() const { return valueMSECodec_; }
  const std::optional<mlx::core::array>& keyCalibScale() const { return keyCalibScale_; }
  // Allocated bytes of every array held (capacity, not offset).
  int64_t memoryBytes() const;

  // Raw-phase append; returns positions 0 ..< offset of the raw buffers.
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> innerState() const override;
  std::vector<mlx::core::array> state() const override;
  // Taken without checks (restoration validates saved input first); a count that does not
  // fit the key mode changes nothing.
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return true; }
  bool isTrimmableAfter(int) const override { return true; }
  int trim(int n) override;
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "TurboQuantKVCache"; }

  // Stores this step's keys and values compressed and attends over everything held.
  // queries [B, Hq, L, D], keys and values [B, Hkv, L, D]; result [B, Hq, L, D].
  mlx::core::array compressedAttention(const mlx::core::array& queries,
                                       const mlx::core::array& keys, const mlx::core::array& values,
                                       float scale, const AttentionMaskMode& mask);

  // The compressed phase (also used by tests).
  void compressRawCache();
  void encodeNewToken(const mlx::core::array& keys, const mlx::core::array& values);

 private:
  void ensureCodecs(int64_t headDim);
  void resolveAffineKeyGroupSize(int64_t headDim);
  void compressRawCacheInternal(const mlx::core::array& allKeys, const mlx::core::array& allValues,
                                int64_t headDim);
  std::pair<mlx::core::array, mlx::core::array> encodeKeys(const mlx::core::array& rows) const;
  std::vector<const std::optional<mlx::core::array>*> heldArrays() const;

  int64_t bits_;
  int64_t keyBits_;
  int64_t valueBits_;
  uint64_t seed_;
  bool affineKeyMode_;
  int64_t keyGroupSize_;
  std::optional<mlx::core::array> affKeyW_;
  std::optional<mlx::core::array> affKeyScales_;
  std::optional<mlx::core::array> affKeyBiases_;
  bool rawKeyMode_;
  std::shared_ptr<const MSECodec> keyMSECodec_;
  std::shared_ptr<const MSECodec> valueMSECodec_;
  std::optional<mlx::core::array> rawKeys_;
  std::optional<mlx::core::array> rawValues_;
  int64_t rawAllocSteps_ = 0;
  std::optional<mlx::core::array> keyPackedMSE_;
  std::optional<mlx::core::array> keyNorms_;
  std::optional<mlx::core::array> valPackedMSE_;
  std::optional<mlx::core::array> valNorms_;
  int64_t compressedAllocSteps_ = 0;
  std::optional<mlx::core::array> keyCalibScale_;
  bool isCompressed_ = false;
  static constexpr int64_t step_ = 256;
};

// The key calibration: per-coordinate spread of the rotated unit keys relative to the mean
// spread, clipped to [0.25, 4]; none below 32 vectors or when every coordinate is within 10%.
std::optional<mlx::core::array> computeKeyCalibrationScale(const mlx::core::array& allKeys,
                                                           const MSECodec& codec);

}  // namespace corlith
