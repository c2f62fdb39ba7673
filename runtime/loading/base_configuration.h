// The keys of config.json that mean the same in every model: "model_type", "quantization"
// (global and per layer), and the end-of-sequence ids ("eos_token_id", top level or inside
// "text_config"). Every other key belongs to the model family's own record.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "runtime/loading/string_or_number.h"

namespace corlith {

struct BaseConfiguration {
  // One quantization setting. `storedMode` is the "mode" key as written ("affine", "mxfp4",
  // "mxfp8", "nvfp4"); `mode()` answers "affine" when none was written.
  struct Quantization {
    int groupSize = 64;
    int bits = 4;
    std::optional<std::string> storedMode;

    Quantization() = default;
    Quantization(int groupSize, int bits, std::optional<std::string> mode = std::nullopt)
        : groupSize(groupSize), bits(bits), storedMode(std::move(mode)) {}
    std::string mode() const { return storedMode.value_or("affine"); }
    std::tuple<int, int, std::string> asTuple() const { return {groupSize, bits, mode()}; }
    // An absent mode differs from an explicit "affine".
    bool operator==(const Quantization&) const = default;

    static auto codingFields() {
      return std::make_tuple(requiredField("group_size", &Quantization::groupSize),
                             requiredField("bits", &Quantization::bits),
                             field("mode", &Quantization::storedMode));
    }
  };

  // A per-layer entry: quantize with these settings, or leave the layer unquantized.
  struct QuantizationOption {
    static QuantizationOption quantize(Quantization q) { return QuantizationOption{q}; }
    static QuantizationOption skip() { return QuantizationOption{}; }
    bool isSkip() const { return !settings; }
    std::optional<Quantization> settings;  // absent for skip
    bool operator==(const QuantizationOption&) const = default;
  };

  struct PerLayerQuantization {
    std::optional<Quantization> quantization;  // the global setting
    // Layer path as written in the file ("model.embed_tokens", "lm_head") to its entry.
    std::map<std::string, QuantizationOption> perLayerQuantization;

    // The settings weight loading uses for the layer at `layerPath`: its own entry (a skip gives
    // none; a per-layer object's own mode, "affine" when it has none), else the global setting.
    std::optional<Quantization> quantizationFor(const std::string& layerPath) const;
    bool operator==(const PerLayerQuantization&) const = default;
  };

  // The decoded "quantization" object.
  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;
    bool operator==(const QuantizationContainer&) const = default;
  };

  struct TextConfiguration {
    std::optional<IntOrIntArray> eosTokenIds;
    static auto codingFields() {
      return std::make_tuple(field("eos_token_id", &TextConfiguration::eosTokenIds));
    }
    bool operator==(const TextConfiguration&) const = default;
  };

  std::string modelType;
  std::optional<QuantizationContainer> quantizationContainer;
  std::optional<TextConfiguration> textConfiguration;
  std::optional<IntOrIntArray> eosTokenIds;

  std::optional<Quantization> quantization() const;
  std::optional<PerLayerQuantization> perLayerQuantization() const;
  // The top-level ids when the key was read (even an empty list), else text_config's, else none.
  std::set<int64_t> effectiveEOSTokenIds() const;

  // Throws DecodingError (path-named) for a missing "model_type", a malformed "quantization" or
  // an "eos_token_id" that is neither an integer nor an integer list.
  static BaseConfiguration decode(const JSONValue& configJSON);
  JSONValue encode() const;

  static auto codingFields() {
    return std::make_tuple(requiredField("model_type", &BaseConfiguration::modelType),
                           field("quantization", &BaseConfiguration::quantizationContainer),
                           field("text_config", &BaseConfiguration::textConfiguration),
                           field("eos_token_id", &BaseConfiguration::eosTokenIds));
  }
  bool operator==(const BaseConfiguration&) const = default;
};

template <>
struct JSONCoding<BaseConfiguration::QuantizationContainer> {
  static BaseConfiguration::QuantizationContainer decode(const JSONValue& v,
                                                         const std::string& path);
  static JSONValue encode(const BaseConfiguration::QuantizationContainer& c);
};

}  // namespace corlith
