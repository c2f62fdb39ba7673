// The Qwen3 family ("qwen3"): the Llama-shaped decoder with per-head query/key RMS norms,
// biases on the four attention projections only with "attention_bias", a required head width,
// validated rope settings, and Qwen2's sliding-window layers.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields (the reference's base 1e6, untied) and Qwen3's own.
struct Qwen3Configuration : public DecoderFields, public ModelConfigurationValidating {
  Qwen3Configuration() {
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  int headDim = 0;
  int maxPositionEmbeddings = 32768;
  bool attentionBias = false;
  bool useSlidingWindow = false;
  std::optional<int64_t> slidingWindow;
  int maxWindowLayers = 28;
  std::optional<std::vector<std::string>> layerTypes;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const Qwen3Configuration& o) const {
    return static_cast<const DecoderFields&>(*this) == o && headDim == o.headDim &&
           maxPositionEmbeddings == o.maxPositionEmbeddings && attentionBias == o.attentionBias &&
           useSlidingWindow == o.useSlidingWindow && slidingWindow == o.slidingWindow &&
           maxWindowLayers == o.maxWindowLayers && layerTypes == o.layerTypes &&
           hiddenAct == o.hiddenAct;
  }

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = Qwen3Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("head_dim", &C::headDim),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("attention_bias", &C::attentionBias),
                        field("use_sliding_window", &C::useSlidingWindow),
                        field("sliding_window", &C::slidingWindow),
                        field("max_window_layers", &C::maxWindowLayers),
                        field("layer_types", &C::layerTypes), field("hidden_act", &C::hiddenAct)));
  }

  static Qwen3Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  // The rope settings under "Qwen3Configuration.rope_scaling"; throws invalidConfiguration.
  void validateModelConfiguration() const override;
};

// The reasoning convention of Qwen3 models: "<think>" … "</think>" under the chat-template
// switch "enable_thinking" (on by default).
const ReasoningConfig& qwen3ReasoningConfig();

// The decoder stack of a Qwen3 configuration, for models that put their own head on it.
DenseTransformerOptions qwen3Options(const Qwen3Configuration& c);

using Qwen3Attention = DenseAttention;
using Qwen3MLP = GatedMLP;
using Qwen3TransformerBlock = DenseTransformerBlock;

// "embed_tokens", the blocks and "norm" of a Qwen3 configuration; the listwise reranker's
// backbone (its embed_tokens may serve as the caller's output layer).
class Qwen3ModelInner : public DenseModelInner {
 public:
  explicit Qwen3ModelInner(const Qwen3Configuration& configuration)
      : DenseModelInner(qwen3Options(configuration)) {}
};

class Qwen3Model : public DenseTransformerModel {
 public:
  explicit Qwen3Model(const Qwen3Configuration& configuration);
  std::string typeName() const override { return "Qwen3Model"; }

  // Drops only (tied) lm_head weights.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::optional<ReasoningConfig> reasoningConfig() const override { return qwen3ReasoningConfig(); }

  const Qwen3Configuration configuration;
};

}  // namespace corlith
