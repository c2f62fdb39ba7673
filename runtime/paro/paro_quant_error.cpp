/*
 * Builds the errors of checkpoint loading, each from the same area tag, a case name, a list of
 * rendered arguments and a full sentence. A lone argument goes in bare, while cases with two or
 * more label each one, so that the list can be read without the sentence. The factories only build
 * and return the error, and throwing it is left to the caller.
 */
#include "runtime/paro/paro_quant_error.h"

namespace corlith::paro {

namespace {
constexpr const char* kArea = "ParoQuant";
}

// The separator goes before every element but the first, so {8} gives "[8]" and an empty shape,
// that of a scalar, gives "[]".
std::string formatShape(const std::vector<int>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

ParoQuantError ParoQuantError::missingTensor(const std::string& key) {
  return ParoQuantError(kArea, "missingTensor", {quoted(key)},
                        "Missing required ParoQuant tensor: " + key);
}

// Both shapes have the same type, so swapped arguments would compile and only the text would be
// wrong. Expected {8, 128} against actual {8, 64} reads "expected [8, 128], got [8, 64]".
ParoQuantError ParoQuantError::invalidTensorShape(const std::string& key,
                                                  const std::vector<int>& expected,
                                                  const std::vector<int>& actual) {
  return ParoQuantError(kArea, "invalidTensorShape",
                        {labelled("key", quoted(key)), labelled("expected", formatShape(expected)),
                         labelled("actual", formatShape(actual))},
                        "Invalid ParoQuant tensor shape for " + key + ": expected " +
                            formatShape(expected) + ", got " + formatShape(actual));
}

ParoQuantError ParoQuantError::rotationLayerNotFound(const std::string& path) {
  return ParoQuantError(kArea, "rotationLayerNotFound", {quoted(path)},
                        "Unable to find ParoQuant rotation layer in model: " + path);
}

// The path comes first and the type found there second; both are strings, so the compiler can't
// catch a swap.
ParoQuantError ParoQuantError::rotationLayerTypeMismatch(const std::string& path,
                                                         const std::string& actualType) {
  return ParoQuantError(
      kArea, "rotationLayerTypeMismatch",
      {labelled("path", quoted(path)), labelled("actualType", quoted(actualType))},
      "ParoQuant rotation layer " + path + " is not a Linear-compatible module: " + actualType);
}

ParoQuantError ParoQuantError::rotationLayerPatchFailed(const std::string& path) {
  return ParoQuantError(kArea, "rotationLayerPatchFailed", {quoted(path)},
                        "Failed to replace ParoQuant layer with RotateQuantizedLinear: " + path);
}

ParoQuantError ParoQuantError::unsupportedRotationGeometry(const std::string& path,
                                                           const std::string& reason) {
  return ParoQuantError(kArea, "unsupportedRotationGeometry",
                        {labelled("path", quoted(path)), labelled("reason", quoted(reason))},
                        "Unsupported ParoQuant rotation geometry at " + path + ": " + reason);
}

// Takes no key or path, since the fault lies in the configuration as a whole.
ParoQuantError ParoQuantError::missingConfig() {
  return ParoQuantError(kArea, "missingConfig", {},
                        "Missing quantization_config in config.json for ParoQuant model");
}

ParoQuantError ParoQuantError::unsupportedModel() {
  return ParoQuantError(kArea, "unsupportedModel", {},
                        "The custom ParoQuant loader only supports z-lab/Qwen3.5-4B-PARO");
}

}  // namespace corlith::paro
