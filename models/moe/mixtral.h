// The Mixtral family ("mixtral"): the Llama-shaped decoder whose every feed-forward is a sparse
// expert block "block_sparse_moe" routed by a softmax over the k best router logits. Checkpoints
// with one "w1"/"w2"/"w3" matrix per expert are stacked into "switch_mlp" gate/down/up. A
// "head_dim" sets the head width (else hidden_size / heads), a "sliding_window" limits every
// layer to that many positions (rotating caches), a "rope_scaling" scales the rotary layer.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// The shared decoder fields and Mixtral's own.
struct MixtralConfiguration : DecoderFields {
  // The required sizes start from the large model's values; they only serve records built in
  // code.
  MixtralConfiguration() {
    vocabularySize = 32000;
    hiddenSize = 4096;
    intermediateSize = 14336;
    hiddenLayers = 32;
    attentionHeads = 32;
    kvHeads = 8;  // decoded: "num_key_value_heads", else the number of attention heads
    rmsNormEps = 1e-5f;
    ropeTheta = 1e6f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "mixtral";
  int numLocalExperts = 8;
  int numExpertsPerToken = 2;
  bool ropeTraditional = false;
  std::optional<int> headDimensions;
  std::optional<int64_t> slidingWindow;
  std::optional<int> maxPositionEmbeddings;
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  bool operator==(const MixtralConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{
      .kvHeadsDefaultToHeads = true, .rmsNormEpsOptional = true, .vocabularySizeOptional = true};
  static constexpr auto codingFields() {
    using C = MixtralConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("num_local_experts", &C::numLocalExperts),
                        field("num_experts_per_tok", &C::numExpertsPerToken),
                        field("rope_traditional", &C::ropeTraditional),
                        field("head_dim", &C::headDimensions),
                        field("sliding_window", &C::slidingWindow),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("hidden_act", &C::hiddenAct)));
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
