// Quantization settings of one layer and what MLX's CPU build accepts for them.
#pragma once

#include <mlx/array.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corlith {

// MLX's quantization modes; their names are also their strings in config.json.
enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };
// The framework's name of a mode ("affine", "mxfp4", ...).
const char* quantizationModeName(QuantizationMode mode);
// "affine", "mxfp4", "mxfp8", "nvfp4" exactly; anything else gives none.
std::optional<QuantizationMode> quantizationModeNamed(std::string_view name);

}  // namespace corlith

namespace corlith::nn {

// MLX modes: "affine" (scale and bias per group), "mxfp4", "mxfp8", "nvfp4" (scale only).
struct QuantizationSpec {
  int groupSize = 64;
  int bits = 4;
  std::string mode = "affine";
  bool operator==(const QuantizationSpec&) const = default;
};

// MLX's quantize with errors turned into ModuleError::quantizationFailed naming `path`.
// Gives (packed weight, scales, optional biases).
struct QuantizedArrays {
  mlx::core::array weight;
  mlx::core::array scales;
  std::optional<mlx::core::array> biases;
};
QuantizedArrays quantizeWeight(const mlx::core::array& w, const QuantizationSpec& node,
                               const std::string& path = "");

// True for the modes whose quantize gives a bias array.
bool modeHasBiases(const std::string& mode);

}  // namespace corlith::nn
