// The Ernie 4.5 family ("ernie4_5"): the dense decoder with every one of its twelve keys
// required, one bias flag for all seven projections of a block (never the head) and the plain
// rotary layer in the traditional (adjacent-pair) layout.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::ernie45 {

struct Ernie45Configuration {
  int hiddenSize = 0;
  int intermediateSize = 0;
  int maxPositionEmbeddings = 0;
  int numAttentionHeads = 0;
  int numKeyValueHeads = 0;
  std::optional<int> headDim;  // required when decoding; hidden / heads when built without it
  int numHiddenLayers = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  float ropeTheta = 0;
  bool useBias = false;
  bool tieWordEmbeddings = false;

  bool operator==(const Ernie45Configuration&) const = default;

  static constexpr auto codingFields() {
    using C = Ernie45Configuration;
    return std::make_tuple(requiredField("hidden_size", &C::hiddenSize),
                           requiredField("intermediate_size", &C::intermediateSize),
                           requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                           requiredField("num_attention_heads", &C::numAttentionHeads),
                           requiredField("num_key_value_heads", &C::numKeyValueHeads),
                           requiredField("head_dim", &C::headDim),
                           requiredField("num_hidden_layers", &C::numHiddenLayers),
                           requiredField("rms_norm_eps", &C::rmsNormEps),
                           requiredField("vocab_size", &C::vocabularySize),
                           requiredField("rope_theta", &C::ropeTheta),
                           requiredField("use_bias", &C::useBias),
                           requiredField("tie_word_embeddings", &C::tieWordEmbeddings));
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
