// The Ernie 4.5 family ("ernie4_5"): the dense decoder with every key but "rope_scaling"
// required, one bias flag for all seven projections of a block (never the head) and the plain
// rotary layer in the traditional (adjacent-pair) layout.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::ernie45 {

// The shared decoder fields and Ernie 4.5's own.
struct Ernie45Configuration : DecoderFields {
  Ernie45Configuration() {
    ropeTheta = 500000.0f;
    tieWordEmbeddings = false;
  }
  int maxPositionEmbeddings = 0;
  std::optional<int> headDim;  // required when decoding; hidden / heads when built without it
  bool useBias = false;

  bool operator==(const Ernie45Configuration&) const = default;

  // Every key but "rope_scaling" is required (a scaling is refused where the folder is read).
  static constexpr DecoderFieldRules decoderRules{.tieWordEmbeddingsRequired = true};
  static constexpr auto codingFields() {
    using C = Ernie45Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        requiredField("head_dim", &C::headDim),
                        requiredField("use_bias", &C::useBias)));
  }

  static Ernie45Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  int resolvedHeadDim() const;
};

using Ernie45Attention = DenseAttention;
using Ernie45MLP = GatedMLP;
using Ernie45DecoderLayer = DenseTransformerBlock;
using Ernie45ModelInner = DenseModelInner;

DenseTransformerOptions ernie45Options(const Ernie45Configuration& c);

class Ernie45Model : public DenseTransformerModel {
 public:
  explicit Ernie45Model(const Ernie45Configuration& configuration);
  std::string typeName() const override { return "Ernie45Model"; }

  // The lm-head filter only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Ernie45Configuration configuration;
};

}  // namespace corlith::ernie45
