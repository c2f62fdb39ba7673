// The configuration of the Nemotron-H hybrid decoder ("nemotron_h"): one block per character of
// "hybrid_override_pattern" — "M" a Mamba-2 mixer (projection biases after "use_bias", as the
// reference reads them), "*" attention without positions, "-" an MLP of "mlp_hidden_act"
// (squared ReLU by default), "E" a sigmoid-routed expert block (through "moe_latent_size"
// features when that is set).
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

enum class NemotronHBlockType { mamba, attention, mlp, moe };

// The pattern's characters (UTF-8 sequences), in order.
std::vector<std::string> nemotronHPatternCharacters(const std::string& pattern);
// "M", "*", "-", "E"; anything else throws an Error "Unknown NemotronH block type: <c>".
NemotronHBlockType nemotronHBlockType(const std::string& character);

// The shared decoder fields and Nemotron-H's own; its attention has no positions, so the
// rotary base is read and unused (a scaling is refused where the folder is read).
struct NemotronHConfiguration : DecoderFields {
  NemotronHConfiguration() {
    rmsNormEps = 1e-5f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "nemotron_h";
  bool attentionBias = false;
  int mambaNumHeads = 0;
  int mambaHeadDim = 0;
  bool mambaProjBias = false;
  int ssmStateSize = 0;
  int convKernel = 0;
  int nGroups = 0;
  int moeIntermediateSize = 0;
  int moeSharedExpertIntermediateSize = 0;
  int nRoutedExperts = 0;
  std::optional<int> nSharedExperts;
  int numExpertsPerTok = 0;
  std::string hybridOverridePattern;
  bool mlpBias = false;
  bool useBias = false;
  bool useConvBias = true;
  std::optional<int> headDim;
  int nGroup = 1;
  int topkGroup = 1;
  bool normTopkProb = true;
  float routedScalingFactor = 1.0f;
  nn::ActivationKind mlpHiddenAct = nn::ActivationKind::relu2;   // the MLPs' and experts'
  nn::ActivationKind mambaHiddenAct = nn::ActivationKind::silu;  // the Mamba convolution's
  std::optional<int> moeLatentSize;
  float timeStepLimitMin = 0.0f;
  float timeStepLimitMax = std::numeric_limits<float>::infinity();

  static constexpr DecoderFieldRules decoderRules{
      .rmsNormEpsOptional = true, .normEpsKey = "layer_norm_epsilon", .hiddenLayersOptional = true};
  // The plainly typed keys; the pattern and the time-step limits are read after them.
  static constexpr auto codingFields() {
    using C = NemotronHConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("attention_bias", &C::attentionBias),
            requiredField("mamba_num_heads", &C::mambaNumHeads),
            requiredField("mamba_head_dim", &C::mambaHeadDim),
            field("mamba_proj_bias", &C::mambaProjBias),
            requiredField("ssm_state_size", &C::ssmStateSize),
            requiredField("conv_kernel", &C::convKernel), requiredField("n_groups", &C::nGroups),
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            requiredField("moe_shared_expert_intermediate_size",
                          &C::moeSharedExpertIntermediateSize),
            requiredField("n_routed_experts", &C::nRoutedExperts),
            field("n_shared_experts", &C::nSharedExperts),
            requiredField("num_experts_per_tok", &C::numExpertsPerTok),
            field("mlp_bias", &C::mlpBias), field("use_bias", &C::useBias),
            field("use_conv_bias", &C::useConvBias), field("head_dim", &C::headDim),
            field("n_group", &C::nGroup), field("topk_group", &C::topkGroup),
            field("norm_topk_prob", &C::normTopkProb),
            field("routed_scaling_factor", &C::routedScalingFactor),
            field("mlp_hidden_act", &C::mlpHiddenAct), field("moe_latent_size", &C::moeLatentSize),
            field("mamba_hidden_act", &C::mambaHiddenAct)));
  }

  // Decodes and checks the structural limits of the blocks the pattern holds (a DecodingError
  // naming the key). The pattern's characters are checked when the model is built. Today's
  // tools write the blocks as a "layers_block_type" list ("linear_attention", "full_attention",
  // "mlp", "moe"; also "mamba" and "attention"), which wins over the pattern and gives the
  // layer count; without it "num_hidden_layers" is required.
  static NemotronHConfiguration decode(const JSONValue& json);
  // Every key; the pattern as a string; a non-finite time-step limit is left out.
  JSONValue encode() const;

  int attentionHeadDim() const { return headDim ? *headDim : hiddenSize / attentionHeads; }
};

}  // namespace corlith
