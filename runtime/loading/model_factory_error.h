// The error of model creation and loading: an unknown model type, a configuration file that
// cannot be read or decoded, or decoded values the model cannot be built from.
#pragma once

#include <exception>
#include <string>

#include "platform/error/error.h"

namespace corlith {

class ModelFactoryError : public Error {
 public:
  static ModelFactoryError unsupportedModelType(const std::string& type);
  static ModelFactoryError unsupportedProcessorType(const std::string& type);
  static ModelFactoryError configurationFileError(const std::string& fileName, const std::string& modelName,
                                                  const std::exception& error);
  static ModelFactoryError configurationDecodingError(const std::string& fileName,
                                                      const std::string& modelName,
                                                      const std::exception& error);
  static ModelFactoryError invalidConfiguration(const std::string& text);
  static ModelFactoryError noModelFactoryAvailable();

 private:
  using Error::Error;
};

// The readable part of a decoding failure: "Type mismatch at 'a.b'", "Missing field 'a.b'",
// "Invalid data at 'a.b'"; any other error's message.
std::string decodingErrorDetail(const std::exception& error);

}  // namespace corlith
