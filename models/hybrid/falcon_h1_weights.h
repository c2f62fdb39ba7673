// Loading Falcon-H1 checkpoints: the published checkpoints carry muP multipliers in config.json,
// folded here into the weights once (conv weights moved to [C, K, 1] in the same pass). A folder
// written by our own conversion is already folded and says so in its safetensors metadata.
#pragma once

#include <mlx/array.h>

#include "models/hybrid/falcon_h1_configuration.h"
#include "runtime/loading/language_model.h"

namespace corlith {

inline constexpr const char* kFalconH1ScalingKey = "tesserix.falcon_h1.scaling";
inline constexpr const char* kFalconH1ScalingValue = "attention_qkv_runtime_key_v1";

// The factors of in_proj's output rows, float32: I × m0 (gate), I × m1 (conv x), G·N × m2 (B),
// G·N × m3 (C), H × m4 (dt); segments stop at the shorter of the two lists.
mlx::core::array computeMupVector(const FalconH1Configuration& c);

// The tie filter; then, unless the marker is present, falconH1FoldWeights.
WeightMap falconH1SanitizeWithMetadata(WeightMap weights, const StringMap& metadata,
                                       const FalconH1Configuration& c);
// The tie filter, then (unless layer 0's conv weight is already [C, K, 1]) every multiplier
// folded and every conv weight transposed. Layer 0's conv weight is required (ModuleError
// keyNotFound naming it). With K = 1 the two layouts look alike; the published one is assumed.
// The o_proj, out_proj, gate_proj, down_proj and in_proj multipliers scale those layers' whole
// output, so their biases are scaled too. A quantized weight (a ".scales" sibling) has its
// scales and biases scaled instead.
WeightMap falconH1FoldWeights(WeightMap weights, const FalconH1Configuration& c);

}  // namespace corlith
