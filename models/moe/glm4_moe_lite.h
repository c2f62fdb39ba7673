// The GLM-4 MoE Lite family ("glm4_moe_lite"): latent attention that stays in the latent space
// (the cache holds one head: keys = normed latent ‖ rotated shared key, width C + R; values =
// the latent, width C), with the checkpoint's "kv_b_proj" split at load time into the per-head
// "embed_q" (folds the query's unrotated part into the latent) and "unembed_out" (latent → value
// head); experts routed by sigmoid scores with a choice-only correction bias over the groups with
// the best two-expert sums, weighted by the plain scores (renormalised when norm_topk_prob, a
// single expert too), always times routed_scaling_factor.
//
// Attention goes through attentionWithCacheUpdate, so every cache kind works, an affine-quantized
// one included (it attends over the packed latent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/moe/latent_moe_decoder.h"
#include "runtime/layers/multi_linear.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields (64-bit sizes) and GLM-4 MoE Lite's own.
struct GLM4MoELiteConfiguration : DecoderFields64 {
  GLM4MoELiteConfiguration() {
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  std::string modelType;
  int64_t moeIntermediateSize = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 0;
  int64_t kvLoraRank = 0;
  std::optional<int64_t> qLoraRank;
  int64_t qkRopeHeadDim = 0;
  int64_t qkNopeHeadDim = 0;
  int64_t vHeadDim = 0;
  std::string topkMethod = "noaux_tc";
  std::string scoringFunc = "sigmoid";
  bool normTopkProb = false;
  int64_t nGroup = 0;
  int64_t topkGroup = 0;
  int64_t numExpertsPerTok = 4;
  int64_t moeLayerFreq = 1;
  int64_t firstKDenseReplace = 0;
  std::optional<std::vector<std::string>> mlpLayerTypes;
  int64_t maxPositionEmbeddings = 0;
  bool ropeTraditional = true;
  // The reference's spelling of the same choice; when stated (null meaning false) it wins.
  std::optional<bool> ropeInterleave;
  bool attentionBias = false;
  float attentionDropout = 0;
  float partialRotaryFactor = 0;
  int64_t numNextnPredictLayers = 1;
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = GLM4MoELiteConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            field("n_shared_experts", &C::nSharedExperts),
            field("n_routed_experts", &C::nRoutedExperts),
            requiredField("routed_scaling_factor", &C::routedScalingFactor),
            requiredField("kv_lora_rank", &C::kvLoraRank), field("q_lora_rank", &C::qLoraRank),
            requiredField("qk_rope_head_dim", &C::qkRopeHeadDim),
            requiredField("qk_nope_head_dim", &C::qkNopeHeadDim),
            requiredField("v_head_dim", &C::vHeadDim), field("topk_method", &C::topkMethod),
            field("scoring_func", &C::scoringFunc),
            requiredField("norm_topk_prob", &C::normTopkProb), requiredField("n_group", &C::nGroup),
            requiredField("topk_group", &C::topkGroup),
            defaultedField("num_experts_per_tok", &C::numExpertsPerTok),
            field("moe_layer_freq", &C::moeLayerFreq),
            field("first_k_dense_replace", &C::firstKDenseReplace),
            field("mlp_layer_types", &C::mlpLayerTypes),
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            field("rope_traditional", &C::ropeTraditional),
            field("rope_interleave", &C::ropeInterleave),
            requiredField("attention_bias", &C::attentionBias),
            field("attention_dropout", &C::attentionDropout),
            field("partial_rotary_factor", &C::partialRotaryFactor),
            field("num_nextn_predict_layers", &C::numNextnPredictLayers),
            field("hidden_act", &C::hiddenAct)));
  }

  // The expert layers come from "mlp_layer_types" ("dense" or "sparse" per layer, as today's
  // tools write them) or else from "first_k_dense_replace" (then required) and
  // "moe_layer_freq". "partial_rotary_factor" may be absent; any value but 1 is refused (the
  // latent attention rotates the whole rope part).
  static GLM4MoELiteConfiguration decode(const JSONValue& json);
  bool isExpertLayer(int64_t layer) const;
  JSONValue encode() const;

  // The rope settings the rotary layer is built from: "deepseek_yarn" (under "type", else
  // "rope_type") reads as "yarn" under "type".
  std::optional<RoPEScalingConfig> rotaryScaling() const;
};

// One layer's latent attention; "embed_q" and "unembed_out" are per-head maps (quantizable).
class GLM4MoELiteAttention : public LatentAttentionBase {
 public:
  explicit GLM4MoELiteAttention(const GLM4MoELiteConfiguration& c);
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const override;
  std::string typeName() const override { return "GLM4MoELiteAttention"; }

  std::shared_ptr<layers::MultiLinear> embedQ, unembedOut;
};

// The router rule of a configuration.
moe::GroupLimitedRouterOptions glm4MoELiteRouterOptions(const GLM4MoELiteConfiguration& c);

// The expert block of a configuration. Throws ModelFactoryError::invalidConfiguration
// ("GLM4MoELiteMoE requires nRoutedExperts", or a "topk_method" other than "noaux_tc").
std::shared_ptr<SharedExpertMoE> makeGLM4MoELiteMoE(const GLM4MoELiteConfiguration& c);

class GLM4MoELiteModel : public LatentMoEModel {
 public:
  explicit GLM4MoELiteModel(const GLM4MoELiteConfiguration& configuration);
  std::string typeName() const override { return "GLM4MoELiteModel"; }

  // Per layer: experts stacked (when n_routed_experts is set) and "kv_b_proj" split into
  // "embed_q" / "unembed_out" (a quantized one dequantized and requantized at the bits and group
  // size its shapes give); then the num_nextn_predict_layers layers after the last dropped.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "glm4"; }

  const GLM4MoELiteConfiguration configuration;
};

}  // namespace corlith
