// A hybrid family's "hidden_act" where its gated blocks take it: act(gate) · up, with silu on
// the compiled product the families otherwise run.
#pragma once

#include <memory>

#include <mlx/ops.h>

#include "runtime/layers/switch_glu.h"
#include "runtime/nn/activation_kind.h"
#include "runtime/nn/activations.h"

namespace corlith {

inline mlx::core::array gatedProduct(nn::ActivationKind kind, const mlx::core::array& gate,
                                     const mlx::core::array& up) {
  if (kind == nn::ActivationKind::silu) return layers::compiledSiluProduct(gate, up);
  return mlx::core::multiply(nn::activate(kind, gate), up);
}

// Keys as SwitchGLU's.
inline std::shared_ptr<layers::SwitchGLU> gatedExperts(int inputDims, int hiddenDims, int experts,
                                                       nn::ActivationKind kind, bool bias = false) {
  if (kind == nn::ActivationKind::silu)
    return std::make_shared<layers::SwitchGLU>(inputDims, hiddenDims, experts, bias);
  return std::make_shared<layers::SwitchGLU>(
      inputDims, hiddenDims, experts,
      [kind](const mlx::core::array& x) { return nn::activate(kind, x); }, bias);
}

}  // namespace corlith
