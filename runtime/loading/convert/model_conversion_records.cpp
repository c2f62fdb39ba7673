/*
 * Resolves the optional settings of a quantization request to concrete values, converts stages and
 * calibrations to names, and builds the conversion result. The three effective getters apply the
 * same precedence: q4Zero first, then the given value, then the mode's default.
 */
#include "runtime/loading/convert/model_conversion_records.h"

#include "platform/error/error.h"

namespace corlith {

namespace {
using Calibration = ModelConversionQuantizationCalibration;
// Indexed by the enum's numeric value, so the order must follow ModelConversionStage. A new stage
// needs a name here and a higher bound in modelConversionStageNamed.
constexpr std::string_view kStageNames[] = {"downloading",    "copyingFiles",
                                            "loadingWeights", "quantizing",
                                            "savingWeights",  "updatingConfiguration"};
}  // namespace

std::string calibrationName(Calibration calibration) {
  return calibration == Calibration::q4Zero ? "q4Zero" : "standard";
}

int ModelConversionQuantization::effectiveBits() const {
  // q4Zero overrides even a given value: bits set to 8 still yield 4.
  if (calibration == Calibration::q4Zero) return 4;
  if (bits) return *bits;
  return mode == QuantizationMode::mxfp8 ? 8 : 4;
}

int ModelConversionQuantization::effectiveGroupSize() const {
  if (calibration == Calibration::q4Zero) return 32;
  if (groupSize) return *groupSize;
  switch (mode) {
    case QuantizationMode::affine:
      return 64;
    case QuantizationMode::nvfp4:
      return 16;  // the only group size the mode has
    default:
      return 32;
  }
}

QuantizationMode ModelConversionQuantization::effectiveMode() const {
  return calibration == Calibration::q4Zero ? QuantizationMode::affine : mode;
}

const std::optional<ModelConversionQuantization>&
ModelConversionQuantizationDecision::quantization() const {
  // The return is a reference, so a skip needs an empty optional that outlives the call. For
  // quantize it points into the decision and is valid only as long as that is.
  static const std::optional<ModelConversionQuantization> none;
  if (auto* q = std::get_if<Quantize>(&v_)) return q->quantization;
  return none;
}

std::string stageName(ModelConversionStage stage) {
  return std::string(kStageNames[static_cast<int>(stage)]);
}

std::optional<ModelConversionStage> modelConversionStageNamed(std::string_view name) {
  for (int i = 0; i < 6; ++i)
    if (kStageNames[i] == name) return static_cast<ModelConversionStage>(i);
  return std::nullopt;
}

// Members are initialized in declaration order, so weightsURL copies the path before weightsURLs
// moves from it.
ModelConversionResult::ModelConversionResult(std::filesystem::path outputDirectory,
                                             std::filesystem::path weightsURL)
    : outputDirectory(std::move(outputDirectory)),
      weightsURL(weightsURL),
      weightsURLs{std::move(weightsURL)} {}

ModelConversionResult::ModelConversionResult(std::filesystem::path outputDirectory,
                                             std::vector<std::filesystem::path> weightsURLs)
    : outputDirectory(std::move(outputDirectory)), weightsURLs(std::move(weightsURLs)) {
  // The parameter has been moved from, so this-> is needed to reach the member. The check must
  // precede front(), which is undefined on an empty vector.
  if (this->weightsURLs.empty()) fatalError("ModelConversionResult needs at least one weight file");
  weightsURL = this->weightsURLs.front();
}

}  // namespace corlith
