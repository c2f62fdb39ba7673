/*
 * Decodes the record, settles the head width from one of three sources, and maps the result onto
 * the shared decoder's options. The rotary layer is chosen when the factory runs: scalingAlpha
 * decides between the alpha-scaled layer and the general one.
 */
#include "models/dense/hunyuan.h"

namespace corlith::hunyuan {

HunyuanConfiguration HunyuanConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<HunyuanConfiguration>(json);
  // Follows the source of the width, so that errors name the key the value came from. "head_dim"
  // wins over "attention_head_dim", and the quotient is used only when both are absent.
  std::string headDimKey = "head_dim";
  if (keyAbsent(json, "head_dim")) {
    if (!keyAbsent(json, "attention_head_dim")) {
      headDimKey = "attention_head_dim";
      c.headDim = JSONCoding<int>::decode(json["attention_head_dim"], headDimKey);
    } else {
      headDimKey = "hidden_size";
      c.headDim = c.attentionHeads != 0 ? c.hiddenSize / c.attentionHeads : 0;
    }
  }
  // The limit after this check is needed because a width of 2 would make the exponent's divisor
  // zero.
  checkDenseShape(c, c.headDim, headDimKey);
  // The rotary base is raised to D / (D - 2).
  if (c.headDim <= 2)
    throw DecodingError::dataCorrupted(
        headDimKey, headDimKey + " must be greater than 2; received " + std::to_string(c.headDim));
  return c;
}

JSONValue HunyuanConfiguration::encode() const { return encodeRecord(*this); }

std::optional<float> HunyuanConfiguration::scalingAlpha() const {
  if (!ropeScaling || ropeType(*ropeScaling) != "dynamic") return std::nullopt;
  auto it = ropeScaling->find("alpha");
  if (it == ropeScaling->end()) return std::nullopt;
  auto alpha = it->second.asFloat();
  // An alpha of 0 counts as absent, since a base multiplied by a power of 0 would collapse to 0;
  // hunyuanOptions then falls back to initializeRope with the same scaling record.
  if (!alpha || *alpha == 0.0f) return std::nullopt;
  return alpha;
}

DenseTransformerOptions hunyuanOptions(const HunyuanConfiguration& c) {
  auto o = denseSizes(c, c.headDim);
  o.qkvBias = o.oBias = c.attentionBias;
  if (c.useQkNorm) o.qkNorm = QKNormPlacement::afterRotation;
  o.keys.qNorm = "query_layernorm";
  o.keys.kNorm = "key_layernorm";
  o.makeRope = [c](int) -> std::shared_ptr<RoPELayer> {
    if (auto alpha = c.scalingAlpha())
      return std::make_shared<DynamicNTKAlphaRoPE>(c.headDim, c.ropeTheta, *alpha, false);
    return initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  };
  return o;
}

HunyuanModel::HunyuanModel(const HunyuanConfiguration& configuration)
    : DenseTransformerModel(hunyuanOptions(configuration)), configuration(configuration) {}

WeightMap HunyuanModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::hunyuan
