// The configuration of the Qwen3-Next hybrid decoder ("qwen3_next"): gated delta net layers
// with gated full attention every `fullAttentionInterval` layers (or where "layer_types" says
// "full_attention"), and a dense MLP or a sparse expert block (with a shared expert) per layer.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields and Qwen3-Next's own.
struct Qwen3NextConfiguration : public DecoderFields, public ModelConfigurationValidating {
  Qwen3NextConfiguration() {
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "qwen3_next";
  int linearNumValueHeads = 0;
  int linearNumKeyHeads = 0;
  int linearKeyHeadDim = 0;
  int linearValueHeadDim = 0;
  int linearConvKernelDim = 0;
  int numExperts = 0;
  int numExpertsPerTok = 0;
  int decoderSparseStep = 0;
  int sharedExpertIntermediateSize = 0;
  std::vector<int> mlpOnlyLayers;
  int moeIntermediateSize = 0;
  float partialRotaryFactor = 0.25f;
  int maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  bool attentionBias = false;
  std::optional<int> headDim;
  int fullAttentionInterval = 4;
  std::optional<std::vector<std::string>> layerTypes;
  // The MLPs', the experts' and the convolution's; absent: silu.
  std::optional<nn::ActivationKind> hiddenAct;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = Qwen3NextConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("linear_num_value_heads", &C::linearNumValueHeads),
            requiredField("linear_num_key_heads", &C::linearNumKeyHeads),
            requiredField("linear_key_head_dim", &C::linearKeyHeadDim),
            requiredField("linear_value_head_dim", &C::linearValueHeadDim),
            requiredField("linear_conv_kernel_dim", &C::linearConvKernelDim),
            requiredField("num_experts", &C::numExperts),
            requiredField("num_experts_per_tok", &C::numExpertsPerTok),
            requiredField("decoder_sparse_step", &C::decoderSparseStep),
            requiredField("shared_expert_intermediate_size", &C::sharedExpertIntermediateSize),
            field("mlp_only_layers", &C::mlpOnlyLayers),
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            field("partial_rotary_factor", &C::partialRotaryFactor),
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            field("norm_topk_prob", &C::normTopkProb), field("attention_bias", &C::attentionBias),
            field("head_dim", &C::headDim),
            field("full_attention_interval", &C::fullAttentionInterval),
            field("layer_types", &C::layerTypes), field("hidden_act", &C::hiddenAct)));
  }

  // Decodes and checks the structural limits (a DecodingError naming the key): positive sizes,
  // value heads a multiple of key heads, a convolution of at least 2 taps, 1 ≤
  // full_attention_interval ≤ num_hidden_layers, "layer_types" (which wins over the interval)
  // naming every layer "linear_attention" or "full_attention" with at least one of the latter,
  // and with experts 1 ≤ num_experts_per_tok ≤
  // num_experts and decoder_sparse_step ≥ 1.
  static Qwen3NextConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // The rope settings under "Qwen3NextConfiguration.rope_scaling"; throws invalidConfiguration.
  void validateModelConfiguration() const override;

  // The attention head size: head_dim, or hidden_size / num_attention_heads.
  int attentionHeadDim() const { return headDim ? *headDim : hiddenSize / attentionHeads; }
  // Layer i (from 0) is a gated delta net layer.
  bool isLinearLayer(int i) const;
  // The first full-attention layer: its cache gives the attention mask.
  int firstFullAttentionLayer() const;
  bool isSparseLayer(int i) const;
};

}  // namespace corlith
