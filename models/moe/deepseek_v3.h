// The DeepSeek-V3 family ("deepseek_v3"): the DeepSeek-V2 design with most keys required, the
// low-rank query path always, latent norms at epsilon 1e-5, experts with the activation
// "hidden_act" names (SiLU when absent), and a sigmoid router whose learned correction bias
// steers the choice among the groups ranked by their two best corrected scores. The chosen experts
// weigh with their plain sigmoid scores, renormalised (+1e-20) when norm_topk_prob is set (a single
// expert then weighs 1), and always times routed_scaling_factor. Checkpoints may ship FP8
// block-scaled weights and a trailing multi-token-prediction layer; `sanitize` dequantizes the
// first and drops the second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/moe/latent_moe_decoder.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields (64-bit sizes) and DeepSeek-V3's own.
struct DeepseekV3Configuration : DecoderFields64 {
  DeepseekV3Configuration() {
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  int64_t moeIntermediateSize = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 2.5f;
  int64_t kvLoraRank = 0;
  std::optional<int64_t> qLoraRank = 0;  // null: queries through one q_proj
  int64_t qkRopeHeadDim = 0;
  int64_t vHeadDim = 0;
  int64_t qkNopeHeadDim = 0;
  bool normTopkProb = true;
  std::optional<int64_t> nGroup = 8;
  std::optional<int64_t> topkGroup = 4;
  std::optional<int64_t> numExpertsPerTok = 8;
  int64_t moeLayerFreq = 0;
  int64_t firstKDenseReplace = 0;
  int64_t maxPositionEmbeddings = 0;
  bool attentionBias = false;
  // Adjacent feature pairs rotate (true, the published layout) or the two halves do.
  bool ropeInterleave = true;
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = DeepseekV3Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            field("n_shared_experts", &C::nSharedExperts),
            field("n_routed_experts", &C::nRoutedExperts),
            defaultedField("routed_scaling_factor", &C::routedScalingFactor),
            requiredField("kv_lora_rank", &C::kvLoraRank), field("q_lora_rank", &C::qLoraRank),
            requiredField("qk_rope_head_dim", &C::qkRopeHeadDim),
            requiredField("v_head_dim", &C::vHeadDim),
            requiredField("qk_nope_head_dim", &C::qkNopeHeadDim),
            field("norm_topk_prob", &C::normTopkProb), field("n_group", &C::nGroup),
            field("topk_group", &C::topkGroup), field("num_experts_per_tok", &C::numExpertsPerTok),
            field("moe_layer_freq", &C::moeLayerFreq),
            requiredField("first_k_dense_replace", &C::firstKDenseReplace),
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            requiredField("attention_bias", &C::attentionBias),
            field("rope_interleave", &C::ropeInterleave), field("hidden_act", &C::hiddenAct)));
  }

  static DeepseekV3Configuration decode(const JSONValue& json);
  JSONValue encode() const;
};

// The router rule of a configuration (for the model and its tests).
moe::GroupLimitedRouterOptions deepseekV3RouterOptions(const DeepseekV3Configuration& c);

class DeepseekV3Model : public LatentMoEModel {
 public:
  explicit DeepseekV3Model(const DeepseekV3Configuration& configuration);
  std::string typeName() const override { return "DeepseekV3Model"; }

  // FP8 block scales applied (then dropped), per-expert weights stacked, "rotary_emb.inv_freq"
  // and the multi-token-prediction layers (model.layers.N with N >= num_hidden_layers) dropped.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const DeepseekV3Configuration configuration;
};

// A weight of a layer from `layerCount` on ("model.layers.<n>...." with a decimal n):
// the multi-token-prediction layers some checkpoints append.
bool isMultiTokenPredictionLayer(const std::string& name, int64_t layerCount);

}  // namespace corlith
