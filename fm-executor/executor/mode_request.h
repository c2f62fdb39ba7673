// The values of one request that every generation mode reads: its limits and sampling, the
// three entry ids its events go under, and the key the model cache knows the model by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fm-executor/sampling_parameters.h"

namespace corlith {

struct ModeRequest {
  std::string cacheKey;  // what the model cache keeps this model's grammar objects under
  std::optional<int64_t> requestedMaxTokens;  // as the request gave it, not clamped
  std::optional<double> temperature;
  std::optional<MLXSamplingConfiguration> samplingConfiguration;
  std::string responseEntryID;   // metadata, response text, usage
  std::string toolCallsEntryID;  // tool calls
  std::string reasoningEntryID;  // reasoning text

  // The request's limit, or the default of every mode.
  int64_t tokenLimit() const;
};

}  // namespace corlith
