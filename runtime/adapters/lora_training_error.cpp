/*
 * Builds the errors that stop LoRA training when a setting is too small, the training set is empty
 * or memory falls short. Each function pairs labelled details for the failing values with a
 * finished sentence for the reader. For example, name "batchSize", value 0 and minimum 1 read
 * "batchSize must be at least 1; received 0".
 */
#include "runtime/adapters/lora_training_error.h"

#include <algorithm>

#include "runtime/loading/model_size_check.h"

namespace corlith {

LoRATrainingError LoRATrainingError::invalidParameter(const std::string& name, int64_t value,
                                                      int64_t minimum) {
  return LoRATrainingError(
      "LoRATraining", "invalidParameter",
      {labelled("name", quoted(name)), labelled("value", std::to_string(value))},
      name + " must be at least " + std::to_string(minimum) + "; received " +
          std::to_string(value));
}

LoRATrainingError LoRATrainingError::emptyTrainingSet() {
  return LoRATrainingError("LoRATraining", "emptyTrainingSet", {}, "The training set is empty");
}

LoRATrainingError LoRATrainingError::memoryLimitExceeded(double neededBytes, double availableBytes,
                                                         const std::string& part) {
  // A budget that is already overdrawn comes in as a negative number; clamping makes the message
  // report zero bytes available instead of a negative size.
  auto needed = formatBytes(neededBytes), available = formatBytes(std::max(availableBytes, 0.0));
  return LoRATrainingError(
      "LoRATraining", "memoryLimitExceeded",
      {labelled("needed", quoted(needed)), labelled("available", quoted(available))},
      "LoRA training needs an estimated " + needed + ", more than the " + available +
          " available: " + part);
}

}  // namespace corlith
