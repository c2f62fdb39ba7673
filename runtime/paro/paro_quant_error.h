// The errors of loading a rotation-quantized checkpoint. Every message names the tensor key or
// module path at fault.
#pragma once

#include <mlx/array.h>

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corlith::paro {

class ParoQuantError : public Error {
 public:
  static ParoQuantError missingTensor(const std::string& key);
  static ParoQuantError invalidTensorShape(const std::string& key, const std::vector<int>& expected,
                                           const std::vector<int>& actual);
  static ParoQuantError rotationLayerNotFound(const std::string& path);
  static ParoQuantError rotationLayerTypeMismatch(const std::string& path,
                                                  const std::string& actualType);
  static ParoQuantError rotationLayerPatchFailed(const std::string& path);
  static ParoQuantError unsupportedRotationGeometry(const std::string& path,
                                                    const std::string& reason);
  static ParoQuantError missingConfig();
  static ParoQuantError unsupportedModel();

 private:
  using Error::Error;
};

// "[8, 1024]".
std::string formatShape(const std::vector<int>& shape);
// An array's shape in the form the errors take.
inline std::vector<int> shapeOf(const mlx::core::array& a) {
  return std::vector<int>(a.shape().begin(), a.shape().end());
}

}  // namespace corlith::paro
