// The error of weight loading: which file, and what was wrong with it.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corlith {

class WeightLoadingError : public Error {
 public:
  // A safetensors file whose header or layout does not fit the file.
  static WeightLoadingError malformedSafetensors(const std::string& path,
                                                 const std::string& reason);
  // A file that could not be opened or read, or that MLX's reader refused.
  static WeightLoadingError unreadableFile(const std::string& path, const std::string& reason);
  // "model.safetensors.index.json" that is not JSON or has no text "weight_map".
  static WeightLoadingError invalidIndex(const std::string& path, const std::string& reason);

 private:
  using Error::Error;
};

}  // namespace corlith
