/*
 * Turns the layers of a loaded model into quantized ones in two passes. The first asks the
 * predicate about each leaf layer and checks any settings it returns, without changing the model.
 * The second works from those stored decisions, builds all replacement layers, and only then swaps
 * them into the model. Its result holds the default settings, the layers that differ from them or
 * were skipped, and the layers that could not be quantized because of their width. The settings
 * recorded are those applied, which can be more specific than those requested.
 */
#include "runtime/loading/convert/model_conversion_quantization.h"

#include <mlx/ops.h>

#include <exception>

#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"

namespace corlith {

namespace mx = mlx::core;
using Calibration = ModelConversionQuantizationCalibration;

namespace {

bool isQuantizedLayer(const nn::Module& m) {
  return dynamic_cast<const nn::QuantizedLinear*>(&m) ||
         dynamic_cast<const nn::QuantizedEmbedding*>(&m);
}

EffectiveModelConversionQuantization effective(const ModelConversionQuantization& q) {
  return {q.effectiveBits(), q.effectiveGroupSize(), q.effectiveMode()};
}

}  // namespace

// The size of the weight's last axis, the one split into groups: a weight of shape {4096, 512}
// gives 512. No value means there is no usable weight, and the caller then goes on without its
// divisibility check.
std::optional<int> modelConversionGroupedWidth(const nn::Module& m) {
  if (auto* linear = dynamic_cast<const nn::Linear*>(&m)) return linear->weight.shape(-1);
  if (auto* embedding = dynamic_cast<const nn::Embedding*>(&m)) return embedding->weight.shape(-1);
  for (const auto& [name, value] : m.localParameters())
    if (name == "weight" && value.ndim() > 0) return value.shape(-1);
  return std::nullopt;
}

// Unset bits or group size count as fitting, but the mode must be affine. With a calibration other
// than standard, bits 4 and group size 64 is refused.
void validateModelConversionCalibration(const ModelConversionQuantization& q) {
  if (q.calibration == Calibration::standard) return;
  bool fits = (!q.bits || *q.bits == 4) && q.mode == QuantizationMode::affine &&
              (!q.groupSize || *q.groupSize == 32);
  if (!fits) throw ModelConversionError::incompatibleCalibration(q.calibration, q);
}

void validateModelConversionQuantization(const ModelConversionQuantization& q) {
  // Must precede the probe below, whose array width is taken from the group size.
  if ((q.bits && *q.bits < 1) || (q.groupSize && *q.groupSize < 1))
    throw ModelConversionError::invalidQuantization(
        q, "bits and group size must be greater than zero");
  if (q.calibration == Calibration::q4Zero)
    return;  // fixed settings, checked by the calibration check
  // MLX checks its settings when the operation is built; nothing is computed here.
  int width = q.groupSize ? *q.groupSize : 128;
  try {
    auto probe = mx::zeros({1, width}, mx::float32);
    (void)mx::quantize(probe, q.groupSize, q.bits, quantizationModeName(q.mode));
  } catch (const std::exception& e) {
    throw ModelConversionError::invalidQuantization(q, e.what());
  }
}

// Keeps each answer beside its module, so the quantizing pass uses the very decision that was
// checked and the predicate runs once per leaf. Only settings returned by the predicate are
// checked here; `options.quantization` is not.
ModelConversionDecisions modelConversionQuantizationDecisions(
    const nn::Module& model, const ModelConversionOptions& options) {
  ModelConversionDecisions out;
  for (auto& [path, module] : model.leafModules()) {
    auto decision = options.quantizationPredicate ? options.quantizationPredicate(path, *module)
                                                  : ModelConversionQuantizationDecision::quantize();
    if (const auto& request = decision.quantization()) {
      validateModelConversionCalibration(*request);
      validateModelConversionQuantization(*request);
    }
    out.push_back({path, module, std::move(decision)});
  }
  return out;
}

ModelConversionQuantizationResult quantizeForModelConversion(
    nn::Module& model, const ModelConversionOptions& options,
    const ModelConversionDecisions& decisions) {
  const auto& base = options.quantization;
  EffectiveModelConversionQuantization defaults = effective(base);
  // With bits or group size unset, the real values are known only once a layer has been quantized,
  // so the defaults are then taken from layers without settings of their own.
  bool followsLayers = base.calibration == Calibration::standard && !(base.bits && base.groupSize);
  ModelConversionQuantizationResult result;
  std::vector<std::pair<std::string, nn::ModulePtr>> replacements;

  for (const auto& [path, module, decision] : decisions) {
    if (decision.isSkip()) {
      result.layerQuantization.insert_or_assign(path, ModelConversionQuantizationDecision::skip());
      continue;
    }
    const auto& payload = decision.quantization();
    const ModelConversionQuantization& request = payload ? *payload : base;
    // A layer that is already quantized is passed over without any entry in the result.
    if (isQuantizedLayer(*module)) continue;
    int groupSize = request.effectiveGroupSize();
    if (groupSize < 1) continue;
    bool linearOrEmbedding = dynamic_cast<const nn::Linear*>(module.get()) ||
                             dynamic_cast<const nn::Embedding*>(module.get());
    // Modules that have no quantized form, such as plain normalisation layers, are passed over
    // here and do not appear among the unquantized layers.
    if (!linearOrEmbedding && !module->isQuantizable()) continue;
    // A width of 100 with group size 64 leaves 36 over, so the layer stays as it is and is listed.
    if (auto width = modelConversionGroupedWidth(*module); width && *width % groupSize != 0) {
      result.unquantizedLayers.push_back(path);
      continue;
    }

    std::optional<QuantizedModelConversionLayer> quantized;
    try {
      quantized = quantizeLayerForModelConversion(*module, request);
    } catch (const nn::ModuleError&) {
      throw;
    } catch (const std::exception& e) {
      throw nn::ModuleError::quantizationFailed(path, e.what());
    }
    if (!quantized) {
      // A q4Zero linear narrower than whole blocks.
      if (dynamic_cast<const nn::Linear*>(module.get())) result.unquantizedLayers.push_back(path);
      continue;
    }

    const auto& applied = quantized->quantization;
    if (followsLayers && !payload) defaults = applied;
    // Only deviations are recorded: with defaults of 4 bits and group size 64, a layer done at 8
    // bits gets an entry, one done at 4 bits in the same groups and mode does not.
    if (applied != defaults) {
      result.layerQuantization.insert_or_assign(
          path, ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{
                    applied.bits, applied.groupSize, applied.mode, Calibration::standard}));
    }
    replacements.emplace_back(path, std::move(quantized->module));
  }

