// DoRA adapter layers: the LoRA-adapted projection with each output feature rescaled so that
// the adapted weight's row norm equals a trainable magnitude "m" [outputDims] (initialised to
// the base weight's row norms, so a fresh layer computes the base projection). The bias is
// added after the rescaling.
#pragma once

#include "runtime/adapters/adapter_linear.h"

namespace corlith {

class DoRALinear : public AdapterLinear<nn::Linear> {
 public:
  DoRALinear(const nn::Linear& linear, int rank, float scale, float dropout);
  DoRALinear(const nn::Linear& linear, int rank, float scale);

  mlx::core::array operator()(const mlx::core::array& x) const override;
  nn::ModulePtr fused() const override;
  std::string typeName() const override { return "DoRALinear"; }

  // A QDoRALinear for a QuantizedLinear, otherwise a DoRALinear; in the wrapped layer's
  // training mode.
  static nn::ModulePtr from(const nn::Linear& linear, int rank = 8, float scale = 20.0f,
                            float dropout = 0.0f);

  mlx::core::array magnitude;  // "m"
};

class QDoRALinear : public AdapterLinear<nn::QuantizedLinear> {
 public:
  QDoRALinear(const nn::QuantizedLinear& linear, int rank, float scale, float dropout);
  QDoRALinear(const nn::QuantizedLinear& linear, int rank, float scale);

  // Dequantizes the weight at every call to take the adapted row norms.
  mlx::core::array operator()(const mlx::core::array& x) const override;
  nn::ModulePtr fused() const override;
  std::string typeName() const override { return "QDoRALinear"; }

  mlx::core::array magnitude;  // "m"
};

}  // namespace corlith
