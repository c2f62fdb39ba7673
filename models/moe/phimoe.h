// The PhiMoE family ("phimoe"): a decoder with biased layer norms, biased attention projections
// and head (tied to the embedding by "tie_word_embeddings", keeping its bias), the longrope rotary
// embedding (short factors always) with its query/key scale, and a sparse expert block
// "block_sparse_moe" routed by the sparse mixer (two experts whatever "num_experts_per_tok" says,
// as the reference does at inference; "router_jitter_noise" is its margin); every layer attends
// over "sliding_window" positions when that is set.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense/rope_scaling_with_factor_arrays.h"
#include "models/dense_transformer.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// Every key is required but "attention_bias" and "lm_head_bias" (biased when absent, as the
// published checkpoints are), "rope_scaling" and "original_max_position_embeddings" (today's
// tools write it inside the rotary settings, and not at all without scaling: then it is
// "max_position_embeddings", the unscaled rotary layer); the starts serve records built in code.
//
// The shared decoder fields (the rotary scaling with factor arrays) and PhiMoE's own.
struct PhiMoEConfiguration : BasicDecoderFields<int, RopeScalingWithFactorArrays> {
  PhiMoEConfiguration() {
    ropeTheta = 1000000.0f;
    vocabularySize = 32064;
    hiddenSize = 4096;
    intermediateSize = 6400;
    hiddenLayers = 32;
    attentionHeads = 32;
    kvHeads = 8;
    rmsNormEps = 1e-6f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "phimoe";
  int maxPositionEmbeddings = 131072;
  int originalMaxPositionEmbeddings = 4096;
  int numLocalExperts = 16;
  int numExpertsPerToken = 2;
  // The published checkpoints' biases; today's tools state them (and default to none).
  bool attentionBias = true;
  bool lmHeadBias = true;
  // The sparse mixer's relative margin (the reference's default when absent).
  float routerJitterNoise = 0.01f;
  std::optional<int64_t> slidingWindow;
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  bool operator==(const PhiMoEConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = PhiMoEConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            field("original_max_position_embeddings", &C::originalMaxPositionEmbeddings),
            requiredField("num_local_experts", &C::numLocalExperts),
            requiredField("num_experts_per_tok", &C::numExpertsPerToken),
            field("attention_bias", &C::attentionBias), field("lm_head_bias", &C::lmHeadBias),
            field("router_jitter_noise", &C::routerJitterNoise),
            field("sliding_window", &C::slidingWindow), field("hidden_act", &C::hiddenAct)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static PhiMoEConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

// SuScaledRoPE over the head width from the record's short factors at every length and its
// mscales ([1.0] for an absent list); "long_factor" is checked but not used, "type" and
// "factor" are not read.
std::shared_ptr<SuScaledRoPE> phiMoERope(const PhiMoEConfiguration& c);

DenseTransformerOptions phiMoEOptions(const PhiMoEConfiguration& c);

class PhiMoEModel : public DenseTransformerModel {
 public:
  explicit PhiMoEModel(const PhiMoEConfiguration& configuration);
  std::string typeName() const override { return "PhiMoEModel"; }

  // Per-expert matrices stacked; nothing dropped.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const PhiMoEConfiguration configuration;
};

}  // namespace corlith
