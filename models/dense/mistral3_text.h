// The Mistral 3 text family ("mistral3"): the text decoder of a checkpoint that may carry other
// towers. Its record is read from "text_config" when there is one, its weights from the
// "language_model" subtree when there is one. Pre-norm layers of two kinds (sliding exactly when
// the "layer_types" entry is "sliding_attention"; without the list every layer when there is a
// "sliding_window"), rotary settings from "rope_parameters" (else "rope_scaling"), a
// position-dependent query scale after the rotation, and weights stored with an inverse scale
// rebuilt while they load. Tool calls in the "mistral" format.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::mistral3 {

// The shared decoder fields and the Mistral 3 text decoder's own.
struct Mistral3TextConfiguration : DecoderFields {
  Mistral3TextConfiguration() { tieWordEmbeddings = false; }
  std::string modelType = "ministral3";
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  std::optional<RoPEScalingConfig> ropeParameters;
  std::vector<std::string> layerTypes;  // decoding fills "full_attention" per layer
  std::optional<int64_t> slidingWindow;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const Mistral3TextConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = Mistral3TextConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("head_dim", &C::headDimensions),
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            field("rope_parameters", &C::ropeParameters), field("layer_types", &C::layerTypes),
            field("sliding_window", &C::slidingWindow), field("hidden_act", &C::hiddenAct)));
  }

  // From "text_config" when the object has it (the whole model's tie flag winning over the
  // text record's, as the reference ties by it).
  // Refuses a layer list shorter than the layer count; entries past the last layer are unused.
  static Mistral3TextConfiguration decode(const JSONValue& json);
  // Flat, never nested.
  JSONValue encode() const;

  int headDim() const;
  // "rope_parameters", else the classic "rope_scaling".
  const std::optional<RoPEScalingConfig>& rotary() const {
    return ropeParameters ? ropeParameters : ropeScaling;
  }
  // The map's "rope_theta" when it has one, else the top-level one.
  float ropeBase() const;
  // A record built without the list slides on every layer when it has a window (as the
  // reference's Mistral and Ministral 3 do), else attends in full.
  bool isSliding(size_t layer) const {
    return layer < layerTypes.size() && layerTypes[layer] == "sliding_attention";
  }
  MixedAttentionLayers attentionLayers() const;
  // beta and n of the query scale: both keys of the rope map, or nothing.
  std::optional<std::pair<float, int64_t>> queryScaling() const;
};

// 1 + beta · ln(1 + floor(p / n)) for p = start ..< stop, shape [stop - start, 1], float32.
mlx::core::array llama4AttentionScale(int64_t start, int64_t stop, float beta, int64_t n);

DenseTransformerOptions mistral3TextOptions(const Mistral3TextConfiguration& c);

class Mistral3TextModel : public DenseTransformerModel {
 public:
  explicit Mistral3TextModel(const Mistral3TextConfiguration& configuration);
  std::string typeName() const override { return "Mistral3TextModel"; }

  KVCacheList newCache(const GenerateParameters* parameters) override;

  // The "language_model" subtree, rotary buffers dropped, lm_head filtered, then every weight
  // with a "weight_scale_inv" beside it rebuilt as weight × scale in the embedding's floating
  // type ("activation_scale" entries and orphan scales dropped).
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  std::optional<ToolCallFormatName> toolCallFormat() const override { return "mistral"; }

  const Mistral3TextConfiguration configuration;
};

}  // namespace corlith::mistral3
