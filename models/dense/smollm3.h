// The SmolLM3 family ("smollm3"): the dense decoder in which the layers whose "no_rope_layers"
// entry is 0 attend without rotary positions (one shared NoPE in their rotary slot). Without a
// list, every no_rope_layer_interval-th layer skips rotation; the list is always written back.
// The rotating layers take any "rope_scaling". With "use_sliding_window", the layers
// "layer_types" marks "sliding_attention" (without a list: the layers without rotation) see
// "sliding_window" positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::smollm3 {

// The shared decoder fields (kv heads defaulting to the attention heads) and SmolLM3's own.
struct SmolLM3Configuration : DecoderFields {
  SmolLM3Configuration() { ropeTheta = 2000000.0f; }
  std::string modelType = "smollm3";
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  bool ropeTraditional = false;
  bool attentionBias = false;
  bool mlpBias = false;
  int noRopeLayerInterval = 4;
  // Per layer: 0 runs without rotation, any other value rotates. Missing entries rotate,
  // extra ones are ignored. Decoding always fills it; a record built without it uses the
  // interval's list.
  std::optional<std::vector<int64_t>> noRopeLayers;
  bool useSlidingWindow = false;
  std::optional<int64_t> slidingWindow;
  std::optional<std::vector<std::string>> layerTypes;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const SmolLM3Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = SmolLM3Configuration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_traditional", &C::ropeTraditional),
                        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
                        field("no_rope_layer_interval", &C::noRopeLayerInterval),
                        field("no_rope_layers", &C::noRopeLayers),
                        field("use_sliding_window", &C::useSlidingWindow),
                        field("sliding_window", &C::slidingWindow),
                        field("layer_types", &C::layerTypes), field("hidden_act", &C::hiddenAct)));
  }

  // A missing list is computed from the interval, which must then be non-zero (with layers).
  static SmolLM3Configuration decode(const JSONValue& json);
  // "no_rope_layers" is always written, computed when the record has none.
  JSONValue encode() const;

  // "head_dim", else hidden / heads.
  int headDim() const;
  // Layer k: 1 when (k + 1) mod interval is not 0, else 0 (every layer rotates with
  // interval 0).
  static std::vector<int64_t> defaultNoRopeLayers(int layers, int interval);
  std::vector<int64_t> resolvedNoRopeLayers() const;
};

using SmolLM3Attention = DenseAttention;
using SmolLM3MLP = GatedMLP;
using SmolLM3TransformerBlock = DenseTransformerBlock;
using SmolLM3ModelInner = DenseModelInner;

DenseTransformerOptions smolLM3Options(const SmolLM3Configuration& c);

class SmolLM3Model : public DenseTransformerModel {
 public:
  explicit SmolLM3Model(const SmolLM3Configuration& configuration);
  std::string typeName() const override { return "SmolLM3Model"; }

  // Drops rotary inverse-frequency buffers, then (tied) the lm_head weights.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const SmolLM3Configuration configuration;
};

}  // namespace corlith::smollm3
