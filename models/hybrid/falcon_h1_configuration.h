// The configuration of the Falcon-H1 hybrid decoder ("falcon_h1"): every layer runs a Mamba-2
// mixer and grouped-query attention side by side, then a gated feed-forward block. Every key is
// optional; the muP multipliers are folded into the weights at load time (falcon_h1_weights.h)
// except key_multiplier and the tied-logit factor.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// The shared decoder fields and Falcon-H1's own.
struct FalconH1Configuration : public DecoderFields, public ModelConfigurationValidating {
  FalconH1Configuration() {
    hiddenSize = 4096;
    hiddenLayers = 32;
    attentionHeads = 32;
    kvHeads = 8;
    rmsNormEps = 1e-5f;
    vocabularySize = 128000;
    intermediateSize = 14336;
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  // Whether "intermediate_size" was given (written back only then).
  bool intermediateSizeStated = false;
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  float attentionInMultiplier = 1.0f;
  float attentionOutMultiplier = 1.0f;
  int bosTokenId = 1;
  float embeddingMultiplier = 1.0f;
  int eosTokenId = 2;
  int headDim = 64;
  nn::ActivationKind hiddenAct = nn::ActivationKind::silu;  // the MLP's and the convolution's
  float initializerRange = 0.02f;
  float keyMultiplier = 1.0f;
  float lmHeadMultiplier = 1.0f;
  int mambaChunkSize = 256;
  // The step's clamp, (0, +inf) when absent; read and written outside the coded fields, as +inf
  // is no JSON number (a missing upper bound is +inf).
  std::vector<float> timeStepLimit{0.0f, std::numeric_limits<float>::infinity()};
  bool mambaConvBias = true;
  int mambaDConv = 4;
  // Absent or "auto": mamba_d_ssm / mamba_n_heads.
  int mambaDHead = 8;
  // Null: mamba_expand × hidden_size.
  int mambaDSSM = 1024;
  int mambaDState = 256;
  int mambaExpand = 2;
  int mambaNGroups = 1;
  int mambaNHeads = 128;
  bool mambaNormBeforeGate = true;
  bool mambaProjBias = false;
  bool mambaRMSNorm = false;
  bool mambaUseMLP = true;
  int maxPositionEmbeddings = 8192;
  bool mlpBias = false;
  int mlpExpansionFactor = 8;
  std::vector<float> mlpMultipliers{1.0f, 1.0f};
  std::string modelType = "falcon_h1";
  int numLogitsToKeep = 1;
  int padTokenId = 0;
  bool projectorsBias = false;
  bool ropeTraditional = false;
  float ssmInMultiplier = 1.0f;
  std::vector<float> ssmMultipliers{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float ssmOutMultiplier = 1.0f;
  std::string torchDtype = "bfloat16";

  static constexpr DecoderFieldRules decoderRules{
      .rmsNormEpsOptional = true, .vocabularySizeOptional = true, .sizesOptional = true};
  static constexpr auto codingFields() {
    using C = FalconH1Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("attention_bias", &C::attentionBias),
            field("attention_dropout", &C::attentionDropout),
            field("attention_in_multiplier", &C::attentionInMultiplier),
            field("attention_out_multiplier", &C::attentionOutMultiplier),
            field("bos_token_id", &C::bosTokenId),
            field("embedding_multiplier", &C::embeddingMultiplier),
            field("eos_token_id", &C::eosTokenId), field("head_dim", &C::headDim),
            field("hidden_act", &C::hiddenAct), field("initializer_range", &C::initializerRange),
            field("key_multiplier", &C::keyMultiplier),
            field("lm_head_multiplier", &C::lmHeadMultiplier),
            field("mamba_chunk_size", &C::mambaChunkSize),
            field("mamba_conv_bias", &C::mambaConvBias), field("mamba_d_conv", &C::mambaDConv),
            field("mamba_d_head", &C::mambaDHead), field("mamba_d_ssm", &C::mambaDSSM),
            field("mamba_d_state", &C::mambaDState), field("mamba_expand", &C::mambaExpand),
            field("mamba_n_groups", &C::mambaNGroups), field("mamba_n_heads", &C::mambaNHeads),
            field("mamba_norm_before_gate", &C::mambaNormBeforeGate),
            field("mamba_proj_bias", &C::mambaProjBias), field("mamba_rms_norm", &C::mambaRMSNorm),
            field("mamba_use_mlp", &C::mambaUseMLP),
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            field("mlp_bias", &C::mlpBias), field("mlp_expansion_factor", &C::mlpExpansionFactor),
            field("mlp_multipliers", &C::mlpMultipliers), field("model_type", &C::modelType),
            field("num_logits_to_keep", &C::numLogitsToKeep), field("pad_token_id", &C::padTokenId),
            field("projectors_bias", &C::projectorsBias),
            field("rope_traditional", &C::ropeTraditional),
            field("ssm_in_multiplier", &C::ssmInMultiplier),
            field("ssm_multipliers", &C::ssmMultipliers),
            field("ssm_out_multiplier", &C::ssmOutMultiplier),
            field("torch_dtype", &C::torchDtype)));
  }

  // The record as written; nothing checked (an empty object gives the defaults). A number in
  // "rope_scaling" is a linear factor (`ropeScaling` holds it as the linear scaling); an object
  // there is a scaling as the other families read it.
  static FalconH1Configuration decode(const JSONValue& json);
  // All keys; intermediate_size and rope_scaling only when present (a factor read as a number
  // written as one).
  JSONValue encode() const;

  // Refuses, as a DecodingError naming the key, a record the layers cannot be built or run
  // with: mamba_d_ssm other than mamba_n_heads × mamba_d_head (the defaults), no layers, fewer
  // multipliers than the muP vector and the feed-forward fold read, and the usual size limits.
  void validateModelConfiguration() const override;

  int feedForwardWidth() const { return intermediateSize; }
  // The linear factor `ropeScaling` holds when "rope_scaling" was a number.
  std::optional<float> ropeScalingFactor() const;
  bool ropeScalingIsFactor = false;
  // I + 2 × G × N.
  int convDim() const { return mambaDSSM + 2 * mambaNGroups * mambaDState; }
};

}  // namespace corlith
