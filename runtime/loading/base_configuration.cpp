/*
 * Decodes and encodes the shared config.json record and answers lookups on it. The quantization
 * object needs its own codec because one flat map mixes global settings with layer paths: decoding
 * separates them and encoding merges them again. Layer lookups use the per-layer record, which
 * carries its own copy of the global setting as the fallback.
 */
#include "runtime/loading/base_configuration.h"

#include <array>
#include <string_view>

namespace corlith {

namespace {

using Quantization = BaseConfiguration::Quantization;

// Keys of the "quantization" object that are global settings, not layer paths.
constexpr std::array<std::string_view, 6> kGlobalQuantizationKeys = {
    "group_size", "bits", "mode", "quant_method", "linear_class", "quantization_mode"};

// A key missing from the list is taken for a layer path, so a new global setting must be added
// there or its value is decoded as a layer entry.
bool isGlobalKey(std::string_view key) {
  for (auto k : kGlobalQuantizationKeys)
    if (k == key) return true;
  return false;
}

// Reads one settings object, global or per layer, and checks its mode. An absent mode passes and
// stays absent, so it is not turned into an explicit "affine".
Quantization decodeQuantization(const JSONValue& v, const std::string& path) {
  Quantization q = decodeFields<Quantization>(v, path);
  if (q.storedMode && *q.storedMode != "affine" && *q.storedMode != "mxfp4" &&
      *q.storedMode != "mxfp8" && *q.storedMode != "nvfp4")
    throw DecodingError::dataCorrupted(
        coding::child(path, "mode"),
        "Cannot initialize QuantizationMode from invalid String value " + *q.storedMode);
  return q;
}

}  // namespace

BaseConfiguration::QuantizationContainer
JSONCoding<BaseConfiguration::QuantizationContainer>::decode(const JSONValue& v,
                                                             const std::string& path) {
  BaseConfiguration::QuantizationContainer c;
  c.quantization = decodeQuantization(v, path);
  c.perLayerQuantization.quantization = c.quantization;
  // With group_size 64, bits 4, "lm_head": false and an object of 32 and 8 for
  // "model.embed_tokens", lm_head is skipped, the embedding gets 32 and 8, and other layers fall
  // back to 64 and 4.
  for (const auto& [key, value] : v.asObject()) {
    if (isGlobalKey(key)) continue;
    if (value.isBool()) {
      // true: the layer follows the global setting, so nothing is recorded.
      if (!value.asBool())
        c.perLayerQuantization.perLayerQuantization[key] =
            BaseConfiguration::QuantizationOption::skip();
      continue;
    }
    c.perLayerQuantization.perLayerQuantization[key] =
        BaseConfiguration::QuantizationOption::quantize(
            decodeQuantization(value, coding::child(path, key)));
  }
  return c;
}

// Layers given as true were never recorded, so they are not written back; they still resolve to
// the global setting after another decode.
JSONValue JSONCoding<BaseConfiguration::QuantizationContainer>::encode(
    const BaseConfiguration::QuantizationContainer& c) {
  JSONObject out;
  encodeFields(out, c.quantization);
  for (const auto& [path, option] : c.perLayerQuantization.perLayerQuantization)
    out.set(path, option.isSkip() ? JSONValue(false)
                                  : JSONCoding<Quantization>::encode(*option.settings));
  return out;
}

std::optional<Quantization> BaseConfiguration::PerLayerQuantization::quantizationFor(
    const std::string& layerPath) const {
  auto it = perLayerQuantization.find(layerPath);
  // An entry that is found ends the lookup even when its settings are empty. Falling through would
  // give a skipped layer the global setting.
  if (it != perLayerQuantization.end()) return it->second.settings;
  return quantization;
}

std::optional<Quantization> BaseConfiguration::quantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->quantization;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization()
    const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->perLayerQuantization;
}

// The set drops duplicates and orders the ids, so [2, 1, 2] gives {1, 2}.
std::set<int64_t> BaseConfiguration::effectiveEOSTokenIds() const {
  const std::optional<IntOrIntArray>* ids = &eosTokenIds;
  if (!*ids && textConfiguration) ids = &textConfiguration->eosTokenIds;
  if (!*ids) return {};
  return std::set<int64_t>((*ids)->values().begin(), (*ids)->values().end());
}

BaseConfiguration BaseConfiguration::decode(const JSONValue& configJSON) {
  return decodeRecord<BaseConfiguration>(configJSON);
}

JSONValue BaseConfiguration::encode() const { return encodeRecord(*this); }

}  // namespace corlith
