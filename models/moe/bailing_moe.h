// The Bailing MoE family ("bailing_moe"): the pre-norm dense decoder with one fused
// "query_key_value" projection split by width, an output projection "dense", optional per-head
// "query_layernorm"/"key_layernorm" before a rotary step over the leading trunc(factor x width)
// features (width = hidden / heads); a SwiGLU MLP in the first "first_k_dense_replace" layers
// and experts after, chosen by sigmoid probabilities steered by "gate.expert_bias" within the
// best groups; the chosen experts are weighted by their unbiased probabilities (the bias only
// steers the choice), renormalised (+1e-20) when k > 1 and norm_topk_prob, always times
// routed_scaling_factor. Checkpoints carry the experts stacked under "switch_mlp".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "models/moe/bias_routed_experts.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields (64-bit sizes) and Bailing MoE's own.
struct BailingMoEConfiguration : DecoderFields64 {
  BailingMoEConfiguration() {
    ropeTheta = 0;
    tieWordEmbeddings = false;
  }
  std::string modelType;
  std::optional<int64_t> maxPositionEmbeddings;
  int64_t moeIntermediateSize = 0;
  int64_t numExperts = 0;
  int64_t numSharedExperts = 0;
  bool normTopkProb = false;
  int64_t numExpertsPerToken = 0;
  int64_t firstKDenseReplace = 0;
  bool useBias = false;
  bool useQKVBias = false;
  bool useQKNorm = false;
  float partialRotaryFactor = 0;
  bool moeRouterEnableExpertBias = false;
  float routedScalingFactor = 0;
  std::string scoreFunction;
  int64_t nGroup = 0;
  int64_t topkGroup = 0;
  std::optional<int64_t> moeSharedExpertIntermediateSize;

  static constexpr DecoderFieldRules decoderRules{.ropeThetaRequired = true,
                                                  .tieWordEmbeddingsRequired = true};
  static constexpr auto codingFields() {
    using C = BailingMoEConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            requiredField("num_experts", &C::numExperts),
            requiredField("num_shared_experts", &C::numSharedExperts),
            requiredField("norm_topk_prob", &C::normTopkProb),
            requiredField("num_experts_per_tok", &C::numExpertsPerToken),
            requiredField("first_k_dense_replace", &C::firstKDenseReplace),
            requiredField("use_bias", &C::useBias), requiredField("use_qkv_bias", &C::useQKVBias),
            requiredField("use_qk_norm", &C::useQKNorm),
            requiredField("partial_rotary_factor", &C::partialRotaryFactor),
            requiredField("moe_router_enable_expert_bias", &C::moeRouterEnableExpertBias),
            requiredField("routed_scaling_factor", &C::routedScalingFactor),
            requiredField("score_function", &C::scoreFunction),
            requiredField("n_group", &C::nGroup), requiredField("topk_group", &C::topkGroup),
            field("moe_shared_expert_intermediate_size", &C::moeSharedExpertIntermediateSize)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static BailingMoEConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const;
  int ropeDims() const;
  bool isExpertLayer(int64_t layer) const;
  // The one wide shared MLP's width, when shared experts exist.
  std::optional<int64_t> sharedIntermediateSize() const;
};

moe::GroupLimitedRouterOptions bailingMoERouterOptions(const BailingMoEConfiguration& c);
std::shared_ptr<moe::BiasRoutedExperts> makeBailingMoESparseBlock(const BailingMoEConfiguration& c);
DenseTransformerOptions bailingMoEOptions(const BailingMoEConfiguration& c);

class BailingMoEModel : public DenseTransformerModel {
 public:
  explicit BailingMoEModel(const BailingMoEConfiguration& configuration);
  std::string typeName() const override { return "BailingMoeModel"; }

  // Only the tied head dropped: per-expert tensors are not gathered.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const BailingMoEConfiguration configuration;
};

}  // namespace corlith