  // Swapping waits until the loop above has finished, so an exception while building a layer
  // leaves the model's modules in place.
  for (auto& [path, replacement] : replacements) {
    model.replaceModule(path, replacement);
    result.quantizedLayers.push_back(path);
  }
  result.defaultQuantization = {defaults.bits, defaults.groupSize, defaults.mode,
                                Calibration::standard};
  return result;
}

// Builds a new module and leaves `layer` untouched. The q4Zero path exists for linear layers only;
// embeddings and other modules use the effective settings whatever the calibration.
std::optional<QuantizedModelConversionLayer> quantizeLayerForModelConversion(
    const nn::Module& layer, const ModelConversionQuantization& r) {
  if (isQuantizedLayer(layer)) return std::nullopt;
  const std::string mode = quantizationModeName(r.mode);
  if (auto* linear = dynamic_cast<const nn::Linear*>(&layer)) {
    if (r.calibration == Calibration::q4Zero) {
      if (linear->weight.shape(-1) % 32 != 0) return std::nullopt;
      auto q = q4ZeroQuantized(linear->weight);
      return QuantizedModelConversionLayer{
          std::make_shared<nn::QuantizedLinear>(q.weight, q.scales, q.biases, linear->bias, 32, 4,
                                                "affine"),
          {4, 32, QuantizationMode::affine}};
    }
    auto parts = mx::quantize(linear->weight, r.groupSize, r.bits, mode);
    std::optional<mx::array> biases;
    // Affine mode yields a third array, the biases; modes without one leave the optional empty.
    if (parts.size() > 2) biases = parts[2];
    // MLX fills in unset bits and group size itself, so the values it chose are read back from the
    // array shapes.
    auto applied = inferModelConversionQuantization(linear->weight, parts[0], parts[1], r.mode)
                       .value_or(effective(r));
    return QuantizedModelConversionLayer{
        std::make_shared<nn::QuantizedLinear>(parts[0], parts[1], biases, linear->bias,
                                              applied.groupSize, applied.bits, mode),
        {applied.bits, applied.groupSize, r.mode}};
  }
  if (auto* embedding = dynamic_cast<const nn::Embedding*>(&layer)) {
    return QuantizedModelConversionLayer{
        std::make_shared<nn::QuantizedEmbedding>(*embedding, r.effectiveGroupSize(),
                                                 r.effectiveBits(), mode),
        {r.effectiveBits(), r.effectiveGroupSize(), r.mode}};
  }
  auto replacement = layer.toQuantized(r.effectiveGroupSize(), r.effectiveBits(), mode);
  if (!replacement) return std::nullopt;
  return QuantizedModelConversionLayer{std::move(replacement),
                                       {r.effectiveBits(), r.effectiveGroupSize(), r.mode}};
}

