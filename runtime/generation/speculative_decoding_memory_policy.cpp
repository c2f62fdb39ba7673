/*
 * Estimates whether a main and a draft model fit in memory together. Weight sizes are summed per
 * model and combined with the policy's limit and action into an evaluation, from which the error
 * builds its message.
 */
#include "runtime/generation/speculative_decoding_memory_policy.h"

#include <limits>
#include <string>

#include "runtime/generation/device_memory.h"
#include "runtime/loading/language_model.h"

namespace corlith {

int64_t SpeculativeDecodingMemoryPolicy::modelWeightBytes(const LanguageModel& model) {
  int64_t total = 0;
  // In MLX, nbytes follows from shape and dtype, so the sum does not force lazy arrays to be
  // computed.
  for (const auto& [name, array] : model.parameters())
    total += static_cast<int64_t>(array.nbytes());
  return total;
}

SpeculativeDecodingMemoryPolicy SpeculativeDecodingMemoryPolicy::recommendedWorkingSet() {
  uint64_t bytes = recommendedWorkingSetBytes();
  std::optional<int64_t> limit;
  // A reported size of 0 leaves the limit absent rather than setting a limit of 0. Sizes beyond
  // the signed range are clamped, since a plain cast would turn them negative.
  if (bytes > 0)
    limit = bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(bytes);
  return SpeculativeDecodingMemoryPolicy(limit, 0,
                                         SpeculativeDecodingMemoryAction::fallbackToDefault);
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(
    int64_t mainModelBytes, int64_t draftModelBytes) const {
  SpeculativeDecodingMemoryEvaluation e;
  // Negative sizes count as 0, so they cannot lower the estimate.
  e.mainModelBytes = mainModelBytes < 0 ? 0 : mainModelBytes;
  e.draftModelBytes = draftModelBytes < 0 ? 0 : draftModelBytes;
  e.additionalBytes = additionalBytes;
  e.limitBytes = limitBytes;
  e.action = action;
  return e;
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(
    const LanguageModel& mainModel, const LanguageModel& draftModel) const {
  return evaluate(modelWeightBytes(mainModel), modelWeightBytes(draftModel));
}

// The base class is initialized before evaluation_, so the message reads the evaluation before it
// is moved from.
SpeculativeDecodingMemoryError::SpeculativeDecodingMemoryError(
    SpeculativeDecodingMemoryEvaluation evaluation)
    : Error("SpeculativeDecodingMemoryError", "speculativeDecodingMemoryError", {},
            "Speculative decoding needs an estimated " +
                std::to_string(evaluation.estimatedBytes()) + " bytes, above the limit of " +
                (evaluation.limitBytes ? std::to_string(*evaluation.limitBytes)
                                       : std::string("none")) +
                " bytes."),
      evaluation_(std::move(evaluation)) {}

}  // namespace corlith
