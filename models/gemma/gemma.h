// The Gemma family ("gemma"): Gemma norms, the embedding times √hidden, a gated GELU MLP (the
// tanh form: "hidden_act" "gelu" is the legacy name of the official releases for it, as
// transformers reads it; "gelu_pytorch_tanh" likewise) and the embedding as output head. System messages never reach its chat template.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/gemma/gemma_tied_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

struct GemmaConfiguration {
  std::string modelType;
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int headDimensions = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  // Written back only when config.json had them.
  std::optional<float> storedRopeTheta;
  std::optional<bool> storedRopeTraditional;
  std::optional<std::string> hiddenAct;
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<int> maxPositionEmbeddings;
  std::optional<bool> storedTieWordEmbeddings;
  std::optional<bool> attentionBias;  // absent: no biases

  float ropeTheta() const { return storedRopeTheta.value_or(10000.0f); }
  bool ropeTraditional() const { return storedRopeTraditional.value_or(false); }

  bool operator==(const GemmaConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = GemmaConfiguration;
    return std::make_tuple(
        requiredField("model_type", &C::modelType), requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("head_dim", &C::headDimensions),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize),
        requiredField("num_key_value_heads", &C::kvHeads),
        field("rope_theta", &C::storedRopeTheta),
        field("rope_traditional", &C::storedRopeTraditional), field("hidden_act", &C::hiddenAct),
        field("rope_scaling", &C::ropeScaling),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("tie_word_embeddings", &C::storedTieWordEmbeddings),
        field("attention_bias", &C::attentionBias));
  }

  // The whole config.json. Throws DecodingError (missing keys, wrong types, sizes the model
  // cannot be built with).
  static GemmaConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  gemma::GemmaActivation activation() const;
};

class GemmaModel : public gemma::GemmaTiedModel {
 public:
  explicit GemmaModel(const GemmaConfiguration& configuration);
  std::string typeName() const override { return "GemmaModel"; }

  using LLMModel::callAsFunction;
  // Logits [B, L, vocabularySize] through the embedding table.
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "gemma"; }

  const GemmaConfiguration configuration;
};

}  // namespace corlith
