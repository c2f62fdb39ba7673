// The error of model conversion: what is wrong with the source, the target or the settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error/error.h"

namespace corlith {

struct ModelConversionQuantization;
enum class ModelConversionQuantizationCalibration;

class ModelConversionError : public Error {
 public:
  static ModelConversionError outputDirectoryExists(const std::filesystem::path& outputDirectory);
  static ModelConversionError outputDirectoryMatchesSource(
      const std::filesystem::path& outputDirectory);
  static ModelConversionError noSafetensorsFiles(const std::filesystem::path& modelDirectory);
  static ModelConversionError unsupportedPyTorchWeights(
      const std::filesystem::path& modelDirectory);
  static ModelConversionError sourceAlreadyQuantized(const std::filesystem::path& modelDirectory);
  static ModelConversionError invalidShardSize(int64_t size);
  static ModelConversionError incompatibleCalibration(
      ModelConversionQuantizationCalibration calibration,
      const ModelConversionQuantization& quantization);
  // Settings no layer could be quantized with (a group size or bit width below 1, or one MLX
  // does not have for the mode); `reason` says which.
  static ModelConversionError invalidQuantization(const ModelConversionQuantization& quantization,
                                                  const std::string& reason);
  // The model object has no parameters, so there would be no weight file to write.
  static ModelConversionError modelHasNoParameters(const std::filesystem::path& modelDirectory);
  // A skipped layer path or a layer pattern that names no layer of the model.
  static ModelConversionError layerNotFound(const std::string& pathOrPattern);
  // The tokenizer files a conversion would copy do not load; `reason` is the tokenizer's error.
  static ModelConversionError tokenizerDoesNotLoad(const std::filesystem::path& directory,
                                                   const std::string& reason);

  // The folder the error carries (empty for the cases without one).
  const std::filesystem::path& directory() const { return directory_; }
  bool operator==(const ModelConversionError& o) const {
    return caseName() == o.caseName() && payload() == o.payload();
  }

 private:
  ModelConversionError(const char* caseName, std::vector<std::string> payload, std::string message,
                       std::filesystem::path directory = {});
  std::filesystem::path directory_;
};

}  // namespace corlith
