/*
 * Builds the two refusals raised when a warm prompt cache cannot be continued. Each factory fills
 * in a case name, a labelled payload and a readable message that tells the caller how to recover.
 */
#include "runtime/generation/continuation_state_error.h"

namespace corlith {

ContinuationStateError ContinuationStateError::missingState(const std::string& model,
                                                            const std::string& key) {
  // Equality compares the case name and the payload, so errors for the same model but different
  // keys are unequal.
  return ContinuationStateError(
      "ContinuationStateError", "missingState",
      {labelled("model", quoted(model)), labelled("key", quoted(key))},
      model + " cannot continue a warm prompt cache without the model state key '" + key +
          "'. Restore the cache with loadPromptCacheSnapshot(url:) and pass the snapshot to "
          "ChatSession(_:promptCache:); a file saved without model state must be rebuilt.");
}

ContinuationStateError ContinuationStateError::unsupportedBatchContinuation(
    const std::string& model) {
  return ContinuationStateError(
      "ContinuationStateError", "unsupportedBatchContinuation", {labelled("model", quoted(model))},
      model +
          " cannot continue a warm prompt cache for more than one batch row. Continue each row "
          "with its own cache and state.");
}

}  // namespace corlith
