// The GLM-4 MoE family ("glm4_moe"): the pre-norm dense decoder with an explicit head width
// (hidden / heads when "head_dim" <= 0), a rotary step over the leading trunc(factor x width)
// features, optional per-head query/key RMS norms before it, biased q/k/v (never o_proj) when
// "attention_bias"; a SwiGLU MLP in the first "first_k_dense_replace" layers and experts after,
// routed by float32 sigmoid (or softmax) scores, a choice-only correction bias, the groups with
// the best two-expert sums when n_group > 1, the plain scores as weights (renormalised without
// epsilon when norm_topk_prob, a single expert too), always times routed_scaling_factor;
// optional shared experts. Tool calls in the glm4 format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "models/moe/expert_feed_forward.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields (64-bit sizes) and GLM-4 MoE's own.
struct GLM4MoEConfiguration : DecoderFields64 {
  GLM4MoEConfiguration() { tieWordEmbeddings = false; }
  std::string modelType;
  int64_t maxPositionEmbeddings = 0;
  int64_t moeIntermediateSize = 0;
  bool normTopkProb = false;
  int64_t nGroup = 0;
  int64_t headDim = 0;
  int64_t topkGroup = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 0;
  int64_t numExpertsPerTok = 0;
  int64_t firstKDenseReplace = 0;
  bool useQkNorm = false;
  bool attentionBias = false;
  float partialRotaryFactor = 0.5f;
  std::string scoringFunc = "sigmoid";
  std::string topkMethod = "noaux_tc";
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  static constexpr DecoderFieldRules decoderRules{.tieWordEmbeddingsRequired = true};
  static constexpr auto codingFields() {
    using C = GLM4MoEConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            requiredField("norm_topk_prob", &C::normTopkProb), requiredField("n_group", &C::nGroup),
            requiredField("head_dim", &C::headDim), requiredField("topk_group", &C::topkGroup),
            field("n_shared_experts", &C::nSharedExperts),
            field("n_routed_experts", &C::nRoutedExperts),
            requiredField("routed_scaling_factor", &C::routedScalingFactor),
            requiredField("num_experts_per_tok", &C::numExpertsPerTok),
            requiredField("first_k_dense_replace", &C::firstKDenseReplace),
            requiredField("use_qk_norm", &C::useQkNorm),
            requiredField("attention_bias", &C::attentionBias),
            defaultedField("partial_rotary_factor", &C::partialRotaryFactor),
            field("scoring_func", &C::scoringFunc), field("topk_method", &C::topkMethod),
            field("hidden_act", &C::hiddenAct)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static GLM4MoEConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // "head_dim" when positive, else hidden_size / num_attention_heads.
  int resolvedHeadDim() const;
  // trunc(partial_rotary_factor x head width).
  int ropeDims() const;
  // Routed experts present and layer >= first_k_dense_replace.
  bool isExpertLayer(int64_t layer) const;
};

moe::GroupLimitedRouterOptions glm4MoERouterOptions(const GLM4MoEConfiguration& c);

// The sparse block. Throws ModelFactoryError::invalidConfiguration "GLM4MoE requires
// nRoutedExperts", or for a "topk_method" other than "noaux_tc".
std::shared_ptr<moe::ExpertFeedForward> makeGLM4MoE(const GLM4MoEConfiguration& c);

DenseTransformerOptions glm4MoEOptions(const GLM4MoEConfiguration& c);

class GLM4MoEModel : public DenseTransformerModel {
 public:
  explicit GLM4MoEModel(const GLM4MoEConfiguration& configuration);
  std::string typeName() const override { return "GLM4MoEModel"; }

  // Tied head dropped; per-expert tensors stacked (with "n_routed_experts"); every entry under
  // "model.layers.<num_hidden_layers>" (the prediction layer after the last) dropped.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "glm4"; }

  const GLM4MoEConfiguration configuration;
};

}  // namespace corlith
