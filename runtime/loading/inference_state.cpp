/*
 * Runs a loaded model's preparation hook and turns a std::exception from it into a log line and a
 * report entry. materializeModelForInference evaluates the parameters even after a failed hook,
 * and an exception from that evaluation does reach the caller.
 */
#include "runtime/loading/inference_state.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/error/error.h"
#include "platform/log/log.h"
#include "runtime/loading/language_model.h"

namespace corlith {

namespace {
std::string typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}
}  // namespace

InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model) {
  InferenceStatePreparationReport report;
  auto* languageModel = dynamic_cast<LanguageModel*>(&model);
  if (!languageModel) return report;
  try {
    languageModel->prepare();
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic object gives the derived class, not
    // BaseLanguageModel.
    std::string type = typeName(typeid(model));
    std::string description = describeError(e);
    static const log::Logger* logger = new log::Logger("tesserix", "inference-state");
    logger->error("Failed to prepare inference state for " + type + ": " + description);
    // current_exception captures the error only while this handler is active.
    report.failures.push_back({type, std::current_exception(), description});
  }
  return report;
}

InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model) {
  auto report = prepareInferenceState(model);
  nn::evalParameters(model);
  return report;
}

}  // namespace corlith
