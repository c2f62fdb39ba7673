// The OLMoE family ("olmoe"): a decoder whose attention RMS-normalises the whole projected
// queries and keys (heads x width) before the rotary layer of the shared factory, and whose
// every feed-forward "mlp" routes by a softmax over all experts, keeping the k most probable
// (optionally renormalised). Word embeddings are tied unless the record says otherwise.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields and OLMoE's own.
struct OlmoEConfiguration : DecoderFields {
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  bool ropeTraditional = false;
  bool attentionBias = false;
  bool mlpBias = false;
  int numExperts = 0;
  int numExpertsPerToken = 0;
  bool normTopkProb = false;
  std::optional<float> clipQKV;  // "clip_qkv": queries, keys and values clipped to [-c, c]
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  bool operator==(const OlmoEConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = OlmoEConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_traditional", &C::ropeTraditional),
                        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
                        requiredField("num_experts", &C::numExperts),
                        requiredField("num_experts_per_tok", &C::numExpertsPerToken),
                        field("norm_topk_prob", &C::normTopkProb), field("clip_qkv", &C::clipQKV),
                        field("hidden_act", &C::hiddenAct)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static OlmoEConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // "head_dim", else hidden / heads.
  int headDim() const {
    return headDimensions ? *headDimensions : attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
  }
};

using OlmoeSparseMoeBlock = moe::SoftmaxRoutedMoE;

DenseTransformerOptions olmoEOptions(const OlmoEConfiguration& c);

class OlmoEModel : public DenseTransformerModel {
 public:
  // Throws ModelFactoryError for rope settings the rotary factory refuses.
  explicit OlmoEModel(const OlmoEConfiguration& configuration);
  std::string typeName() const override { return "OlmoEModel"; }

  // Tied heads dropped; per-expert "weight", "scales", "biases" and (mlp_bias) "bias" stacked.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const OlmoEConfiguration configuration;
};

}  // namespace corlith
