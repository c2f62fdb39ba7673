// The quantization step of a model conversion: a decision for every leaf layer, the
// replacement of the quantizable ones by quantized layers in memory, and the quantization that
// was applied (one default plus the layers that differ) for the new config.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/convert/model_conversion_records.h"
#include "runtime/nn/module.h"
#include "runtime/nn/quantization_mode.h"

namespace corlith {

struct ModelConversionLayerDecision {
  std::string path;  // dotted module path
  nn::ModulePtr module;
  ModelConversionQuantizationDecision decision;
};
using ModelConversionDecisions = std::vector<ModelConversionLayerDecision>;

// Concrete settings of one quantized layer.
struct EffectiveModelConversionQuantization {
  int bits = 4;
  int groupSize = 64;
  QuantizationMode mode = QuantizationMode::affine;
  bool operator==(const EffectiveModelConversionQuantization&) const = default;
};

struct ModelConversionQuantizationResult {
  // Bits and group size present, calibration standard.
  ModelConversionQuantization defaultQuantization;
  // skip for skipped layers; quantize with concrete standard settings for layers whose
  // settings differ from the default.
  std::map<std::string, ModelConversionQuantizationDecision> layerQuantization;
  // Quantizable layers asked to be quantized that stayed at full precision because their width
  // does not divide into the groups, in decision order.
  std::vector<std::string> unquantizedLayers;
  // Every layer replaced by a quantized one, in decision order.
  std::vector<std::string> quantizedLayers;
};

// The input width a quantization groups along: the last axis of the layer's weight (for
// stacked experts too), or none for a layer without one.
std::optional<int> modelConversionGroupedWidth(const nn::Module& layer);

// q4Zero takes only bits 4 (or absent), group size 32 (or absent) and affine. Throws
// ModelConversionError::incompatibleCalibration.
void validateModelConversionCalibration(const ModelConversionQuantization& quantization);

// Refuses settings no layer could be quantized with, before any file is touched: bits or a
// group size below 1, and combinations MLX does not have for the mode (affine bits 7, mxfp4
// group size 64). Throws ModelConversionError::invalidQuantization.
void validateModelConversionQuantization(const ModelConversionQuantization& quantization);

// One decision per leaf module, in tree order: the predicate's answer, or quantize with the
// options' settings. A present request in an answer is checked (calibration first); the first
// failure is thrown before later modules are offered to the predicate.
ModelConversionDecisions modelConversionQuantizationDecisions(
    const nn::Module& model, const ModelConversionOptions& options);

// Replaces every layer that can be quantized as decided (layers already quantized, of another
// kind, or whose width does not divide into groups stay as they are, silently). The new arrays
// stay unevaluated. MLX refusing a layer is ModuleError::quantizationFailed naming it.
ModelConversionQuantizationResult quantizeForModelConversion(
    nn::Module& model, const ModelConversionOptions& options,
    const ModelConversionDecisions& decisions);

struct QuantizedModelConversionLayer {
  nn::ModulePtr module;
  EffectiveModelConversionQuantization quantization;
};
// The quantized form of one layer with its settings, or none (already quantized, not
// quantizable, a q4Zero linear whose width is not a multiple of 32).
std::optional<QuantizedModelConversionLayer> quantizeLayerForModelConversion(
    const nn::Module& layer, const ModelConversionQuantization& quantization);

// Block rounding of a [rows, columns] weight (columns a multiple of 32): per block of 32 the
// signed value m of largest magnitude gives d = m / -8, codes clip(floor(x / d + 8.5), 0, 15)
// packed eight to a uint32 word; scales d and biases -8 d in the weight's type.
nn::QuantizedArrays q4ZeroQuantized(const mlx::core::array& weight);

// Bits and group size as the shapes of MLX's output show them, or none when they don't fit.
std::optional<EffectiveModelConversionQuantization> inferModelConversionQuantization(
    const mlx::core::array& originalWeight, const mlx::core::array& quantizedWeight,
    const mlx::core::array& scales, QuantizationMode mode);

}  // namespace corlith
