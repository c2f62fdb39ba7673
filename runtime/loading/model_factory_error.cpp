/*
 * Builds the errors of model loading. Each factory function pairs a case name and its quoted
 * arguments with a sentence for people. The two that wrap another exception use it twice:
 * describeError turns it into an argument, and a readable text of it ends the sentence. For a
 * decoding failure that text comes from decodingErrorDetail, which tells decoder errors, JSON
 * reader errors and the rest apart by their dynamic type.
 */
#include "runtime/loading/model_factory_error.h"

#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

namespace {

constexpr const char* kArea = "ModelFactory";

// Asks an Error for message() and falls back to what() for exceptions of other types, such as
// those of the standard library.
std::string messageOf(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->message();
  return e.what();
}

}  // namespace

ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& modelType) {
  return ModelFactoryError(kArea, "unsupportedModelType", {quoted(modelType)},
                           "Unsupported model type: " + modelType);
}

ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& processorType) {
  return ModelFactoryError(kArea, "unsupportedProcessorType", {quoted(processorType)},
                           "Unsupported processor type: " + processorType);
}

ModelFactoryError ModelFactoryError::configurationFileError(const std::string& fileName,
                                                            const std::string& modelName,
                                                            const std::exception& error) {
  return ModelFactoryError(
      kArea, "configurationFileError", {quoted(fileName), quoted(modelName), describeError(error)},
      "Error reading '" + fileName + "' for model '" + modelName + "': " + messageOf(error));
}

ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& fileName,
                                                                const std::string& modelName,
                                                                const std::exception& error) {
  return ModelFactoryError(kArea, "configurationDecodingError",
                           {quoted(fileName), quoted(modelName), describeError(error)},
                           "Failed to parse " + fileName + " for model '" + modelName +
                               "': " + decodingErrorDetail(error));
}

ModelFactoryError ModelFactoryError::invalidConfiguration(const std::string& message) {
  return ModelFactoryError(kArea, "invalidConfiguration", {quoted(message)},
                           "Invalid model configuration: " + message);
}

ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
  return ModelFactoryError(kArea, "noModelFactoryAvailable", {},
                           "No model factory available via ModelFactoryRegistry");
}

std::string decodingErrorDetail(const std::exception& error) {
  if (auto* d = dynamic_cast<const DecodingError*>(&error)) {
    const std::string& path = d->codingPath();
    const std::string& kind = d->caseName();
    if (kind == "typeMismatch") return "Type mismatch at '" + path + "'";
    if (kind == "valueNotFound") return "Missing value at '" + path + "'";
    // The decoder already ends the path of a missing key with that key.
    if (kind == "keyNotFound") return "Missing field '" + path + "'";
    if (kind == "dataCorrupted") {
      // An empty path places the failure at the root, where there is no key to name.
      if (path.empty()) return "Invalid JSON";
      // The description says what the value was; it often starts with the path itself.
      std::string_view what = d->description();
      // Keeps the path from appearing twice. With path "a.b" and description "a.b: not a number",
      // 3 + 2 characters are dropped and the result is "Invalid data at 'a.b': not a number". A
      // description that is empty after this adds no colon.
      if (what.starts_with(path + ": ")) what.remove_prefix(path.size() + 2);
      return "Invalid data at '" + path + "'" + (what.empty() ? "" : ": " + std::string(what));
    }
    // A case not listed above keeps the decoder's own message.
    return d->message();
  }
  // The reader refusing the text (malformed, or nested too deeply) is corrupted data at the root.
  if (auto* j = dynamic_cast<const JSONError*>(&error)) {
    if (j->caseName() == "dataCorrupted" || j->caseName() == "tooDeep") return "Invalid JSON";
    return j->message();
  }
  return messageOf(error);
}

}  // namespace corlith
