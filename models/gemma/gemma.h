// The Gemma family ("gemma"): Gemma norms, the embedding times √hidden, a gated GELU MLP (the
// tanh form: "hidden_act" "gelu" is the legacy name of the official releases for it, as
// transformers reads it; "gelu_pytorch_tanh" likewise) and the embedding as output head. System
// messages never reach its chat template.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/gemma/gemma_tied_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields and Gemma's own.
struct GemmaConfiguration : DecoderFields {
  std::string modelType;
  int headDimensions = 0;
  // Written back only when config.json had it (the rotary base and tie flag only when not
  // their defaults).
  std::optional<bool> storedRopeTraditional;
  std::optional<std::string> hiddenAct;
  std::optional<int> maxPositionEmbeddings;
  std::optional<bool> attentionBias;  // absent: no biases

  bool ropeTraditional() const { return storedRopeTraditional.value_or(false); }

  bool operator==(const GemmaConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.ropeThetaWrittenWhenChanged = true,
                                                  .tieWordEmbeddingsWrittenWhenChanged = true};
  static constexpr auto codingFields() {
    using C = GemmaConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("head_dim", &C::headDimensions),
                        field("rope_traditional", &C::storedRopeTraditional),
                        field("hidden_act", &C::hiddenAct),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("attention_bias", &C::attentionBias)));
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
