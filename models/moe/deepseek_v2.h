// The DeepSeek-V2 family ("deepseek_v2"): multi-head latent attention expanded into per-head
// keys (width qk_nope + qk_rope) and values (v_head_dim) before the cache, dense SwiGLU layers
// first and then softmax-routed experts ("greedy", or "group_limited_greedy" over groups ranked
// by their best expert) scaled by routed_scaling_factor, with optional shared experts.
// Every configuration key is optional ("num_key_value_heads" falls back to the attention heads).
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

// The shared decoder fields (64-bit sizes, every one with a fallback) and DeepSeek-V2's own.
struct DeepseekV2Configuration : DecoderFields64 {
  DeepseekV2Configuration() {
    vocabularySize = 102400;
    hiddenSize = 4096;
    intermediateSize = 11008;
    hiddenLayers = 32;
    attentionHeads = 32;
    kvHeads = 32;  // decoded: "num_key_value_heads", else the number of attention heads
    rmsNormEps = 1e-6f;
    tieWordEmbeddings = false;
  }
  int64_t moeIntermediateSize = 1407;
  // Null (kept as null when written): no shared experts, no routed experts, queries through
  // one q_proj.
  std::optional<int64_t> nSharedExperts = 2;
  std::optional<int64_t> nRoutedExperts = 64;
  float routedScalingFactor = 1.0f;
  int64_t kvLoraRank = 512;
  std::optional<int64_t> qLoraRank = 1536;
  int64_t qkRopeHeadDim = 64;
  int64_t vHeadDim = 128;
  int64_t qkNopeHeadDim = 128;
  std::string topkMethod = "greedy";
  std::optional<int64_t> nGroup;
  std::optional<int64_t> topkGroup;
  std::optional<int64_t> numExpertsPerTok;
  int64_t moeLayerFreq = 1;
  int64_t firstKDenseReplace = 0;
  int64_t maxPositionEmbeddings = 2048;
  bool attentionBias = false;
  std::optional<bool> mlpBias;                  // absent: none
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true,
                                                  .rmsNormEpsOptional = true,
                                                  .vocabularySizeOptional = true,
                                                  .sizesOptional = true};
  static constexpr auto codingFields() {
    using C = DeepseekV2Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("moe_intermediate_size", &C::moeIntermediateSize),
            field("n_shared_experts", &C::nSharedExperts),
            field("n_routed_experts", &C::nRoutedExperts),
            field("routed_scaling_factor", &C::routedScalingFactor),
            field("kv_lora_rank", &C::kvLoraRank), field("q_lora_rank", &C::qLoraRank),
            field("qk_rope_head_dim", &C::qkRopeHeadDim), field("v_head_dim", &C::vHeadDim),
            field("qk_nope_head_dim", &C::qkNopeHeadDim), field("topk_method", &C::topkMethod),
            field("n_group", &C::nGroup), field("topk_group", &C::topkGroup),
            field("num_experts_per_tok", &C::numExpertsPerTok),
            field("moe_layer_freq", &C::moeLayerFreq),
            field("first_k_dense_replace", &C::firstKDenseReplace),
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
            field("hidden_act", &C::hiddenAct)));
  }

  // Decodes and checks the structural limits (DecodingError naming the key).
  static DeepseekV2Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  // q_lora_rank when at least 1, else absent (queries through "q_proj").
  std::optional<int64_t> effectiveQLoraRank() const;
  bool isGroupLimited() const { return topkMethod == "group_limited_greedy"; }
};

// The router rule of a configuration.
moe::GroupLimitedRouterOptions deepseekV2RouterOptions(const DeepseekV2Configuration& c);

class DeepseekV2Model : public LatentMoEModel {
 public:
  explicit DeepseekV2Model(const DeepseekV2Configuration& configuration);
  std::string typeName() const override { return "DeepseekV2Model"; }

  // Stacks per-expert weights into "switch_mlp" and drops "rotary_emb.inv_freq" buffers.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const DeepseekV2Configuration configuration;
};

}  // namespace corlith
