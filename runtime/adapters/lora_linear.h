// LoRA adapter layers: y = base(x) + scale · (dropout(x) · lora_a) · lora_b. LoRALinear wraps a
// Linear, QLoRALinear a QuantizedLinear (which stays quantized, so the adapter comes off exactly).
#pragma once

#include "runtime/adapters/adapter_linear.h"

namespace corlith {

class LoRALinear : public AdapterLinear<nn::Linear> {
 public:
  // The two dimensions size the factors; the bias argument is ignored (the bias is always the
  // wrapped layer's). Rank, scale and dropout are not checked here.
  LoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale, float dropout,
             const nn::Linear& linear);
  LoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
             const nn::Linear& linear);

  mlx::core::array operator()(const mlx::core::array& x) const override;
  nn::ModulePtr fused() const override;
  std::string typeName() const override { return "LoRALinear"; }

  // A QLoRALinear for a QuantizedLinear, otherwise a LoRALinear sized by the layer; in the
  // wrapped layer's training mode. An adapter layer given here contributes its base arrays only.
  static nn::ModulePtr from(const nn::Linear& linear, int rank = 8, float scale = 20.0f,
                            float dropout = 0.0f);
};

class QLoRALinear : public AdapterLinear<nn::QuantizedLinear> {
 public:
  QLoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale, float dropout,
              const nn::QuantizedLinear& linear);
  QLoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
              const nn::QuantizedLinear& linear);

  mlx::core::array operator()(const mlx::core::array& x) const override;
  // A QuantizedLinear quantizing the folded weight with the same group size, bits and mode.
  nn::ModulePtr fused() const override;
  std::string typeName() const override { return "QLoRALinear"; }

  static nn::ModulePtr from(const nn::QuantizedLinear& linear, int rank = 8, float scale = 20.0f,
                            float dropout = 0.0f);
};

// (outputDims, inputDims) a quantized layer stands for: packed rows, packed columns × 32 / bits.
std::pair<int, int> logicalShape(const nn::QuantizedLinear& linear);

}  // namespace corlith
