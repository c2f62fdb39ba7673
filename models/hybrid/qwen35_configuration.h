// The configurations of the Qwen3.5 family: the text decoder's record (gated delta net layers
// with gated full attention every `fullAttentionInterval` layers (or where "layer_types" says
// "full_attention"), a dense MLP or on every layer
// a sparse expert block, multi-token-prediction head sizes), read from the top level of
// config.json ("qwen3_5_text") or from its "text_config" ("qwen3_5", "qwen3_5_moe").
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

// The shared decoder fields and Qwen3.5's own.
struct Qwen35TextConfiguration : DecoderFields {
  Qwen35TextConfiguration() {
    hiddenSize = 4096;
    hiddenLayers = 32;
    intermediateSize = 14336;
    attentionHeads = 32;
    kvHeads = 8;
    rmsNormEps = 1e-6f;
    vocabularySize = 151936;
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  std::string modelType;
  int linearNumValueHeads = 64;
  int linearNumKeyHeads = 16;
  int linearKeyHeadDim = 192;
  int linearValueHeadDim = 128;
  int linearConvKernelDim = 4;
  float partialRotaryFactor = 0.25f;
  int maxPositionEmbeddings = 131072;
  bool attentionBias = false;
  std::optional<int> headDim;
  int fullAttentionInterval = 4;
  std::optional<std::vector<std::string>> layerTypes;
  int mtpNumHiddenLayers = 0;
  bool mtpUseDedicatedEmbeddings = false;
  int numExperts = 0;
  int numExpertsPerTok = 0;
  int decoderSparseStep = 1;
  int sharedExpertIntermediateSize = 0;
  int moeIntermediateSize = 0;
  bool normTopkProb = true;
  // The MLPs', the experts' and the convolution's; absent: silu.
  std::optional<nn::ActivationKind> hiddenAct;

  static constexpr DecoderFieldRules decoderRules{
      .rmsNormEpsOptional = true, .vocabularySizeOptional = true, .sizesOptional = true};
  // The 31 keys, in the order they are written back.
  static constexpr auto codingFields() {
    using C = Qwen35TextConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("linear_num_value_heads", &C::linearNumValueHeads),
                        field("linear_num_key_heads", &C::linearNumKeyHeads),
                        field("linear_key_head_dim", &C::linearKeyHeadDim),
                        field("linear_value_head_dim", &C::linearValueHeadDim),
                        field("linear_conv_kernel_dim", &C::linearConvKernelDim),
                        field("partial_rotary_factor", &C::partialRotaryFactor),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("attention_bias", &C::attentionBias), field("head_dim", &C::headDim),
                        field("full_attention_interval", &C::fullAttentionInterval),
                        field("layer_types", &C::layerTypes),
                        field("mtp_num_hidden_layers", &C::mtpNumHiddenLayers),
                        field("mtp_use_dedicated_embeddings", &C::mtpUseDedicatedEmbeddings),
                        field("num_experts", &C::numExperts),
                        field("num_experts_per_tok", &C::numExpertsPerTok),
                        field("decoder_sparse_step", &C::decoderSparseStep),
                        field("shared_expert_intermediate_size", &C::sharedExpertIntermediateSize),
                        field("moe_intermediate_size", &C::moeIntermediateSize),
                        field("norm_topk_prob", &C::normTopkProb),
                        field("hidden_act", &C::hiddenAct)));
  }

  // Every key may be absent. Rotary settings come from a "rope_parameters" object when there is
  // one (the map becomes ropeScaling, gaining "type" beside "rope_type"; theta and fraction are
  // read from it), else from the flat keys with the default rotary map. headDim is filled in.
  // Then the structural limits (a DecodingError naming the key): positive sizes, value heads a
  // multiple of key heads, a convolution of at least 2 taps, 1 ≤ full_attention_interval ≤
  // num_hidden_layers or a "layer_types" list (which wins) of "linear_attention" and
  // "full_attention" entries, one per layer (at least one full-attention layer), a finite rotary
  // width, and with experts 1 ≤ num_experts_per_tok ≤ num_experts and positive expert widths.
  static Qwen35TextConfiguration decode(const JSONValue& json, const std::string& path = "");
  JSONValue encode() const { return encodeRecord(*this); }

  // {"type": "default", "mrope_section": [11, 11, 10], "rope_theta": 10000,
  // "partial_rotary_factor": 0.25}.
  static RoPEScalingConfig defaultRopeScaling();

  int attentionHeadDim() const { return *headDim; }
  // Layer i (from 0) is a gated delta net layer.
  bool isLinearLayer(int i) const;
  // The first full-attention layer.
  int firstFullAttentionLayer() const;
  bool hasExperts() const { return numExperts >= 1; }
};

// The wrapper record of "qwen3_5" and "qwen3_5_moe": "model_type" (required) and the text
// settings under "text_config", or at the top level when there is no "text_config". A
// top-level "tie_word_embeddings" beside "text_config" overrides the nested one.
struct Qwen35Configuration {
  std::string modelType;
  Qwen35TextConfiguration textConfig;

  static Qwen35Configuration decode(const JSONValue& json);
  // Always the nested form.
  JSONValue encode() const;
};

}  // namespace corlith
