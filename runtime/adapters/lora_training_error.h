// What LoRA fine-tuning refuses before it starts: settings that would never end or never
// report (a batch size or cadence below 1, a negative resume count), an empty training set,
// and a run whose estimated memory exceeds what is available.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error/error.h"

namespace corlith {

class LoRATrainingError : public Error {
 public:
  // "<name> must be at least <minimum>; received <value>"
  static LoRATrainingError invalidParameter(const std::string& name, int64_t value,
                                            int64_t minimum);
  // "The training set is empty"
  static LoRATrainingError emptyTrainingSet();
  // "LoRA training needs an estimated <needed>, more than the <available> available: <part>"
  static LoRATrainingError memoryLimitExceeded(double neededBytes, double availableBytes,
                                               const std::string& part);

 private:
  using Error::Error;
};

}  // namespace corlith
