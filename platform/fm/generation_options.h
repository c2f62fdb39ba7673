// How one response is sampled: sampling mode, temperature, response-token limit.
#pragma once

#include <optional>

namespace corlith::fm {

// Only the framework's default (no explicit mode) is used by our callers.
struct SamplingMode {
  enum class Kind { greedy, random };
  Kind kind = Kind::random;
};

struct GenerationOptions {
  // The framework has two initializers; the newer one (labelled samplingMode) exists from 27.0.
  enum class Initializer { sampling, samplingMode };

  std::optional<SamplingMode> sampling;
  std::optional<double> temperature;
  std::optional<int> maximumResponseTokens;
  Initializer initializer = Initializer::sampling;

  static GenerationOptions withSampling(std::optional<SamplingMode> sampling,
                                        std::optional<double> temperature,
                                        std::optional<int> maximumResponseTokens) {
    return {sampling, temperature, maximumResponseTokens, Initializer::sampling};
  }
  static GenerationOptions withSamplingMode(std::optional<SamplingMode> samplingMode,
                                            std::optional<double> temperature,
                                            std::optional<int> maximumResponseTokens) {
    return {samplingMode, temperature, maximumResponseTokens, Initializer::samplingMode};
  }
};

}  // namespace corlith::fm
