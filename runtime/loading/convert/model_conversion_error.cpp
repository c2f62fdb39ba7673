/*
 * Builds each conversion error from a case name, a payload, a readable message and, where one
 * folder is concerned, that folder. Equality looks at the case name and payload only, so message
 * wording can change without affecting comparisons, while payload text cannot. Settings are
 * therefore rendered twice, in one form for the payload and another for the message.
 */
#include "runtime/loading/convert/model_conversion_error.h"

#include "runtime/loading/convert/model_conversion_records.h"

namespace corlith {

namespace {
std::string orDefault(const std::optional<int>& v) { return v ? std::to_string(*v) : "default"; }
// The form for messages: bits 4 with no group size in affine mode reads "bits 4, group size
// default, mode affine". Calibration is left out, so settings that differ only there read the
// same.
std::string describe(const ModelConversionQuantization& q) {
  return "bits " + orDefault(q.bits) + ", group size " + orDefault(q.groupSize) + ", mode " +
         quantizationModeName(q.mode);
}
// The form for payloads, which takes part in equality. Unset values appear as "nil" and
// calibration is included, so two settings that differ only in calibration give unequal errors
// even when their messages match.
std::string renderQuantization(const ModelConversionQuantization& q) {
  return "ModelConversionQuantization(bits: " + (q.bits ? std::to_string(*q.bits) : "nil") +
         ", groupSize: " + (q.groupSize ? std::to_string(*q.groupSize) : "nil") +
         ", mode: " + quantizationModeName(q.mode) +
         ", calibration: " + calibrationName(q.calibration) + ")";
}
}  // namespace

// Private, so new errors come from the named factories, which keep case name, payload order and
// message together. A factory that passes no directory leaves directory() empty.
ModelConversionError::ModelConversionError(const char* caseName, std::vector<std::string> payload,
                                           std::string message, std::filesystem::path directory)
    : Error("ModelConversion", caseName, std::move(payload), std::move(message)),
      directory_(std::move(directory)) {}

ModelConversionError ModelConversionError::outputDirectoryExists(const std::filesystem::path& out) {
  return ModelConversionError(
      "outputDirectoryExists", {quoted(out.string())},
      "Cannot save to " + out.string() +
          " because it already exists. Delete it, choose a new path, or set "
          "overwriteExistingOutput.",
      out);
}

// Carries the output path, not the source or tokenizer folder it collided with, so the error alone
// does not tell which of the two it was.
ModelConversionError ModelConversionError::outputDirectoryMatchesSource(
    const std::filesystem::path& out) {
  return ModelConversionError(
      "outputDirectoryMatchesSource", {quoted(out.string())},
      "Cannot convert in place at " + out.string() +
          ". Choose an output directory separate from the source model and tokenizer "
          "directories.",
      out);
}

ModelConversionError ModelConversionError::noSafetensorsFiles(const std::filesystem::path& dir) {
  return ModelConversionError("noSafetensorsFiles", {quoted(dir.string())},
                              "No safetensors weights were found in " + dir.string() + ".", dir);
}

ModelConversionError ModelConversionError::unsupportedPyTorchWeights(
    const std::filesystem::path& dir) {
  return ModelConversionError(
      "unsupportedPyTorchWeights", {quoted(dir.string())},
      "PyTorch .bin weights in " + dir.string() + " are not supported. Use a safetensors model.",
      dir);
}

// Names the folder even when a single file's header gave the quantization away, so errors from the
// configuration check and the header check on one folder compare equal.
ModelConversionError ModelConversionError::sourceAlreadyQuantized(
    const std::filesystem::path& dir) {
  return ModelConversionError(
      "sourceAlreadyQuantized", {quoted(dir.string())},
      "The source model in " + dir.string() +
          " is already quantized. Re-quantizing is not supported by this conversion "
          "helper.",
      dir);
}

ModelConversionError ModelConversionError::invalidShardSize(int64_t size) {
  return ModelConversionError(
      "invalidShardSize", {std::to_string(size)},
      "Shard size must be greater than zero, got " + std::to_string(size) + ".");
}

// The calibration is passed apart from the settings, which also hold one; the payload shows both,
// so callers should pass `q.calibration` to keep them in agreement.
ModelConversionError ModelConversionError::incompatibleCalibration(
    ModelConversionQuantizationCalibration calibration, const ModelConversionQuantization& q) {
  return ModelConversionError(
      "incompatibleCalibration", {calibrationName(calibration), renderQuantization(q)},
      calibrationName(calibration) +
          " calibration requires bits 4, group size 32, and affine mode, but got " + describe(q) +
          ".");
}

// The reason is part of the payload, so the same settings refused for different reasons are
// unequal errors.
ModelConversionError ModelConversionError::invalidQuantization(const ModelConversionQuantization& q,
                                                               const std::string& reason) {
  return ModelConversionError("invalidQuantization", {renderQuantization(q), quoted(reason)},
                              "Cannot quantize with " + describe(q) + ": " + reason);
}

ModelConversionError ModelConversionError::modelHasNoParameters(const std::filesystem::path& dir) {
  return ModelConversionError(
      "modelHasNoParameters", {quoted(dir.string())},
      "The model built for " + dir.string() + " has no parameters to convert.", dir);
}

// Takes an exact path or a pattern and reports it as given; no folder is attached.
ModelConversionError ModelConversionError::layerNotFound(const std::string& pathOrPattern) {
  return ModelConversionError("layerNotFound", {quoted(pathOrPattern)},
                              "No layer of the model is at " + pathOrPattern +
                                  " (layers are named by dotted module paths, for example "
                                  "model.layers.0.self_attn.q_proj).");
}

// Both folder and reason are in the payload, so a change in the tokenizer's own error text makes
// the errors unequal.
ModelConversionError ModelConversionError::tokenizerDoesNotLoad(const std::filesystem::path& dir,
                                                                const std::string& reason) {
  return ModelConversionError("tokenizerDoesNotLoad", {quoted(dir.string()), quoted(reason)},
                              "The tokenizer files of " + dir.string() + " do not load: " + reason,
                              dir);
}

}  // namespace corlith
