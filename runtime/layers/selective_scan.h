// The selective scan of Mamba-2 style layers (the Mamba2, NemotronH, FalconH1 and
// GraniteMoeHybrid mixers call `ssmUpdate` once per forward pass with their projected inputs and
// the recurrent state of their state-space cache, and store the state it returns). Per batch row,
// head k (reading group k / r, r = h / g heads per group) and position t, on the head's state
// S [p, n]:
//   τ_t = clip(softplus(dt_t + dtBias), low, high);  S ← exp(−exp(ALog) · τ_t) · S + τ_t · x_t ⊗
//   B_t y_t = S C_t + D · x_t
// A padded position (mask false) leaves S unchanged.
//
//   auto [y, state] = layers::ssmUpdate({.x = x, .ALog = aLog, .B = b, .C = c, .D = d,
//                                        .dt = dt, .dtBias = dtBias, .state = cache[1]});
//
// Prompts run through the chunked scan `ssmAttn` (decays and the attention-like matrices are
// [b, h, step, step] per chunk); a one-position step with a state runs the one-step kernel
// "ssm_kernel". The time steps and decays are float32; the scans build lazy graphs and check no
// shapes (the caller keeps to the shapes below, l ≥ 1, step ≥ 1, h a multiple of g).
#pragma once

#include <mlx/array.h>

#include <limits>
#include <optional>
#include <utility>

namespace corlith::layers {

struct SelectiveScanInputs {
  mlx::core::array x;                     // hiddenStates [b, l, h, p]
  mlx::core::array ALog;                  // [h]: A = −exp(ALog)
  mlx::core::array B;                     // [b, l, g, n]
  mlx::core::array C;                     // [b, l, g, n]
  mlx::core::array D;                     // [h]
  mlx::core::array dt;                    // [b, l, h], raw
  mlx::core::array dtBias;                // [h]
  std::optional<mlx::core::array> state;  // [b, h, p, n]; absent at the start of a sequence
  std::pair<float, float> timeStepLimit{0.0f, std::numeric_limits<float>::infinity()};
  // [b, l], true (or 1) on real positions.
  std::optional<mlx::core::array> mask;
  // [b] valid positions per row counted from the first position of x; only together with a
  // mask that marks every later position as padding.
  std::optional<mlx::core::array> lengths;
  int step = 256;  // chunk length of the chunked scan
};

struct SelectiveScanResult {
  mlx::core::array y;      // [b, l, h, p]
  mlx::core::array state;  // [b, h, p, n]: the incoming state's dtype, else x's
};

// float32(dt) + dtBias, softplus (as logaddexp(v, 0)), clipped to [low, high].
mlx::core::array computeDt(const mlx::core::array& dt, const mlx::core::array& dtBias,
                           std::pair<float, float> timeStepLimit);

// x [b, h, s] (per-position log-decays of one chunk) → [b, h, s, s]: entry (i, j) is the sum of
// x over positions j+1 … i for i > j, zero on and above the diagonal. With mask [b, s], masked
// positions add nothing and every entry whose i or j is masked is −∞.
mlx::core::array segsum(const mlx::core::array& x,
                        const std::optional<mlx::core::array>& mask = std::nullopt);

// The chunked scan, for any length. With lengths, each row's state is taken at its own last
// valid position; a row with no valid position left in a chunk keeps the state it had.
SelectiveScanResult ssmAttn(const SelectiveScanInputs& in);

// One position with a state: the one-step kernel (mask, lengths and step unused); otherwise
// ssmAttn.
SelectiveScanResult ssmUpdate(const SelectiveScanInputs& in);

// The one-step kernel "ssm_kernel": x [b, 1, h, p], dtc [b, 1, h] (computeDt's result),
// state [b, h, p, n]. out [b, 1, h, p] in x's dtype (D·x included), new state in the state's
// dtype. Any n (the GPU form wanted n a multiple of 32: each of its 32 lanes owns n / 32 state
// entries; this CPU form keeps that summation order and splits any remainder evenly).
SelectiveScanResult ssmKernelStep(const mlx::core::array& x, const mlx::core::array& ALog,
                                  const mlx::core::array& B, const mlx::core::array& C,
                                  const mlx::core::array& D, const mlx::core::array& dtc,
                                  const mlx::core::array& state);

}  // namespace corlith::layers
