// The Mamba-2 mixer of the Granite MoE hybrid's "mamba" layers: the shared Mamba2Mixer with its
// gated RMS norm over each of the "mamba_n_groups" shares of the inner width, biases
// from "mamba_proj_bias" and "mamba_conv_bias" (absent: none) and Granite's time-step limits.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "models/hybrid/granite_moe_hybrid_configuration.h"
#include "models/hybrid/mamba2_mixer.h"

namespace corlith {

// "time_step_limit": absent or [] → (0.001, 100.0), [x] → (x, x), else (first, last).
std::pair<float, float> graniteMoeHybridTimeStepLimit(
    const std::optional<std::vector<float>>& limit);

// The mixer's sizes; throws ModelFactoryError::invalidConfiguration "GraniteMoeHybridMamba2Mixer
// requires Mamba parameters in the configuration" when a "mamba_" size is absent.
Mamba2MixerShape graniteMoeHybridMambaShape(const GraniteMoeHybridConfiguration& c);

std::shared_ptr<Mamba2Mixer> makeGraniteMoeHybridMamba2Mixer(
    const GraniteMoeHybridConfiguration& c);

}  // namespace corlith
