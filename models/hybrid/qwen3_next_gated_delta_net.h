// Qwen3-Next's linear-attention token mixer: two interleaved input projections in front of the
// shared gated-delta half (gated_delta_mixer.h).
#pragma once

#include <mlx/array.h>

#include "models/hybrid/gated_delta_mixer.h"
#include "models/hybrid/qwen3_next_configuration.h"

namespace corlith {

// Keys "in_proj_qkvz" and "in_proj_ba" besides the mixer's. The checkpoint groups per key head
// its query, key, r = Hv / Hk value heads and r gate heads (in_proj_qkvz), and its r beta then
// r alpha values (in_proj_ba).
class Qwen3NextGatedDeltaNet : public GatedDeltaMixer {
 public:
  explicit Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& args);
  std::string typeName() const override { return "Qwen3NextGatedDeltaNet"; }

  struct Split {
    mlx::core::array q, k;  // [B, S, Hk, dk]
    mlx::core::array v, z;  // [B, S, Hv, dv]
    mlx::core::array b, a;  // [B, S, Hv]
  };
  // Splits in_proj_qkvz(x) and in_proj_ba(x).
  Split fixQueryKeyValueOrdering(const mlx::core::array& qkvz, const mlx::core::array& ba) const;

  GatedDeltaNetOutput forward(
      const mlx::core::array& x, const mlx::core::array& convState,
      const std::optional<mlx::core::array>& recState = std::nullopt,
      const std::optional<mlx::core::array>& mask = std::nullopt) const override;

  std::shared_ptr<nn::Linear> inProjQkvz, inProjBa;
};

}  // namespace corlith
