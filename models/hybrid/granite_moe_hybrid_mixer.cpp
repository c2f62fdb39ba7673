/*
 * Maps the decoded configuration onto the shared mixer's shape and builds the mixer from it.
 * Required sizes are checked before they are read, while absent biases become false and absent
 * time-step limits a default pair.
 */
#include "models/hybrid/granite_moe_hybrid_mixer.h"

#include <algorithm>

#include "runtime/loading/model_factory_error.h"

namespace corlith {

std::pair<float, float> graniteMoeHybridTimeStepLimit(
    const std::optional<std::vector<float>>& limit) {
  if (!limit || limit->empty()) return {0.001f, 100.0f};
  // Values between the ends are ignored: [0.01, 5, 50] gives (0.01, 50).
  return {limit->front(), limit->back()};
}

Mamba2MixerShape graniteMoeHybridMambaShape(const GraniteMoeHybridConfiguration& c) {
  if (!c.mambaHeads || !c.mambaHeadDim || !c.mambaStateDim || !c.mambaConvKernel || !c.mambaGroups)
    throw ModelFactoryError::invalidConfiguration(
        "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration");
  // For normGroupSize, 128 heads of 64 in 4 groups give 8192 / 4 = 2048. The lower bound of 1 on
  // the divisor prevents a division by zero when the group count is 0.
  return {.hiddenSize = c.hiddenSize,
          .numHeads = *c.mambaHeads,
          .headDim = *c.mambaHeadDim,
          .nGroups = *c.mambaGroups,
          .ssmStateSize = *c.mambaStateDim,
          .convKernel = *c.mambaConvKernel,
          .useBias = c.mambaProjBias.value_or(false),
          .useConvBias = c.mambaConvBias.value_or(false),
          .eps = c.rmsNormEps,
          // The gated norm runs over each group's share of the inner width.
          .normGroupSize = *c.mambaHeads * *c.mambaHeadDim / std::max(1, *c.mambaGroups),
          .timeStepLimit = graniteMoeHybridTimeStepLimit(c.timeStepLimit),
          .convActivation = c.activation()};
}

std::shared_ptr<Mamba2Mixer> makeGraniteMoeHybridMamba2Mixer(
    const GraniteMoeHybridConfiguration& c) {
  return std::make_shared<Mamba2Mixer>(graniteMoeHybridMambaShape(c),
                                       "GraniteMoeHybridMamba2Mixer");
}

}  // namespace corlith
