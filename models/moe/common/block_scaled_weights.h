// Block-scaled ("FP8") checkpoints: every "<path>.weight" stored in 8-bit floats comes with
// "<path>.weight_scale_inv", one float per 128 x 128 block of the weight. Weight loading has
// already decoded the 8-bit codes (runtime/nn/float8.h); these helpers multiply each block by
// its scale, padding the edges, and drop the scales. Shared by the families whose checkpoints
// ship this way (DeepSeek-V3, MiniMax, MiMo-V2 ...): call dequantizeBlockScaledWeights first
// in `sanitize`, before expert stacking.
#pragma once

#include <mlx/array.h>

#include <string>

#include "runtime/nn/module.h"

namespace corlith::moe {

inline constexpr int kWeightScaleBlock = 128;

// weight [m, n] (decoded floats) and scaleInv [ceil(m/b), ceil(n/b)] → [m, n] in `dtype`:
// block (i, j) times scaleInv[i, j], computed in float32. The weight is padded with zeros to
// whole blocks internally. A scale of another shape, or a weight that is not two-dimensional
// floats, throws nn::ModuleError (mismatchedShape / mismatchedDtype) naming `name`.
mlx::core::array dequantizeBlockScaled(const mlx::core::array& weight,
                                       const mlx::core::array& scaleInv,
                                       const std::string& name = "weight",
                                       int blockSize = kWeightScaleBlock,
                                       mlx::core::Dtype dtype = mlx::core::float32);

// For every entry whose name contains "weight_scale_inv": the weight named by removing every
// "_scale_inv" is replaced by its dequantized form (float32, the compute type of loaded
// models). Every "weight_scale_inv" entry is then dropped, also one without its weight.
nn::WeightMap dequantizeBlockScaledWeights(nn::WeightMap weights);

}  // namespace corlith::moe
