// Jamba's Mamba-1 mixer: in_proj → xs | z, a depthwise causal convolution over xs (the last
// K − 1 inputs kept in slot 0 of a MambaCache), a selective scan whose time steps and B/C
// come from x_proj through three RMS norms (the state [B, I, N] in slot 1), gated by silu(z).
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>

#include "models/hybrid/jamba_configuration.h"
#include "runtime/nn/conv1d.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class MambaCache;

class JambaMambaMixer : public nn::Module {
 public:
  explicit JambaMambaMixer(const JambaConfiguration& args);
  std::string typeName() const override { return "JambaMambaMixer"; }

  // x [B, L, H] → [B, L, H]; reads and writes both cache slots, then advances it by L.
  mlx::core::array operator()(const mlx::core::array& x, MambaCache* cache) const;

  struct ScanResult {
    mlx::core::array y;      // [B, L, I]
    mlx::core::array state;  // [B, I, N]
  };
  // The selective scan over u [B, L, I], one position after another, from `state` (zeros when
  // absent).
  ScanResult ssmStep(const mlx::core::array& u, const std::optional<mlx::core::array>& state) const;

  int intermediateSize, ssmStateSize, convKernelSize, timeStepRank;
  nn::ActivationKind convActivation;  // the gate keeps silu
  std::shared_ptr<nn::Linear> inProj, xProj, dtProj, outProj;
  std::shared_ptr<nn::Conv1d> conv1d;
  std::shared_ptr<nn::RMSNorm> dtLayernorm, bLayernorm, cLayernorm;
  mlx::core::array aLog;  // [I, N]
  mlx::core::array d;     // [I]
};

}  // namespace corlith
