// The errors of model loading: unknown model or processor types, a config.json that can't be
// read or decoded, a configuration that fails its own checks, and no factory to load with.
#pragma once

#include <exception>
#include <string>

#include "platform/error/error.h"

namespace corlith {

class ModelFactoryError : public Error {
 public:
  static ModelFactoryError unsupportedModelType(const std::string& modelType);
  static ModelFactoryError unsupportedProcessorType(const std::string& processorType);
  // `error`: why the file could not be read; its message ends the text.
  static ModelFactoryError configurationFileError(const std::string& fileName,
                                                  const std::string& modelName,
                                                  const std::exception& error);
  // `error`: the decoding failure (a DecodingError, or the JSON reader's error for text that is
  // not JSON); the text ends with decodingErrorDetail(error).
  static ModelFactoryError configurationDecodingError(const std::string& fileName,
                                                      const std::string& modelName,
                                                      const std::exception& error);
  static ModelFactoryError invalidConfiguration(const std::string& message);
  static ModelFactoryError noModelFactoryAvailable();

 private:
  using Error::Error;
};

// The readable part of a decoding failure: "Type mismatch at 'a.b'", "Missing field 'a.b'",
// "Invalid JSON" (text that is not JSON), "Invalid data at 'a.b': <what the value was>" (the
// error's description, less a leading "a.b: "); any other error's message. Paths are the
// dotted coding paths, without expected types or underlying errors.
std::string decodingErrorDetail(const std::exception& error);

}  // namespace corlith
