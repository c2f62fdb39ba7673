// The configuration record of the MiMo-V2-Flash family ("mimo_v2_flash"): two attention kinds
// (sliding-window and full, each with its own heads, widths, rotary base and optional sink
// logits) chosen per layer by "hybrid_layer_pattern", and dense or expert feed-forwards chosen
// by "moe_layer_freq"; the values optionally scaled by "attention_value_scale".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/moe/common/group_limited_router.h"
#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::mimov2 {

// What one attention kind reads from the record.
struct MiMoV2FlashAttentionKind {
  int heads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int vHeadDim = 0;
  float ropeTheta = 0;
  bool hasSinks = false;
  int ropeDims = 0;  // trunc(partial_rotary_factor x headDim)
};

// The shared decoder fields (64-bit sizes, the norm epsilon under "layernorm_epsilon") and
// MiMo-V2-Flash's own.
struct MiMoV2FlashConfiguration : DecoderFields64 {
  MiMoV2FlashConfiguration() {
    ropeTheta = 0;
    tieWordEmbeddings = false;
  }
  std::string modelType = "mimo_v2_flash";
  int64_t numExpertsPerTok = 0;
  std::vector<int64_t> hybridLayerPattern;
  std::vector<int64_t> moeLayerFreq;
  bool addSwaAttentionSinkBias = false;
  bool addFullAttentionSinkBias = false;
  // The positions before the query a sliding layer sees, as published checkpoints count them.
  int64_t slidingWindowSize = 0;
  int64_t moeIntermediateSize = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  std::optional<float> routedScalingFactor;
  std::string topkMethod;
  std::string scoringFunc;
  bool normTopkProb = false;
  int64_t nGroup = 0;
  int64_t topkGroup = 0;
  int64_t maxPositionEmbeddings = 0;
  float swaRopeTheta = 0;
  int64_t swaAttentionHeads = 0;
  int64_t swaKvHeads = 0;
  int64_t headDim = 0;
  int64_t vHeadDim = 0;
  int64_t swaHeadDim = 0;
  int64_t swaVHeadDim = 0;
  float partialRotaryFactor = 0;
  std::optional<float> attentionValueScale;
  bool attentionBias = false;                   // the query, key and value projections'
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  bool operator==(const MiMoV2FlashConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.ropeThetaRequired = true,
                                                  .normEpsKey = "layernorm_epsilon"};
  static constexpr auto codingFields() {
    using C = MiMoV2FlashConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("num_experts_per_tok", &C::numExpertsPerTok),
            requiredField("hybrid_layer_pattern", &C::hybridLayerPattern),
            requiredField("moe_layer_freq", &C::moeLayerFreq),
            requiredField("add_swa_attention_sink_bias", &C::addSwaAttentionSinkBias),
            requiredField("add_full_attention_sink_bias", &C::addFullAttentionSinkBias),
            requiredField("sliding_window_size", &C::slidingWindowSize),
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            field("n_shared_experts", &C::nSharedExperts),
            field("n_routed_experts", &C::nRoutedExperts),
            field("routed_scaling_factor", &C::routedScalingFactor),
            requiredField("topk_method", &C::topkMethod),
            requiredField("scoring_func", &C::scoringFunc),
            requiredField("norm_topk_prob", &C::normTopkProb), requiredField("n_group", &C::nGroup),
            requiredField("topk_group", &C::topkGroup),
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            requiredField("swa_rope_theta", &C::swaRopeTheta),
            requiredField("swa_num_attention_heads", &C::swaAttentionHeads),
            requiredField("swa_num_key_value_heads", &C::swaKvHeads),
            requiredField("head_dim", &C::headDim), requiredField("v_head_dim", &C::vHeadDim),
            requiredField("swa_head_dim", &C::swaHeadDim),
            requiredField("swa_v_head_dim", &C::swaVHeadDim),
            requiredField("partial_rotary_factor", &C::partialRotaryFactor),
            field("attention_value_scale", &C::attentionValueScale),
            field("attention_bias", &C::attentionBias), field("hidden_act", &C::hiddenAct)));
  }

  // The whole config.json; throws DecodingError for missing or mistyped keys and for shapes no
  // model can be built from (head counts and widths of either kind, rotary widths, pattern
  // lists shorter than the layers, expert counts and groups when an expert layer exists).
  // The layout today's tools write ("layer_types" and "mlp_layer_types" lists, one set of head
  // sizes, per-kind rotary settings) is read onto the same keys.
  static MiMoV2FlashConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // Pattern entry 1 slides; any other value is full attention.
  bool isSlidingWindowLayer(int64_t layer) const;
  // The window of a sliding layer counting the query: sliding_window_size + 1, as the reference
  // reads it (today's tools write that count as "sliding_window").
  int64_t attentionWindow() const { return slidingWindowSize + 1; }
  // "moe_layer_freq" entry 1 is an expert layer; any other value is dense.
  bool isExpertLayer(int64_t layer) const;
  bool hasExpertLayer() const;
  MiMoV2FlashAttentionKind attentionKind(bool slidingWindow) const;
};

// Sigmoid scores, a choice-only correction bias, groups ranked by their best two when
// n_group > 1, the plain scores as weights renormalised (+1e-20) when norm_topk_prob (k = 1 too),
// always times routed_scaling_factor (1.0 when absent).
moe::GroupLimitedRouterOptions mimoV2FlashRouterOptions(const MiMoV2FlashConfiguration& c);

}  // namespace corlith::mimov2
