// The Helium family ("helium"): the plainest dense decoder. The head width is always
// hidden / heads (a "head_dim" is kept but unused), o_proj never has a bias, the rotary layer is
// the plain one in the traditional (adjacent-pair) layout, and the weight filter drops only
// rotary frequencies: a tied checkpoint that still holds "lm_head.weight" fails the load.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::helium {

struct HeliumConfiguration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;  // "num_key_value_heads", else the number of attention heads
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 100000.0f;
  bool ropeTraditional = true;  // no key
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  bool mlpBias = false;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const HeliumConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = HeliumConfiguration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        field("head_dim", &C::headDimensions), requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize), field("num_key_value_heads", &C::kvHeads),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("rope_theta", &C::ropeTheta), field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
        field("hidden_act", &C::hiddenAct));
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
