// The executor's sampling settings: the framework's sampling mode turned into ours, resolved
// with the requested temperature into overrides of the generation parameters.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/fm/custom_model/generation_options.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith {

struct MLXSamplingMode {
  enum class Kind { topK, nucleus, greedy };
  Kind kind = Kind::greedy;
  int64_t k = 0;   // topK
  double p = 0.0;  // nucleus

  static MLXSamplingMode topK(int64_t k) { return {Kind::topK, k, 0.0}; }
  static MLXSamplingMode nucleus(double p) { return {Kind::nucleus, 0, p}; }
  static MLXSamplingMode greedy() { return {Kind::greedy, 0, 0.0}; }
  bool operator==(const MLXSamplingMode& o) const {
    return kind == o.kind && (kind != Kind::topK || k == o.k) &&
           (kind != Kind::nucleus || p == o.p);
  }
};

struct MLXSamplingConfiguration {
  MLXSamplingMode mode;
  std::optional<uint64_t> seed;
  bool operator==(const MLXSamplingConfiguration&) const = default;
};

struct ResolvedSamplingParameters {
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<int64_t> topK;
  bool operator==(const ResolvedSamplingParameters&) const = default;

  // Overwrites each field that is present.
  void apply(GenerateParameters& parameters) const;
};

// `clampedTemperature` is already at zero or above.
ResolvedSamplingParameters resolveSamplingParameters(const std::optional<MLXSamplingMode>& mode,
                                                     std::optional<float> clampedTemperature);

// greedy, top-k and nucleus; none for no mode or another kind.
std::optional<MLXSamplingConfiguration> samplingConfiguration(
    const std::optional<fm::custom::GenerationOptions::SamplingMode>& mode);

// The parameters every generation mode starts from: the token limit, KV group size 64, the
// requested temperature clamped at 0 (NaN as 0) and resolved with the sampling mode over the
// defaults (temperature 0.6, top-p 1.0, top-k 0), and the configuration's seed.
GenerateParameters makeParameters(
    int64_t maxTokens, std::optional<double> requestedTemperature,
    const std::optional<MLXSamplingConfiguration>& samplingConfiguration);

}  // namespace corlith
