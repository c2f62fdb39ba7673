/*
 * Maps quantization modes to and from their names, and wraps MLX's quantize so that a failure
 * names the layer it came from.
 */
#include "runtime/nn/quantization_mode.h"

#include <mlx/ops.h>

#include <exception>

#include "runtime/nn/module.h"

namespace corlith {

namespace {
// Indexed by the enum's integer value, so the order must match QuantizationMode's; both lookups
// also fix the count at 4.
constexpr const char* kModeNames[] = {"affine", "mxfp4", "mxfp8", "nvfp4"};
}  // namespace

const char* quantizationModeName(QuantizationMode mode) {
  int i = static_cast<int>(mode);
  return i >= 0 && i < 4 ? kModeNames[i] : "affine";
}

std::optional<QuantizationMode> quantizationModeNamed(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (kModeNames[i] == name) return static_cast<QuantizationMode>(i);
  return std::nullopt;
}

}  // namespace corlith

namespace corlith::nn {

bool modeHasBiases(const std::string& mode) { return mode == "affine"; }

QuantizedArrays quantizeWeight(const mx::array& w, const QuantizationSpec& node,
                               const std::string& path) {
  try {
    auto parts = mx::quantize(w, node.groupSize, node.bits, node.mode);
    // at() throws when an array is absent, which the catch below turns into quantizationFailed
    // too.
    QuantizedArrays out{parts.at(0), parts.at(1), std::nullopt};
    if (parts.size() > 2) out.biases = parts[2];
    return out;
  } catch (const std::exception& e) {
    throw ModuleError::quantizationFailed(path.empty() ? "weight" : path, e.what());
  }
}

}  // namespace corlith::nn
