// The Mixtral family ("mixtral"): the Llama-shaped decoder whose every feed-forward is a sparse
// expert block "block_sparse_moe" routed by a softmax over the k best router logits. Checkpoints
// with one "w1"/"w2"/"w3" matrix per expert are stacked into "switch_mlp" gate/down/up. A
// "head_dim" sets the head width (else hidden_size / heads), a "sliding_window" limits every
// layer to that many positions (rotating caches), a "rope_scaling" scales the rotary layer.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

struct MixtralConfiguration {
  std::string modelType = "mixtral";
  int vocabularySize = 32000;
  // Required when decoded; these starts only serve records built in code.
  int hiddenSize = 4096;
  int intermediateSize = 14336;
  int hiddenLayers = 32;
  int attentionHeads = 32;
  int kvHeads = 8;  // "num_key_value_heads", else the decoded number of attention heads
  int numLocalExperts = 8;
  int numExpertsPerToken = 2;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 1e6f;
  bool ropeTraditional = false;
  bool tieWordEmbeddings = false;
  std::optional<int> headDimensions;
  std::optional<int64_t> slidingWindow;
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<int> maxPositionEmbeddings;

  bool operator==(const MixtralConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = MixtralConfiguration;
    return std::make_tuple(
        field("model_type", &C::modelType), field("vocab_size", &C::vocabularySize),
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("num_attention_heads", &C::attentionHeads),
        field("num_key_value_heads", &C::kvHeads),
        field("num_local_experts", &C::numLocalExperts),
        field("num_experts_per_tok", &C::numExpertsPerToken),
        field("rms_norm_eps", &C::rmsNormEps), field("rope_theta", &C::ropeTheta),
        field("rope_traditional", &C::ropeTraditional),
        field("tie_word_embeddings", &C::tieWordEmbeddings), field("head_dim", &C::headDimensions),
        field("sliding_window", &C::slidingWindow), field("rope_scaling", &C::ropeScaling),
        field("max_position_embeddings", &C::maxPositionEmbeddings));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static MixtralConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const {
    if (headDimensions) return *headDimensions;
    return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
  }
};

using MixtralSparseMoeBlock = moe::SoftmaxRoutedMoE;

DenseTransformerOptions mixtralOptions(const MixtralConfiguration& c);

class MixtralModel : public DenseTransformerModel {
 public:
  explicit MixtralModel(const MixtralConfiguration& configuration);
  std::string typeName() const override { return "MixtralModel"; }

  // Tied heads dropped, per-expert matrices stacked.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  // With a window: rotating caches of the window.
  KVCacheList newCache(const GenerateParameters* parameters) override;

  const MixtralConfiguration configuration;
};

}  // namespace corlith
