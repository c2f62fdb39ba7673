// The MiMo family ("mimo"): the dense decoder with biased q/k/v projections, the rotary layer
// the factory picks from "rope_scaling" (without a maximum position count) and an untied head by
// default. Its multi-token-prediction layers ("model.mtp_layers.") are not built; their weights
// are dropped while loading.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::mimo {

// The shared decoder fields and MiMo's own.
struct MiMoConfiguration : DecoderFields {
  MiMoConfiguration() { tieWordEmbeddings = false; }
  int maxPositionEmbeddings = 32768;  // kept and written back; not given to the rotary layer
  bool ropeTraditional = false;
  int numNextnPredictLayers = 2;  // kept and written back; nothing reads it

  bool operator==(const MiMoConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = MiMoConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_traditional", &C::ropeTraditional),
                        field("num_nextn_predict_layers", &C::numNextnPredictLayers)));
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
