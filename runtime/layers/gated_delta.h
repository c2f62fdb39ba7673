// The gated delta rule: the recurrent state of linear-attention layers. Per batch row, value
// head h (reading key head h / (Hv / Hk)) and step t, on the head's state S [Dv, Dk]:
//   S ← g_t · S;  kv = S k_t;  δ = (v_t − kv) · β_t;  S ← S + δ ⊗ k_t;  y_t = S q_t.
// Masked steps (mask false) leave S unchanged and give y_t = 0.
#pragma once

#include <mlx/array.h>

#include <optional>
#include <utility>

namespace corlith::layers {

struct GatedDeltaResult {
  mlx::core::array y;      // [B, T, Hv, Dv] in q's dtype
  mlx::core::array state;  // [B, Hv, Dv, Dk] float32
};

// q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; a, b [B, T, Hv] (raw gate projections); aLog, dtBias
// [Hv]; state [B, Hv, Dv, Dk] (zeros when absent; converted to float32); mask [B, T], true on
// real steps. beta = sigmoid(b), g = exp(−exp(aLog) · softplus(a + dtBias)). With useKernel
// and a key width the step kernel takes (supportsGatedDeltaKernel), all T steps run in one
// kernel; otherwise gatedDeltaOps.
GatedDeltaResult gatedDeltaUpdate(const mlx::core::array& q, const mlx::core::array& k,
                                  const mlx::core::array& v, const mlx::core::array& a,
                                  const mlx::core::array& b, const mlx::core::array& aLog,
                                  const mlx::core::array& dtBias,
                                  const std::optional<mlx::core::array>& state = std::nullopt,
                                  const std::optional<mlx::core::array>& mask = std::nullopt,
                                  bool useKernel = true);

// The array path on derived g ([B, T, Hv], or [B, T, Hv, Dk] per key) and beta [B, T, Hv], in
// chunks of 16 steps whose gradient is recomputed in the backward pass. mask may be [B, T],
// [B, T, Hv] or [B, T, Hv, Dv].
GatedDeltaResult gatedDeltaOps(const mlx::core::array& q, const mlx::core::array& k,
                               const mlx::core::array& v, const mlx::core::array& g,
                               const mlx::core::array& beta,
                               const std::optional<mlx::core::array>& state = std::nullopt,
                               const std::optional<mlx::core::array>& mask = std::nullopt);

// The decay, exp(−exp(float32(aLog)) · softplus(a + dtBias)); one compiled graph.
mlx::core::array computeGatedDeltaG(const mlx::core::array& aLog, const mlx::core::array& a,
                                    const mlx::core::array& dtBias);

// The step kernel splits each state row into 32 lanes.
bool supportsGatedDeltaKernel(int keyWidth);

// The step kernel itself ("gated_delta_step", or "gated_delta_step_mask" with a [B, T] mask):
// g [B, T, Hv] and beta [B, T, Hv] float32, state [B, Hv, Dv, Dk] float32, Dk a multiple of 32.
// The kv dot product is Kahan-compensated per lane. A precondition failure otherwise.
GatedDeltaResult gatedDeltaKernel(const mlx::core::array& q, const mlx::core::array& k,
                                  const mlx::core::array& v, const mlx::core::array& g,
                                  const mlx::core::array& beta, const mlx::core::array& state,
                                  const std::optional<mlx::core::array>& mask = std::nullopt);

}  // namespace corlith::layers
