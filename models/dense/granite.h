// The Granite family ("granite"): the dense decoder with four multipliers from the record: the
// embeddings are multiplied by embedding_multiplier, attention_multiplier is the attention scale,
// each residual branch is multiplied by residual_multiplier and the logits are divided by
// logits_scaling. Rotary frequency tensors are not dropped (a checkpoint carrying them fails the
// load).
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::granite {

// The shared decoder fields and Granite's own.
struct GraniteConfiguration : DecoderFields {
  GraniteConfiguration() { ropeTheta = 10000.0f; }
  float logitsScaling = 1.0f;
  float attentionMultiplier = 1.0f;
  float embeddingMultiplier = 1.0f;
  float residualMultiplier = 1.0f;
  int maxPositionEmbeddings = 0;
  bool attentionBias = false;
  bool mlpBias = false;
  bool ropeTraditional = false;  // no key

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const GraniteConfiguration&) const = default;

  // Everything but "rope_theta" and "rope_scaling" is required.
  static constexpr DecoderFieldRules decoderRules{.tieWordEmbeddingsRequired = true};
  static constexpr auto codingFields() {
    using C = GraniteConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("logits_scaling", &C::logitsScaling),
                        field("attention_multiplier", &C::attentionMultiplier),
                        field("embedding_multiplier", &C::embeddingMultiplier),
                        field("residual_multiplier", &C::residualMultiplier),
                        requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        requiredField("attention_bias", &C::attentionBias),
                        requiredField("mlp_bias", &C::mlpBias),
                        field("hidden_act", &C::hiddenAct)));
  }

  static GraniteConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

using GraniteAttention = DenseAttention;
using GraniteMLP = GatedMLP;
using GraniteTransformerBlock = DenseTransformerBlock;
using GraniteModelInner = DenseModelInner;

DenseTransformerOptions graniteOptions(const GraniteConfiguration& c);

class GraniteModel : public DenseTransformerModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for a rope type no rotary layer exists for.
  explicit GraniteModel(const GraniteConfiguration& configuration);
  std::string typeName() const override { return "GraniteModel"; }

  // The lm-head filter only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const GraniteConfiguration configuration;
};

}  // namespace corlith::granite
