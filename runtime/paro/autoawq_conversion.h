// Tensor conversions of a rotation-quantized checkpoint's weight set, in place and lazy: the
// AutoAWQ 4-bit packing to MLX's affine layout, the split of the fused "in_proj_ba"
// projection, per-expert tensors stacked per block, and the shared expert rotations renamed to
// the rotated block's children.
#pragma once

#include <mlx/array.h>

#include "runtime/nn/module.h"

namespace corlith::paro {

namespace mx = mlx::core;
using nn::WeightMap;

// [R, C] AutoAWQ words → [R, 8·C] uint8 values in logical column order.
mx::array unpackAndReorder(const mx::array& packed);
// [R, C] 4-bit values (C a multiple of 8) → [R, C/8] uint32, lowest nibble first.
mx::array packMLX(const mx::array& values);
// The float type of converted scales and biases: the angles', else the channel scales',
// else float16.
mx::Dtype checkpointFloatDType(const WeightMap& weights);

// "<p>.qweight" [in, out/8], "<p>.qzeros", "<p>.scales" [in/gs, out] → "<p>.weight"
// [out, in/8] uint32, "<p>.scales" and "<p>.biases" [out, in/gs]; 1-D channel scales of
// converted layers become [1, in]. `groupSize` does not change the result. A "qweight" whose
// row count is not a multiple of 8 is refused with ParoQuantError::invalidTensorShape.
void convertAutoAWQ(WeightMap& weights, int groupSize);
// "<p>.in_proj_ba.{weight,scales,biases,bias}" → rows of the first half as in_proj_b, the rest
// as in_proj_a; left alone when in_proj_b already exists.
void splitFusedMambaProjections(WeightMap& weights);
// "<b>.experts.<e>.<proj>.<t>" for every expert 0…n-1 → "<b>.switch_mlp.<proj>.<t>" [n, ...].
void stackMoEExpertWeights(WeightMap& weights);
// "<b>.experts.gate_up_weight_theta" → "<b>.switch_mlp.gate_up_rot.theta" and alike.
void remapSharedMoERotations(WeightMap& weights);

}  // namespace corlith::paro
