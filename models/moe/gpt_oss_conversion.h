// The published GPT-OSS checkpoint layout: expert weights as MXFP4 ("<name>_blocks" of packed
// E2M1 codes, two a byte, low nibble first, and "<name>_scales" of biased power-of-two block
// exponents) and the expert gate and up projections fused into one row-interleaved
// "gate_up_proj" (row 2j gate row j, row 2j + 1 up row j; its bias likewise).
#pragma once

#include <mlx/array.h>

#include "runtime/nn/module.h"

namespace corlith::gptoss {

// blocks uint8 [P..., G, B], scales uint8 [P..., G] → bfloat16 [P..., G·B·2]: each value the
// E2M1 table at its code times 2^(scale − 127). Scales of another shape throw
// nn::ModuleError::mismatchedShape naming `scalesName`.
mlx::core::array convertMoePackedTensors(const mlx::core::array& blocks,
                                         const mlx::core::array& scales,
                                         const std::string& scalesName = "scales");

// A checkpoint with any "gate_proj.weight" name passes untouched. Otherwise packed pairs are
// unpacked (when some name holds "gate_up_proj_scales"), then every fused "gate_up_proj" and
// its bias split into contiguous "gate_proj" / "up_proj" weights and biases, and "down_proj"
// and its bias renamed to "down_proj.weight" / "down_proj.bias". A "_blocks" entry without its
// "_scales" throws nn::ModuleError::keyNotFound naming the scales; nothing is half converted.
nn::WeightMap convertPublishedCheckpoint(nn::WeightMap weights);

// Today's tools save the experts dequantized and as (in, out) matrices: "experts.gate_up_proj"
// [E, H, 2I] with gate and up interleaved along the last axis, "experts.down_proj" [E, I, H].
// Each such pair is turned into the published orientation ([E, 2I, H] interleaved along rows,
// [E, H, I]); a published pair passes unchanged. The orientation is told by both shapes
// together: where gate_up_proj fits either (I = H/2) down_proj decides. A pair neither
// orientation fits, or one without its down_proj, throws nn::ModuleError (mismatchedShape or
// keyNotFound) and never guesses.
nn::WeightMap orientSavedExperts(nn::WeightMap weights, int hiddenSize, int intermediateSize);

}  // namespace corlith::gptoss
