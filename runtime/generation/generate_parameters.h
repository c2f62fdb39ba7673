// Every knob of one generation, and the hooks through which features add behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/cache/config/kv_cache_parameters.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/tools/tool_call_policy.h"

namespace corlith {

class LogitSampler;
class LogitProcessor;

// A plain value: nothing is checked or clamped when it is built; out-of-range values take
// effect only through the sampler and cache rules.
// The KV-cache fields (maxKVSize, kvBits, kvGroupSize, quantizedKVStart, kvScheme, kvCache)
// come from KVCacheParameters.
struct GenerateParameters : KVCacheParameters {
  PrefillParameters prefill;
  std::optional<int64_t> maxTokens;
  float temperature = 0.6f;
  float topP = 1.0f;
  int64_t topK = 0;
  float minP = 0.0f;
  std::optional<uint64_t> seed;
  std::optional<float> repetitionPenalty;
  int64_t repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  int64_t presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  int64_t frequencyContextSize = 20;
  ToolCallPolicy toolCallPolicy;

  std::optional<int64_t> prefillStepSize() const { return prefill.stepSize; }
  void setPrefillStepSize(std::optional<int64_t> step) { prefill.stepSize = step; }

  // Temperature 0 or below: greedy. Otherwise top-p / top-k / min-p when any is active,
  // else a plain categorical draw.
  std::shared_ptr<LogitSampler> sampler() const;
  // The penalty processor the penalty fields ask for, or null.
  std::unique_ptr<LogitProcessor> processor() const;
};

// Hooks a feature appends to: an extra logit processor per generation, and a validator that
// may refuse the parameters before any token is produced.
struct GenerationComponents {
  using ProcessorFactory = std::function<std::unique_ptr<LogitProcessor>()>;
  using ParameterValidator = std::function<void(const GenerateParameters&)>;

  ProcessorFactory logitProcessorFactory;
  ParameterValidator parameterValidator;

  void validate(const GenerateParameters& parameters) const;
  // Penalties first, then what the factory makes; null when neither exists.
  std::unique_ptr<LogitProcessor> logitProcessor(const GenerateParameters& parameters) const;
  GenerationComponents appendingLogitProcessor(ProcessorFactory factory) const;
  GenerationComponents appendingParameterValidator(ParameterValidator validator) const;
};

}  // namespace corlith
