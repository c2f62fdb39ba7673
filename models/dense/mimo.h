// The MiMo family ("mimo"): the dense decoder with biased q/k/v projections, the rotary layer
// the factory picks from "rope_scaling" (without a maximum position count) and an untied head by
// default. Its multi-token-prediction layers ("model.mtp_layers.") are not built; their weights
// are dropped while loading.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::mimo {

struct MiMoConfiguration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  int maxPositionEmbeddings = 32768;  // kept and written back; not given to the rotary layer
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  int numNextnPredictLayers = 2;  // kept and written back; nothing reads it

  bool operator==(const MiMoConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = MiMoConfiguration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize),
        requiredField("num_key_value_heads", &C::kvHeads),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("rope_theta", &C::ropeTheta), field("rope_traditional", &C::ropeTraditional),
        field("rope_scaling", &C::ropeScaling), field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("num_nextn_predict_layers", &C::numNextnPredictLayers));
  }

  static MiMoConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

using MiMoAttention = DenseAttention;
using MiMoMLP = GatedMLP;
using MiMoTransformerBlock = DenseTransformerBlock;
using MiMoModelInner = DenseModelInner;

DenseTransformerOptions miMoOptions(const MiMoConfiguration& c);

class MiMoModel : public DenseTransformerModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for a rope type no rotary layer exists for.
  explicit MiMoModel(const MiMoConfiguration& configuration);
  std::string typeName() const override { return "MiMoModel"; }

  // (Tied) the lm_head weights, then rotary frequencies and everything under
  // "model.mtp_layers.".
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const MiMoConfiguration configuration;
};

}  // namespace corlith::mimo
