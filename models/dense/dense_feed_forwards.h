// Feed-forwards of the dense families whose MLP is not the template's three-matrix SwiGLU: the
// SwiGLU with one fused gate-and-up matrix (Phi-3, GLM-4) and the two-matrix GELU MLP (Phi,
// StarCoder2).
#pragma once

#include <memory>
#include <string>

#include "models/dense_transformer.h"

namespace corlith {

// down(silu(gate) · up), with gate and up the two halves of one projection to 2 x hidden
// ("gate_up_proj"), gate rows first. No biases.
class FusedGatedMLP : public DenseFeedForward {
 public:
  FusedGatedMLP(int dimensions, int hiddenDimensions, const std::string& gateUpKey = "gate_up_proj",
                const std::string& downKey = "down_proj");
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "MLP"; }

  std::shared_ptr<nn::Linear> gateUp, down;
};

enum class GELUKind {
  exact,  // x · Φ(x) with the error function
  tanh,   // the tanh approximation
};

// The GELU a folder names by its transformers activation name under `key`: "gelu" is exact,
// "gelu_pytorch_tanh", "gelu_new" and "gelu_fast" the tanh approximation. Throws
// ModelFactoryError::invalidConfiguration naming the key and the value for any other name.
GELUKind geluKindNamed(const std::string& key, const std::string& name);

// out(gelu(in(x))), both projections biased.
class GELUMLP : public DenseFeedForward {
 public:
  GELUMLP(int dimensions, int hiddenDimensions, GELUKind kind, const std::string& inKey,
          const std::string& outKey, bool bias = true);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "MLP"; }

  std::shared_ptr<nn::Linear> in, out;
  GELUKind kind;
};

}  // namespace corlith
