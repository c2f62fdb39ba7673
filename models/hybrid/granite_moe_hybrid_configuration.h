// The configuration of the Granite MoE hybrid decoder ("granitemoehybrid"): one layer per
// "layer_types" entry, a Mamba-2 mixer ("mamba") or grouped-query attention ("attention"), each
// followed by routed experts plus a shared MLP (with "num_local_experts" > 0) or a dense MLP;
// embedding, attention, residual and logit multipliers.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

enum class GraniteMoeHybridLayerType { mamba, attention };

// "mamba" or "attention", or as today's tools write them "linear_attention" or
// "full_attention"; anything else throws ModelFactoryError::invalidConfiguration with
// "Unknown layer type: <type>".
GraniteMoeHybridLayerType graniteMoeHybridLayerType(const std::string& type);
// Whether `type` is a spelling of `kind` (false for an unknown type).
bool isGraniteMoeHybridLayerType(const std::string& type, GraniteMoeHybridLayerType kind);

// The shared decoder fields and Granite MoE hybrid's own.
struct GraniteMoeHybridConfiguration : DecoderFields {
  GraniteMoeHybridConfiguration() { rmsNormEps = 1e-6f; }
  std::string modelType = "granitemoehybrid";
  int maxPositionEmbeddings = 0;
  bool attentionBias = false;
  float embeddingMultiplier = 1.0f;
  float attentionMultiplier = 1.0f;
  float logitsScaling = 1.0f;
  float residualMultiplier = 1.0f;
  std::vector<std::string> layerTypes;
  std::optional<int> numLocalExperts;
  std::optional<int> numExpertsPerToken;
  std::optional<int> sharedIntermediateSize;
  std::optional<int> mambaHeads;
  std::optional<int> mambaHeadDim;
  std::optional<bool> mambaProjBias;
  std::optional<int> mambaStateDim;
  std::optional<int> mambaConvKernel;
  std::optional<int> mambaGroups;
  std::optional<bool> mambaConvBias;
  bool mlpBias = false;
  std::string positionEmbeddingType = "nope";  // absent or null: no rotation
  std::optional<std::vector<float>> timeStepLimit;
  // The MLPs', the experts' and the convolution's; absent: silu.
  std::optional<nn::ActivationKind> hiddenAct;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = GraniteMoeHybridConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            requiredField("attention_bias", &C::attentionBias),
            field("embedding_multiplier", &C::embeddingMultiplier),
            field("attention_multiplier", &C::attentionMultiplier),
            field("logits_scaling", &C::logitsScaling),
            field("residual_multiplier", &C::residualMultiplier),
            requiredField("layer_types", &C::layerTypes),
            field("num_local_experts", &C::numLocalExperts),
            field("num_experts_per_tok", &C::numExpertsPerToken),
            field("shared_intermediate_size", &C::sharedIntermediateSize),
            field("mamba_n_heads", &C::mambaHeads), field("mamba_d_head", &C::mambaHeadDim),
            field("mamba_proj_bias", &C::mambaProjBias), field("mamba_d_state", &C::mambaStateDim),
            field("mamba_d_conv", &C::mambaConvKernel), field("mamba_n_groups", &C::mambaGroups),
            field("mamba_conv_bias", &C::mambaConvBias), field("mlp_bias", &C::mlpBias),
            field("position_embedding_type", &C::positionEmbeddingType),
            field("time_step_limit", &C::timeStepLimit), field("hidden_act", &C::hiddenAct)));
  }

  // Decodes and checks the structural limits of what the layers will build from the values
  // that are present (a DecodingError naming the key). Missing mixer or expert keys are
  // refused when the model is built, with the layers' own messages.
  static GraniteMoeHybridConfiguration decode(const JSONValue& json);
  JSONValue encode() const { return encodeRecord(*this); }

  bool useMoE() const { return numLocalExperts.value_or(0) > 0; }
  bool usesRope() const { return positionEmbeddingType != "nope"; }
  nn::ActivationKind activation() const { return hiddenAct.value_or(nn::ActivationKind::silu); }
  // Without experts the one MLP is the shared one, as wide as shared_intermediate_size (1024
  // when absent, as the reference defaults it); intermediate_size sizes the experts only.
  int denseMLPWidth() const { return sharedIntermediateSize.value_or(1024); }
  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

}  // namespace corlith
