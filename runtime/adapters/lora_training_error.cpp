#include "runtime/adapters/lora_training_error.h"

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

}  // namespace corlith
