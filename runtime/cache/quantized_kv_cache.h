// The affine-quantized attention cache: keys and values stored packed, with one scale (and in
// the affine mode one bias) per group of head-dimension values. Attention runs directly on the
// packed data (attentionWithCacheUpdate routes it through quantized matmuls).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cache/kv_cache.h"
#include "runtime/nn/quantization_mode.h"

namespace corlith {

class KVCacheSimple;

// What quantize() returns for an array quantized along its last axis; the leading axes
// (token axis 2 included) are kept. `biases` is absent in every mode but affine.
struct QuantizedTriple {
  mlx::core::array wq;
  mlx::core::array scales;
  std::optional<mlx::core::array> biases;
};

// A cache the attention entry feeds unquantized tokens and attends over quantized. Implemented
// next to KVCache (cross-cast from a KVCache to find it).
class QuantizedKVCacheProtocol {
 public:
  virtual ~QuantizedKVCacheProtocol() = default;
  virtual int groupSize() const = 0;
  virtual int bits() const = 0;
  virtual QuantizationMode mode() const = 0;
  // Stores S new tokens and returns the quantized keys and values to attend over.
  virtual std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(
      const mlx::core::array& keys, const mlx::core::array& values) = 0;
  virtual std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const = 0;
};

class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
 public:
  QuantizedKVCache(int groupSize, int bits, QuantizationMode mode);

  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  QuantizationMode mode() const override { return mode_; }
  // Throws KVCacheError when no supported group size divides the head dimensions, or when
  // restored buffers lack the biases the mode needs.
  std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(
      const mlx::core::array& keys, const mlx::core::array& values) override;
  std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const override;

  std::vector<mlx::core::array> innerState() const override;
  // Not available on this kind: the process stops.
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  // Six arrays (with biases) or four (without); offset comes from the meta-state.
  void setState(std::vector<mlx::core::array> state) override;
  // step, offset, group size, bits.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return true; }
  int trim(int n) override;
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "QuantizedKVCache"; }

  // A full-precision cache with the same tokens; this cache is not changed.
  std::shared_ptr<KVCacheSimple> toUnquantized() const;

 private:
  QuantizedTriple initQuant(const mlx::core::Shape& shape, mlx::core::Dtype dtype) const;

  std::optional<QuantizedTriple> keys_;
  std::optional<QuantizedTriple> values_;
  int step_ = 256;
  int groupSize_;
  int bits_;
  QuantizationMode mode_;
};

}  // namespace corlith