// Expects a two-dimensional weight whose columns are a multiple of 32. In each block the value of
// largest magnitude, sign included, sets the step d = m / -8 and gets code 0. With m = 4, d is
// -0.5 and the bias 4: 4 becomes code 0, 0 becomes 8, and -4 would be 16 but is clipped to 15,
// which decodes to -3.5.
nn::QuantizedArrays q4ZeroQuantized(const mx::array& weight) {
  const int rows = weight.shape(0);
  const int columns = weight.shape(-1);
  auto blocks = mx::astype(mx::reshape(weight, {rows * (columns / 32), 32}), mx::float32);
  auto index = mx::argmax(mx::abs(blocks), /*axis=*/1, /*keepdims=*/true);
  auto m = mx::take_along_axis(blocks, index, 1);
  auto d = mx::divide(m, mx::array(-8.0f));
  auto isZero = mx::equal(d, mx::array(0.0f));
  // An all-zero block has d = 0. The inner choice avoids dividing by zero, the outer one sets the
  // inverse to 0, so each code is 8 and decodes to 0.
  auto inverse = mx::where(isZero, mx::array(0.0f),
                           mx::divide(mx::array(1.0f), mx::where(isZero, mx::array(1.0f), d)));
  auto codes =
      mx::astype(mx::clip(mx::floor(mx::add(mx::multiply(blocks, inverse), mx::array(8.5f))),
                          mx::array(0.0f), mx::array(15.0f)),
                 mx::uint32);
  std::vector<uint32_t> shiftValues;
  // Eight 4-bit codes share one 32-bit word, the first in the lowest bits: codes 1, 2 and six
  // zeros give 0x21. The shifted codes never overlap, so the sum acts as a bitwise or.
  for (uint32_t j = 0; j < 8; ++j) shiftValues.push_back(4 * j);
  auto shifts = mx::array(shiftValues.data(), {8}, mx::uint32);
  auto packed =
      mx::sum(mx::left_shift(mx::reshape(codes, {rows, columns / 8, 8}), shifts), /*axis=*/2);
  packed = mx::astype(packed, mx::uint32);
  auto scales = mx::astype(mx::reshape(d, {rows, columns / 32}), weight.dtype());
  // Computed from the scales after their cast to the weight's type, so that code 8 still cancels
  // the bias after rounding.
  auto biases = mx::astype(mx::multiply(scales, mx::array(-8.0f, weight.dtype())), weight.dtype());
  return {packed, scales, biases};
}

std::optional<EffectiveModelConversionQuantization> inferModelConversionQuantization(
    const mx::array& original, const mx::array& quantized, const mx::array& scales,
    QuantizationMode mode) {
  const int64_t inputs = original.shape(-1);
  const int64_t groups = scales.shape(-1);
  const int64_t packed = quantized.shape(-1);
  // More groups than inputs would make the group size below come out as 0.
  if (inputs < 1 || groups < 1 || groups > inputs) return std::nullopt;
  // The packed width counts 32-bit words: 4096 inputs in 512 words give 512 * 32 / 4096 = 4 bits,
  // and 64 scales per row give groups of 64.
  int64_t bits = packed * 32 / inputs;
  if (bits <= 0) return std::nullopt;
  return EffectiveModelConversionQuantization{static_cast<int>(bits),
                                              static_cast<int>(inputs / groups), mode};
}

}  // namespace corlith
