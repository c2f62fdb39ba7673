// The Cohere family ("cohere"): parallel blocks (one LayerNorm with a scale and no offset feeding
// attention and MLP side by side), no projection biases, with "use_qk_norm" per-head query and
// key LayerNorms (a scale per head and feature, no offset) before the rotation, the traditional
// (adjacent-pair) rotary layer always ("rope_traditional" is never read and always written
// true) with any "rope_scaling", and the embedding as output head unless "tie_word_embeddings"
// is false (then "lm_head"), its logits times "logit_scale". The weight filter changes nothing.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::cohere {

struct CohereConfiguration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float layerNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  float ropeTheta = 8000000.0f;
  bool ropeTraditional = true;  // written only
  std::optional<RoPEScalingConfig> ropeScaling;
  float logitScale = 0;
  bool useQKNorm = false;
  std::optional<int> maxPositionEmbeddings;
  std::optional<bool> tieWordEmbeddings;  // absent: tied
  std::optional<bool> attentionBias;      // absent: no biases

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const CohereConfiguration&) const = default;

  // Read in this order; "rope_traditional" is not among them.
  static constexpr auto codingFields() {
    using C = CohereConfiguration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("layer_norm_eps", &C::layerNormEps),
        requiredField("vocab_size", &C::vocabularySize),
        requiredField("num_key_value_heads", &C::kvHeads), field("rope_theta", &C::ropeTheta),
        field("rope_scaling", &C::ropeScaling), requiredField("logit_scale", &C::logitScale),
        field("use_qk_norm", &C::useQKNorm),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("hidden_act", &C::hiddenAct),
        field("attention_bias", &C::attentionBias));
  }
  // Written in this order.
  static constexpr auto encodingFields() {
    using C = CohereConfiguration;
    return std::make_tuple(
        field("hidden_size", &C::hiddenSize), field("num_hidden_layers", &C::hiddenLayers),
        field("intermediate_size", &C::intermediateSize),
        field("num_attention_heads", &C::attentionHeads), field("num_key_value_heads", &C::kvHeads),
        field("rope_theta", &C::ropeTheta), field("vocab_size", &C::vocabularySize),
        field("layer_norm_eps", &C::layerNormEps), field("logit_scale", &C::logitScale),
        field("rope_traditional", &C::ropeTraditional), field("rope_scaling", &C::ropeScaling),
        field("use_qk_norm", &C::useQKNorm),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("hidden_act", &C::hiddenAct),
        field("attention_bias", &C::attentionBias));
  }

  static CohereConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

using CohereAttention = DenseAttention;
using CohereMLP = GatedMLP;
using CohereTransformerBlock = DenseTransformerBlock;
using CohereModelInner = DenseModelInner;

DenseTransformerOptions cohereOptions(const CohereConfiguration& c);

class CohereModel : public DenseTransformerModel {
 public:
  explicit CohereModel(const CohereConfiguration& configuration);
  std::string typeName() const override { return "CohereModel"; }

  const CohereConfiguration configuration;
};

}  // namespace corlith::cohere
