// The OLMo 3 family ("olmo3"): the OLMo 2 decoder whose layers are full-attention layers (the
// configured, possibly scaled, rotary layer; an ordinary cache) or sliding-window layers (the
// plain rotary layer; a rotating cache of the window). A layer is full exactly when its
// "layer_types" entry is "full_attention"; by default every fourth layer is.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense/olmo2.h"
#include "runtime/cache/mixed_attention_layers.h"

namespace corlith::olmo3 {

// The shared decoder fields and OLMo 3's own.
struct Olmo3Configuration : DecoderFields {
  Olmo3Configuration() { tieWordEmbeddings = false; }
  std::optional<int> headDimensions;
  int maxPositionEmbeddings = 0;
  int64_t slidingWindow = 4096;
  bool attentionBias = false;
  std::vector<std::string> layerTypes;  // decoding fills the default pattern

  bool operator==(const Olmo3Configuration&) const = default;

  // "max_position_embeddings" and "sliding_window" are read before the shared keys, so that
  // a folder failing both a window and a head count is refused for the window.
  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = Olmo3Configuration;
    return std::tuple_cat(
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        defaultedField("sliding_window", &C::slidingWindow)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("attention_bias", &C::attentionBias),
                        field("layer_types", &C::layerTypes)));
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
