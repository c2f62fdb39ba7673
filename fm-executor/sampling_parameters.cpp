/*
 * Turns a request's sampling mode, temperature and seed into generation parameters.
 * samplingConfiguration maps the framework's mode to ours; makeParameters then clamps the
 * temperature, has resolveSamplingParameters combine it with the mode, and applies the result. A
 * sampling override left empty on the way keeps the default.
 */
#include "fm-executor/sampling_parameters.h"

#include <cmath>

namespace corlith {

void ResolvedSamplingParameters::apply(GenerateParameters& parameters) const {
  if (temperature) parameters.temperature = *temperature;
  if (topP) parameters.topP = *topP;
  if (topK) parameters.topK = *topK;
}

ResolvedSamplingParameters resolveSamplingParameters(const std::optional<MLXSamplingMode>& mode,
                                                     std::optional<float> clampedTemperature) {
  // Either sign of zero reads as exactly 0.
  if (clampedTemperature && *clampedTemperature == 0.0f) clampedTemperature = 0.0f;
  ResolvedSamplingParameters out;
  if (!mode) {
    out.temperature = clampedTemperature;
    return out;
  }
  switch (mode->kind) {
    case MLXSamplingMode::Kind::greedy:
      // Greedy ignores the requested temperature.
      out.temperature = 0.0f;
      break;
    case MLXSamplingMode::Kind::nucleus:
      // At 0 or below there is no probability mass to draw from, so this becomes greedy, with no
      // top-p override.
      if (mode->p <= 0.0) {
        out.temperature = 0.0f;
      } else {
        out.temperature = clampedTemperature;
        out.topP = static_cast<float>(mode->p);
      }
      break;
    case MLXSamplingMode::Kind::topK:
      out.temperature = clampedTemperature;
      // A count below 1 sets no override, so only the temperature applies.
      if (mode->k >= 1) out.topK = mode->k;
      break;
  }
  return out;
}

std::optional<MLXSamplingConfiguration> samplingConfiguration(
    const std::optional<fm::custom::GenerationOptions::SamplingMode>& mode) {
  using Kind = fm::custom::GenerationOptions::SamplingMode::Kind;
  if (!mode) return std::nullopt;
  switch (mode->kind) {
    case Kind::greedy:
      return MLXSamplingConfiguration{MLXSamplingMode::greedy(), std::nullopt};
    case Kind::randomTopK:
      return MLXSamplingConfiguration{MLXSamplingMode::topK(mode->topK), mode->seed};
    case Kind::randomProbabilityThreshold:
      return MLXSamplingConfiguration{MLXSamplingMode::nucleus(mode->probabilityThreshold),
                                      mode->seed};
    case Kind::other:
      break;
  }
  return std::nullopt;
}

GenerateParameters makeParameters(int64_t maxTokens, std::optional<double> requestedTemperature,
                                  const std::optional<MLXSamplingConfiguration>& configuration) {
  GenerateParameters parameters;
  parameters.maxTokens = maxTokens;
  parameters.kvGroupSize = 64;
  parameters.quantizedKVStart = 0;
  std::optional<float> clamped;
  if (requestedTemperature) {
    // NaN needs its own test, because std::max(NaN, 0.0) returns its first argument and would let
    // it through. A request of -0.5 becomes 0.
    double t = std::isnan(*requestedTemperature) ? 0.0 : std::max(*requestedTemperature, 0.0);
    clamped = static_cast<float>(t);
  }
  std::optional<MLXSamplingMode> mode;
  if (configuration) mode = configuration->mode;
  resolveSamplingParameters(mode, clamped).apply(parameters);
  // A configuration without a seed assigns the empty value too.
  if (configuration) parameters.seed = configuration->seed;
  return parameters;
}

}  // namespace corlith
