// The OLMo 3 family ("olmo3"): the OLMo 2 decoder whose layers are full-attention layers (the
// configured, possibly scaled, rotary layer; an ordinary cache) or sliding-window layers (the
// plain rotary layer; a rotating cache of the window). A layer is full exactly when its
// "layer_types" entry is "full_attention"; by default every fourth layer is.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/dense/olmo2.h"
#include "runtime/cache/mixed_attention_layers.h"

namespace corlith::olmo3 {

struct Olmo3Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;  // "num_key_value_heads", else the number of attention heads
  int maxPositionEmbeddings = 0;
  int64_t slidingWindow = 0;
  float ropeTheta = 10000.0f;
  bool attentionBias = false;
  std::vector<std::string> layerTypes;  // decoding fills the default pattern
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;

  bool operator==(const Olmo3Configuration&) const = default;

  // Decoding order: "max_position_embeddings" and "sliding_window" right after "vocab_size".
  static constexpr auto codingFields() {
    using C = Olmo3Configuration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        field("head_dim", &C::headDimensions), requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize),
        requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
        requiredField("sliding_window", &C::slidingWindow),
        field("num_key_value_heads", &C::kvHeads), field("rope_theta", &C::ropeTheta),
        field("attention_bias", &C::attentionBias), field("layer_types", &C::layerTypes),
        field("rope_scaling", &C::ropeScaling),
        field("tie_word_embeddings", &C::tieWordEmbeddings));
  }

  // Refuses a layer list shorter than the layer count.
  static Olmo3Configuration decode(const JSONValue& json);
  // The fifteen keys in record order, "layer_types" always.
  JSONValue encode() const;

  int headDim() const;
  // Entry i is "full_attention" when i + 1 is a multiple of 4, else "sliding_attention".
  static std::vector<std::string> defaultLayerTypes(int layers);
  // A record built without the list follows the default pattern.
  bool isFullAttention(size_t entry) const {
    return entry < layerTypes.size() ? layerTypes[entry] == "full_attention" : (entry + 1) % 4 == 0;
  }
  // The class of every layer (the first hiddenLayers entries).
  MixedAttentionLayers attentionLayers() const;
};

using Olmo3Attention = DenseAttention;
using Olmo3MLP = GatedMLP;
using Olmo3TransformerBlock = DenseTransformerBlock;
using Olmo3ModelInner = DenseModelInner;

DenseTransformerOptions olmo3Options(const Olmo3Configuration& c);

class Olmo3Model : public DenseTransformerModel {
 public:
  explicit Olmo3Model(const Olmo3Configuration& configuration);
  std::string typeName() const override { return "Olmo3Model"; }

  // One cache per "layer_types" entry (entries past the last layer included, which no layer
  // reads): rotating caches of the window for sliding entries.
  KVCacheList newCache(const GenerateParameters* parameters) override;

  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Olmo3Configuration configuration;
};

}  // namespace corlith::olmo3
