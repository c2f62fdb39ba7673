// The "rope_scaling" object of the long-context rotary embedding with per-frequency factor
// lists, as the Phi-3 and PhiMoE records hold it. Every key is optional (absent or null leaves
// the field empty), nothing is validated or defaulted, keys it does not name are ignored, and
// a value of the wrong type fails the whole record.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/loading/record_decoding.h"

namespace corlith {

struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor;
  std::optional<std::vector<float>> shortFactor;
  std::optional<float> factor;
  std::optional<std::string> type;
  std::optional<std::string> ropeType;  // the newer spelling of "type"
  std::optional<float> longMScale;
  std::optional<float> shortMScale;
  std::optional<float> attentionFactor;

  bool operator==(const RopeScalingWithFactorArrays&) const = default;

  // "type", else "rope_type".
  std::optional<std::string> kind() const { return type ? type : ropeType; }

  // Read in field order.
  static constexpr auto codingFields() {
    using C = RopeScalingWithFactorArrays;
    return std::make_tuple(
        field("long_factor", &C::longFactor), field("short_factor", &C::shortFactor),
        field("factor", &C::factor), field("type", &C::type), field("rope_type", &C::ropeType),
        field("long_mscale", &C::longMScale), field("short_mscale", &C::shortMScale),
        field("attention_factor", &C::attentionFactor));
  }
  // Written in the record's own key order: "type", "rope_type", "factor", "long_factor",
  // "short_factor", "long_mscale", "short_mscale", "attention_factor"; absent fields are left out.
  static constexpr auto encodingFields() {
    using C = RopeScalingWithFactorArrays;
    return std::make_tuple(
        field("type", &C::type), field("rope_type", &C::ropeType), field("factor", &C::factor),
        field("long_factor", &C::longFactor), field("short_factor", &C::shortFactor),
        field("long_mscale", &C::longMScale), field("short_mscale", &C::shortMScale),
        field("attention_factor", &C::attentionFactor));
  }
};

template <>
struct JSONCoding<RopeScalingWithFactorArrays> {
  static RopeScalingWithFactorArrays decode(const JSONValue& v, const std::string& path) {
    return decodeFields<RopeScalingWithFactorArrays>(v, path);
  }
  static JSONValue encode(const RopeScalingWithFactorArrays& r) {
    JSONObject out;
    std::apply([&](const auto&... f) { (coding::encodeField(out, r, f), ...); },
               RopeScalingWithFactorArrays::encodingFields());
    return out;
  }
};

}  // namespace corlith
