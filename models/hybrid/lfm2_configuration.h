// The configurations of the LFM2 hybrids: "lfm2" (short-convolution and attention layers, each
// with a SwiGLU block) and "lfm2_moe" (the same mixers, dense first layers, then sigmoid-routed
// expert blocks).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

namespace lfm2 {
// The attending layers: the indices whose layer_types entry is "full_attention" (the list wins,
// as the checkpoints' framework reads it), else full_attn_idxs as given (order and duplicates
// kept), else every layer (allWhenUnset) or none.
std::vector<int> attentionLayerIndices(const std::optional<std::vector<int>>& fullAttnIdxs,
                                       const std::optional<std::vector<std::string>>& layerTypes,
                                       int layers, bool allWhenUnset);
// The "rope_theta" entry of rope_parameters when it reads as a number, else ropeTheta.
float effectiveRopeTheta(float ropeTheta, const std::optional<RoPEScalingConfig>& ropeParameters);
// The feed-forward width: with autoAdjust m · ceil(int(multiplier · int(2 · F0 / 3)) / m) in
// 32-bit float arithmetic, else F0.
int feedForwardWidth(int f0, bool autoAdjust, float multiplier, int multipleOf);
// A layer_types list names every layer "conv" or "full_attention" (a DecodingError otherwise).
void checkLayerTypes(const std::optional<std::vector<std::string>>& layerTypes, int layers);
}  // namespace lfm2

// The shared decoder fields and LFM2's own.
struct Lfm2Configuration : DecoderFields {
  Lfm2Configuration() {
    vocabularySize = 65536;
    ropeTheta = 1000000.0f;  // after decoding: the effective base
  }
  std::string modelType = "lfm2";
  std::optional<int> maxPositionEmbeddings;
  bool convBias = false;
  int convLCache = 3;
  std::optional<int> blockDim;
  // After decoding `intermediateSize` is the feed-forward width before the adjustment:
  // "block_ff_dim", else "intermediate_size" (today's tools' name), else 12288.
  std::optional<int> blockFFDim;
  int blockMultipleOf = 256;
  float blockFFNDimMultiplier = 1.0f;
  bool blockAutoAdjustFFDim = true;
  std::optional<std::vector<int>> fullAttnIdxsKey;
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<RoPEScalingConfig> ropeParameters;
  // "tie_embedding" (the published checkpoints' name) wins over "tie_word_embeddings", as the
  // reference reads them; tied when neither is given.
  std::optional<bool> tieEmbeddingKey;

  static constexpr DecoderFieldRules decoderRules{
      .vocabularySizeOptional = true, .normEpsKey = "norm_eps", .intermediateSizeOptional = true};
  static constexpr auto codingFields() {
    using C = Lfm2Configuration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("conv_bias", &C::convBias), field("conv_L_cache", &C::convLCache),
                        field("block_dim", &C::blockDim), field("block_ff_dim", &C::blockFFDim),
                        field("block_multiple_of", &C::blockMultipleOf),
                        field("block_ffn_dim_multiplier", &C::blockFFNDimMultiplier),
                        field("block_auto_adjust_ff_dim", &C::blockAutoAdjustFFDim),
                        field("full_attn_idxs", &C::fullAttnIdxsKey),
                        field("layer_types", &C::layerTypes),
                        field("rope_parameters", &C::ropeParameters),
                        field("tie_embedding", &C::tieEmbeddingKey)));
  }

  // Decodes, takes the rotary base from rope_parameters, and checks the structural limits (a
  // DecodingError naming the key).
  static Lfm2Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  std::vector<int> fullAttnIdxs() const;
  int headDim() const { return hiddenSize / attentionHeads; }
  int blockInputWidth() const { return blockDim.value_or(hiddenSize); }
  int blockHiddenWidth() const;
};

// The shared decoder fields and LFM2 MoE's own.
struct Lfm2MoeConfiguration : DecoderFields {
  Lfm2MoeConfiguration() { ropeTheta = 1000000.0f; }  // after decoding: the effective base
  std::string modelType = "lfm2_moe";
  int moeIntermediateSize = 0;
  int numExperts = 0;
  int numExpertsPerToken = 4;
  bool normTopkProb = false;
  int maxPositionEmbeddings = 0;
  bool useExpertBias = false;
  int numDenseLayers = 0;
  bool convBias = false;
  int convLCache = 0;
  float routedScalingFactor = 1.0f;
  std::optional<RoPEScalingConfig> ropeParameters;
  // As in Lfm2Configuration.
  std::optional<bool> tieEmbeddingKey;
  std::optional<std::vector<int>> fullAttnIdxsKey;
  std::optional<std::vector<std::string>> layerTypes;

  static constexpr DecoderFieldRules decoderRules{.normEpsKey = "norm_eps"};
  static constexpr auto codingFields() {
    using C = Lfm2MoeConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            requiredField("num_experts", &C::numExperts),
            defaultedField("num_experts_per_tok", &C::numExpertsPerToken),
            requiredField("norm_topk_prob", &C::normTopkProb),
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            requiredField("use_expert_bias", &C::useExpertBias),
            requiredField("num_dense_layers", &C::numDenseLayers),
            requiredField("conv_bias", &C::convBias), requiredField("conv_L_cache", &C::convLCache),
            field("routed_scaling_factor", &C::routedScalingFactor),
            field("rope_parameters", &C::ropeParameters),
            field("full_attn_idxs", &C::fullAttnIdxsKey), field("layer_types", &C::layerTypes),
            field("tie_embedding", &C::tieEmbeddingKey)));
  }

  // As Lfm2Configuration::decode; also 1 ≤ num_experts_per_tok ≤ num_experts.
  static Lfm2MoeConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // Without full_attn_idxs or layer_types no layer attends.
  std::vector<int> fullAttnIdxs() const;
  int headDim() const { return hiddenSize / attentionHeads; }
};

}  // namespace corlith
