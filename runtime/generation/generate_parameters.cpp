/*
 * Turns the parameter values into the objects that shape and pick tokens, and combines the hooks
 * that features add. The logit processor for a generation starts from the penalties and is
 * followed by whatever the hook factory makes. The appending methods leave the original components
 * untouched and return a copy whose hook runs the earlier one as well, so features can be stacked
 * in order.
 */
#include "runtime/generation/generate_parameters.h"

#include <vector>

#include "runtime/generation/logit_processor.h"
#include "runtime/generation/logit_sampler.h"

namespace corlith {

std::shared_ptr<LogitSampler> GenerateParameters::sampler() const {
  // A negative temperature would invert the distribution; it samples greedily like 0.
  if (temperature <= 0) return std::make_shared<ArgMaxSampler>();
  // Both 0 and 1 switch top-p off. The defaults (temperature 0.6, topP 1, topK 0, minP 0)
  // therefore reach the categorical sampler, while setting only topK to 40 selects TopPSampler
  // with topP still 1.
  bool topPActive = topP > 0 && topP < 1;
  if (topPActive || topK > 0 || minP > 0)
    return std::make_shared<TopPSampler>(temperature, topP, topK, minP, seed);
  return std::make_shared<CategoricalSampler>(temperature, seed);
}

// Each call builds new penalty contexts. A penalty is skipped when it is unset, is 0, or has a
// context size of 0 or less; a negative presence or frequency penalty still counts as set.
std::unique_ptr<LogitProcessor> GenerateParameters::processor() const {
  std::optional<RepetitionContext> repetition;
  std::optional<PresencePenaltyContext> presence;
  std::optional<FrequencyPenaltyContext> frequency;
  if (repetitionPenalty && *repetitionPenalty != 0 && repetitionContextSize > 0)
    repetition.emplace(*repetitionPenalty, static_cast<int>(repetitionContextSize));
  if (presencePenalty && *presencePenalty != 0 && presenceContextSize > 0)
    presence.emplace(*presencePenalty, static_cast<int>(presenceContextSize));
  if (frequencyPenalty && *frequencyPenalty != 0 && frequencyContextSize > 0)
    frequency.emplace(*frequencyPenalty, static_cast<int>(frequencyContextSize));
  if (!repetition && !presence && !frequency) return nullptr;
  return std::make_unique<PenaltyProcessor>(std::move(repetition), std::move(presence),
                                            std::move(frequency));
}

void GenerationComponents::validate(const GenerateParameters& parameters) const {
  // Calling an empty std::function throws, hence the check. The validator returns nothing, so it
  // can refuse only by throwing.
  if (parameterValidator) parameterValidator(parameters);
}

namespace {
std::unique_ptr<LogitProcessor> chain(std::unique_ptr<LogitProcessor> first,
                                      std::unique_ptr<LogitProcessor> second) {
  // Also covers two nulls, where the null second is returned. A lone processor is passed through
  // without a wrapper.
  if (!first) return second;
  if (!second) return first;
  std::vector<std::unique_ptr<LogitProcessor>> list;
  list.push_back(std::move(first));
  list.push_back(std::move(second));
  return std::make_unique<ChainedLogitProcessor>(std::move(list));
}
}  // namespace

std::unique_ptr<LogitProcessor> GenerationComponents::logitProcessor(
    const GenerateParameters& parameters) const {
  auto penalty = parameters.processor();
  auto extra = logitProcessorFactory ? logitProcessorFactory() : nullptr;
  return chain(std::move(penalty), std::move(extra));
}

GenerationComponents GenerationComponents::appendingLogitProcessor(ProcessorFactory factory) const {
  GenerationComponents out = *this;
  ProcessorFactory previous = logitProcessorFactory;
  if (!previous) {
    out.logitProcessorFactory = std::move(factory);
  } else {
    // Captures copies, so the new hook does not depend on this object's lifetime. Adding A, B,
    // then C gives chain(chain(A, B), C), which keeps that order. C++ does not fix which of the
    // two factories is called first, so neither may rely on the other having run.
    out.logitProcessorFactory = [previous, factory]() { return chain(previous(), factory()); };
  }
  return out;
}

GenerationComponents GenerationComponents::appendingParameterValidator(
    ParameterValidator validator) const {
  GenerationComponents out = *this;
  ParameterValidator previous = parameterValidator;
  if (!previous) {
    out.parameterValidator = std::move(validator);
  } else {
    // The earlier validator goes first; if it throws, the later one is not reached.
    out.parameterValidator = [previous, validator](const GenerateParameters& p) {
      previous(p);
      validator(p);
    };
  }
  return out;
}

}  // namespace corlith
