/*
 * Converts an adapter configuration between its JSON form and the struct used in code. Decoding
 * goes through private records that mirror the file's key names, then maps the type name to the
 * enum and validates, so a decoded configuration has passed the same checks as validate().
 * Encoding builds the JSON objects by hand and does not validate.
 */
#include "runtime/adapters/lora_configuration.h"

#include <charconv>
#include <cstdlib>

#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

std::string fineTuneTypeName(LoRAConfiguration::FineTuneType type) {
  return type == LoRAConfiguration::FineTuneType::dora ? "dora" : "lora";
}

namespace {

// The zeros are only starting values: rank and scale must be present in the file, while a missing
// dropout stays 0 and missing keys stay absent.
struct StoredParameters {
  int rank = 0;
  float scale = 0;
  float dropout = 0;
  std::optional<std::vector<std::string>> keys;
  static auto codingFields() {
    return std::make_tuple(requiredField("rank", &StoredParameters::rank),
                           requiredField("scale", &StoredParameters::scale),
                           field("dropout", &StoredParameters::dropout),
                           field("keys", &StoredParameters::keys));
  }
};

struct StoredConfiguration {
  int numLayers = 0;
  std::string fineTuneType;
  StoredParameters loraParameters;
  static auto codingFields() {
    return std::make_tuple(requiredField("num_layers", &StoredConfiguration::numLayers),
                           requiredField("fine_tune_type", &StoredConfiguration::fineTuneType),
                           requiredField("lora_parameters", &StoredConfiguration::loraParameters));
  }
};

}  // namespace

void LoRAConfiguration::LoRAParameters::validate() const {
  // A rank of 0 would make every later scale alpha / rank and every output NaN.
  limits::requirePositive("lora_parameters.rank", rank);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(dropout >= 0.0f && dropout < 1.0f))
    throw DecodingError::dataCorrupted("lora_parameters.dropout",
                                       "LoRA dropout must be in the range [0, 1)");
}

void LoRAConfiguration::validate() const {
  limits::requireNonNegative("num_layers", numLayers);
  loraParameters.validate();
}

LoRAConfiguration LoRAConfiguration::decode(const JSONValue& json) {
  auto stored = decodeRecord<StoredConfiguration>(json);
  LoRAConfiguration c;
  c.numLayers = stored.numLayers;
  if (stored.fineTuneType == "lora")
    c.fineTuneType = FineTuneType::lora;
  else if (stored.fineTuneType == "dora")
    c.fineTuneType = FineTuneType::dora;
  else
    throw DecodingError::dataCorrupted(
        "fine_tune_type",
        "Cannot initialize FineTuneType from invalid String value " + stored.fineTuneType);
  // Filled by position, so the order must follow the struct's declaration. Scale and dropout are
  // both floats, and swapping them would still compile.
  c.loraParameters = {stored.loraParameters.rank, stored.loraParameters.scale,
                      stored.loraParameters.dropout, stored.loraParameters.keys};
  c.validate();
  return c;
}

namespace {
// 0.1f written as 0.1, not as the double nearest to the float.
double shortestDouble(float f) {
  // to_chars gives the fewest digits that read back as the same float, and strtod turns them into
  // the double JSON will print. A direct cast of 0.1f would be written as about 0.10000000149. The
  // buffer has ample room for the shortest form of a float.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
}
}  // namespace

JSONValue LoRAConfiguration::encode() const {
  JSONObject parameters;
  parameters.set("rank", static_cast<int64_t>(loraParameters.rank));
  parameters.set("scale", shortestDouble(loraParameters.scale));
  parameters.set("dropout", shortestDouble(loraParameters.dropout));
  // Left out when absent, so that decoding gives absent again and the model's defaults still
  // apply; an empty list is written and means no paths.
  if (loraParameters.keys) parameters.set("keys", encodeRecord(*loraParameters.keys));
  JSONObject out;
  out.set("num_layers", static_cast<int64_t>(numLayers));
  out.set("fine_tune_type", fineTuneTypeName(fineTuneType));
  out.set("lora_parameters", std::move(parameters));
  return out;
}

}  // namespace corlith
