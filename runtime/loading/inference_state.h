// Lets a freshly loaded model run its one-time preparation hook without failing the load: a
// failure is logged and reported instead of thrown.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace corlith {

class BaseLanguageModel;

struct InferenceStatePreparationFailure {
  std::string modelType;  // the model class's qualified name
  std::exception_ptr error;
  std::string description;  // describeError of the error
};

struct InferenceStatePreparationReport {
  std::vector<InferenceStatePreparationFailure> failures;
  bool succeeded() const { return failures.empty(); }
};

// Runs the hook of a LanguageModel (anything else: an empty report).
InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model);
// The same, then evaluates every parameter of the model.
InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model);

}  // namespace corlith
