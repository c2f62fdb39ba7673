// The Phi-3 family ("phi3"): the pre-norm decoder with one fused "qkv_proj" (all query heads,
// then the key heads, then the value heads), one fused "gate_up_proj" (gate rows first), no
// biases, and its own rotary choice over trunc(partial_rotary_factor x head width) features
// ("type" or "rope_type" names it): "longrope" (or the older "su" and "yarn") with both factor
// lists gives the long-context layer, its scale from "attention_factor", else "factor", else the
// ratio of the context lengths; "linear" with a factor scales positions by 1/factor; no type or
// "default" is plain. Another type is refused, naming it. Every layer sees at most
// "sliding_window" positions when set.
#pragma once

#include <memory>
#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense/rope_scaling_with_factor_arrays.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::phi3 {

// The shared decoder fields, "rope_scaling" with its factor lists, and Phi-3's own.
struct Phi3Configuration : BasicDecoderFields<int, RopeScalingWithFactorArrays> {
  Phi3Configuration() { tieWordEmbeddings = false; }
  bool ropeTraditional = false;
  float partialRotaryFactor = 1.0f;
  int maxPositionEmbeddings = 4096;
  int originalMaxPositionEmbeddings = 4096;
  std::optional<int64_t> slidingWindow;

  bool operator==(const Phi3Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = Phi3Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("rope_traditional", &C::ropeTraditional),
            field("partial_rotary_factor", &C::partialRotaryFactor),
            defaultedField("max_position_embeddings", &C::maxPositionEmbeddings),
            field("original_max_position_embeddings", &C::originalMaxPositionEmbeddings),
            field("sliding_window", &C::slidingWindow)));
  }

  static Phi3Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
  int ropeDims() const;
};

// The family's rotary choice for `dims` rotated features. Another type, and a long-context
// layer without both factor lists or whose list does not fit the rotated width, are refused
// with invalidConfiguration.
std::shared_ptr<RoPELayer> phi3Rope(const Phi3Configuration& c, int dims);

using Phi3Attention = DenseAttention;
using Phi3TransformerBlock = DenseTransformerBlock;
using Phi3ModelInner = DenseModelInner;

DenseTransformerOptions phi3Options(const Phi3Configuration& c);

class Phi3Model : public DenseTransformerModel {
 public:
  explicit Phi3Model(const Phi3Configuration& configuration);
  std::string typeName() const override { return "Phi3Model"; }

  // The lm-head filter only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Phi3Configuration configuration;
};

}  // namespace corlith::phi3
