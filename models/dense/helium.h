// The Helium family ("helium"): the plainest dense decoder. The head width is always
// hidden / heads (a "head_dim" is kept but unused), o_proj never has a bias, the rotary layer is
// the plain one in the traditional (adjacent-pair) layout, and the weight filter drops only
// rotary frequencies: a tied checkpoint that still holds "lm_head.weight" fails the load.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::helium {

// The shared decoder fields and Helium's own.
struct HeliumConfiguration : DecoderFields {
  HeliumConfiguration() {
    ropeTheta = 100000.0f;
    tieWordEmbeddings = false;
  }
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  bool ropeTraditional = true;  // no key
  bool attentionBias = false;
  bool mlpBias = false;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const HeliumConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = HeliumConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
                        field("hidden_act", &C::hiddenAct)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static HeliumConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // hidden / heads, whatever "head_dim" holds.
  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

using HeliumAttention = DenseAttention;
using HeliumMLP = GatedMLP;
using HeliumDecoderLayer = DenseTransformerBlock;
using HeliumModelInner = DenseModelInner;

DenseTransformerOptions heliumOptions(const HeliumConfiguration& c);

class HeliumModel : public DenseTransformerModel {
 public:
  explicit HeliumModel(const HeliumConfiguration& configuration);
  std::string typeName() const override { return "HeliumModel"; }

  // Drops rotary inverse-frequency buffers only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const HeliumConfiguration configuration;
};

}  // namespace corlith::helium
