#include "runtime/loading/model_factory_error.h"

#include "runtime/loading/record_decoding.h"

namespace corlith {

ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& type) {
  return ModelFactoryError("ModelFactory", "unsupportedModelType", {quoted(type)},
                           "Unsupported model type: " + type);
}

ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& type) {
  return ModelFactoryError("ModelFactory", "unsupportedProcessorType", {quoted(type)},
                           "Unsupported processor type: " + type);
}

ModelFactoryError ModelFactoryError::configurationFileError(const std::string& file, const std::string& model,
                                                            const std::exception& error) {
  return ModelFactoryError("ModelFactory", "configurationFileError",
                           {quoted(file), quoted(model), quoted(error.what())},
                           "Error reading '" + file + "' for model '" + model + "': " + error.what());
}

ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file,
                                                                const std::string& model,
                                                                const std::exception& error) {
  std::string detail = decodingErrorDetail(error);
  return ModelFactoryError("ModelFactory", "configurationDecodingError",
                           {quoted(file), quoted(model), quoted(detail)},
                           "Failed to parse " + file + " for model '" + model + "': " + detail);
}

ModelFactoryError ModelFactoryError::invalidConfiguration(const std::string& text) {
  return ModelFactoryError("ModelFactory", "invalidConfiguration", {quoted(text)},
                           "Invalid model configuration: " + text);
}

ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
  return ModelFactoryError("ModelFactory", "noModelFactoryAvailable", {},
                           "No model factory available via ModelFactoryRegistry");
}

std::string decodingErrorDetail(const std::exception& error) {
  auto* d = dynamic_cast<const DecodingError*>(&error);
  if (!d) return error.what();
  if (d->caseName() == "typeMismatch") return "Type mismatch at '" + d->codingPath() + "'";
  if (d->caseName() == "keyNotFound") return "Missing field '" + d->codingPath() + "'";
  if (d->codingPath().empty()) return "Invalid JSON";
  return "Invalid data at '" + d->codingPath() + "'";
}

}  // namespace corlith
