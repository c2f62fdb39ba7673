// Unsorting, weighting and summing expert outputs in one pass, for the bfloat16 eight-experts-a-
// token quantized shape (see SwitchGLU::callAndWeightedReduce).
#pragma once

#include <mlx/array.h>
#include <mlx/utils.h>  // StreamOrDevice

namespace corlith::layers {

// sortedOutputs [N·8, F] bfloat16 (F a multiple of 64) in sorted assignment order,
// inverseOrder [N·8] uint32, weights [N, 8] bfloat16 with N·8 >= 64 → [N, F] bfloat16:
// out[n] = Σ_slot bf16(sorted[inverse[n·8 + slot]] · w[n, slot]), each product rounded and
// each addition done in bfloat16 in slot order, as the unfused multiply-then-sum rounds.
// Other inputs are a precondition failure.
mlx::core::array weightedExpertUnsort(const mlx::core::array& sortedOutputs,
                                      const mlx::core::array& inverseOrder,
                                      const mlx::core::array& weights,
                                      mlx::core::StreamOrDevice s = {});

}  // namespace corlith::layers
