// The OLMoE family ("olmoe"): a decoder whose attention RMS-normalises the whole projected
// queries and keys (heads x width) before the rotary layer of the shared factory, and whose
// every feed-forward "mlp" routes by a softmax over all experts, keeping the k most probable
// (optionally renormalised). Word embeddings are tied unless the record says otherwise.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

struct OlmoEConfiguration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;  // "num_key_value_heads", else the decoded number of attention heads
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  int numExperts = 0;
  int numExpertsPerToken = 0;
  bool normTopkProb = false;
  std::optional<float> clipQKV;  // "clip_qkv": queries, keys and values clipped to [-c, c]

  bool operator==(const OlmoEConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = OlmoEConfiguration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        field("head_dim", &C::headDimensions), requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize), field("num_key_value_heads", &C::kvHeads),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("rope_theta", &C::ropeTheta), field("rope_traditional", &C::ropeTraditional),
        field("rope_scaling", &C::ropeScaling),
        field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
        requiredField("num_experts", &C::numExperts),
        requiredField("num_experts_per_tok", &C::numExpertsPerToken),
        field("norm_topk_prob", &C::normTopkProb), field("clip_qkv", &C::clipQKV));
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
