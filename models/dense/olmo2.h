// The OLMo 2 family ("olmo2"): the dense decoder with post-norm blocks (no input norm; each
// sublayer's output is normalised before it joins the residual stream) and query/key RMS norms
// over the whole projection width, before the head split. Tied unless the record says otherwise;
// a checkpoint that carries a trained "lm_head.weight" while config.json is silent on tying is
// refused rather than silently loaded without its head.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::olmo2 {

struct Olmo2Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;  // "num_key_value_heads", else the number of attention heads
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  // Whether config.json named "tie_word_embeddings" (not a key of its own).
  bool tieWordEmbeddingsGiven = false;

  bool operator==(const Olmo2Configuration&) const = default;

  static constexpr auto codingFields() {
    using C = Olmo2Configuration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        field("head_dim", &C::headDimensions), requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize), field("num_key_value_heads", &C::kvHeads),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("rope_theta", &C::ropeTheta), field("rope_traditional", &C::ropeTraditional),
        field("rope_scaling", &C::ropeScaling), field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias));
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
