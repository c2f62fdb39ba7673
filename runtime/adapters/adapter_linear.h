// What the four adapter layers share: the adapter factors, the dropout, the on/off flag and a
// freeze that never freezes the adapter's own parameters. An adapter layer derives from the
// layer kind it wraps (Linear or QuantizedLinear), so the model's forward code calls it as it
// called that layer, and it takes over that layer's base arrays (the same arrays, no copies).
//
// Parameters: the base's ("weight", "bias"; "scales", "biases" when quantized) and
// "lora_a" [inputDims, rank], "lora_b" [rank, outputDims]; the DoRA layers add "m".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/adapters/lora_layer.h"
#include "runtime/nn/dropout.h"
#include "runtime/nn/linear.h"

namespace corlith {

template <class Base>
class AdapterLinear : public Base, public LoRALayer {
 public:
  float scale;
  std::shared_ptr<nn::Dropout> dropout;  // "dropout"
  mlx::core::array loraA;                // "lora_a"
  mlx::core::array loraB;                // "lora_b"

  bool loraEnabled() const override { return enabled_; }
  void setLoRAEnabled(bool enabled) override { enabled_ = enabled; }
  // The adapter's parameters are taken out of the key list (all local parameters when none is
  // given) before the ordinary freeze runs.
  void freeze(bool recurse = true,
              const std::optional<std::vector<std::string>>& keys = {}) override;

 protected:
  // Shares `wrapped`'s base arrays, draws lora_a uniformly in ±1/sqrt(inputDims) from MLX's
  // current random state, zeroes lora_b, then freezes everything but `adapterKeys`.
  AdapterLinear(const Base& wrapped, int inputDims, int outputDims, int rank, float scale,
                float dropout, std::vector<std::string> adapterKeys);

  // Base call on x cast to the layer's compute type, plus the scaled low-rank term.
  mlx::core::array loraForward(const mlx::core::array& x) const;
  // Base product plus the low-rank term, rescaled per output feature to `magnitude`, then bias.
  mlx::core::array doraForward(const mlx::core::array& x, const mlx::core::array& magnitude) const;
  // A new plain layer of the base kind with the adapter folded in (DoRA: rows rescaled).
  nn::ModulePtr loraFused() const;
  nn::ModulePtr doraFused(const mlx::core::array& magnitude) const;
  // The base weight as floats (dequantized for quantized layers).
  mlx::core::array floatWeight() const;

 private:
  // The dropout child and the factor slots, then the freeze of everything else.
  void registerAdapter(float dropoutProbability);
  // W + (scale·loraBᵀ)·loraAᵀ with the factors cast to W's type.
  mlx::core::array foldedWeight() const;
  nn::ModulePtr withWeight(const mlx::core::array& w) const;

  bool enabled_ = true;
  std::vector<std::string> adapterKeys_;
};

template <>
AdapterLinear<nn::Linear>::AdapterLinear(const nn::Linear& wrapped, int inputDims, int outputDims,
                                         int rank, float scale, float dropout,
                                         std::vector<std::string> adapterKeys);
template <>
AdapterLinear<nn::QuantizedLinear>::AdapterLinear(const nn::QuantizedLinear& wrapped, int inputDims,
                                                  int outputDims, int rank, float scale,
                                                  float dropout,
                                                  std::vector<std::string> adapterKeys);

extern template class AdapterLinear<nn::Linear>;
extern template class AdapterLinear<nn::QuantizedLinear>;

// Row 2-norms of a weight [out, in] → [out].
mlx::core::array rowNorms(const mlx::core::array& w);

}  // namespace corlith
