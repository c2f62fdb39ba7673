// The Qwen2 family ("qwen2", "acereason"): the Llama-shaped decoder with q/k/v biases, any rotary
// scaling the rotary layers know, and sliding-window layers: those "layer_types" names
// "sliding_attention", without a list the layers from "max_window_layers" on when
// "use_sliding_window" is set. Without "use_sliding_window" no layer has a window.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields (the reference's base 1e6, untied) and Qwen2's own.
struct Qwen2Configuration : DecoderFields {
  Qwen2Configuration() {
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  bool ropeTraditional = false;
  std::optional<int> maxPositionEmbeddings;
  bool useSlidingWindow = false;
  std::optional<int64_t> slidingWindow;
  int maxWindowLayers = 28;
  std::optional<std::vector<std::string>> layerTypes;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const Qwen2Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = Qwen2Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("rope_traditional", &C::ropeTraditional),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("use_sliding_window", &C::useSlidingWindow),
                        field("sliding_window", &C::slidingWindow),
                        field("max_window_layers", &C::maxWindowLayers),
                        field("layer_types", &C::layerTypes), field("hidden_act", &C::hiddenAct)));
  }

  // Throws DecodingError (key errors, sizes the model cannot be built with, a linear scaling
  // whose factor is not a number, a layer list of the wrong length or with an unknown kind).
  static Qwen2Configuration decode(const JSONValue& json);
  JSONValue encode() const;
};

// The window layers of the Qwen2 and Qwen3 records: with `useSlidingWindow` and a window, the
// layers `layerTypes` marks "sliding_attention", without a list those from `maxWindowLayers`.
std::shared_ptr<const MixedAttentionLayers> qwenSlidingLayers(
    int layers, bool useSlidingWindow, std::optional<int64_t> slidingWindow, int maxWindowLayers,
    const std::optional<std::vector<std::string>>& layerTypes);

using Qwen2Attention = DenseAttention;
using Qwen2MLP = GatedMLP;
using Qwen2TransformerBlock = DenseTransformerBlock;

class Qwen2Model : public DenseTransformerModel {
 public:
  explicit Qwen2Model(const Qwen2Configuration& configuration);
  std::string typeName() const override { return "Qwen2Model"; }

  // Drops (tied) the lm_head weights, then rotary inverse-frequency buffers.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Qwen2Configuration configuration;
};

}  // namespace corlith
