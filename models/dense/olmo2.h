// The OLMo 2 family ("olmo2"): the dense decoder with post-norm blocks (no input norm; each
// sublayer's output is normalised before it joins the residual stream) and query/key RMS norms
// over the whole projection width, before the head split. Tied unless the record says otherwise;
// a checkpoint that carries a trained "lm_head.weight" while config.json is silent on tying is
// refused rather than silently loaded without its head.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::olmo2 {

// The shared decoder fields and OLMo 2's own.
struct Olmo2Configuration : DecoderFields {
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  bool ropeTraditional = false;
  bool attentionBias = false;
  bool mlpBias = false;
  // Whether config.json named "tie_word_embeddings" (not a key of its own).
  bool tieWordEmbeddingsGiven = false;

  bool operator==(const Olmo2Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = Olmo2Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_traditional", &C::ropeTraditional),
                        field("attention_bias", &C::attentionBias),
                        field("mlp_bias", &C::mlpBias)));
  }

  static Olmo2Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  // "head_dim", else hidden / heads.
  int headDim() const;
};

using Olmo2Attention = DenseAttention;
using Olmo2MLP = GatedMLP;
using Olmo2TransformerBlock = DenseTransformerBlock;
using Olmo2ModelInner = DenseModelInner;

// The options OLMo 2 and OLMo 3 share: post-norm blocks, whole-width query/key norms, biases of
// the attention by one flag (all four projections) and of the MLP by the other.
template <class Configuration>
DenseTransformerOptions olmoOptions(const Configuration& c, bool mlpBias) {
  auto o = denseSizes(c, c.headDim());
  o.blockNorms = DenseBlockNorms::postNorm;
  o.qkNorm = QKNormPlacement::projection;
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = mlpBias;
  return o;
}

DenseTransformerOptions olmo2Options(const Olmo2Configuration& c);

class Olmo2Model : public DenseTransformerModel {
 public:
  explicit Olmo2Model(const Olmo2Configuration& configuration);
  std::string typeName() const override { return "Olmo2Model"; }

  // Drops rotary inverse-frequency buffers, then (tied) the lm_head weights. Throws
  // ModelFactoryError::invalidConfiguration when "lm_head.weight" is present and config.json
  // did not name "tie_word_embeddings".
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Olmo2Configuration configuration;
};

}  // namespace corlith::olmo2
