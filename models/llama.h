// The Llama family ("llama", "mistral"): the reference dense decoder. A "mistral" folder's
// "sliding_window" limits every layer to that many positions (a rotating cache); Llama has none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The "rope_scaling" checks of the Llama-style records: a "factor", a "type" or "rope_type", and
// a string type among "linear", "dynamic", "llama3", "yarn", "longrope" (the one type that may
// leave out the factor). Throws DecodingError for "rope_scaling".
void checkLlamaRopeScaling(const RoPEScalingConfig& scaling);

// Renders one system message with the tokenizer's chat template: NoSystemMessageGenerator when
// that throws, else DefaultMessageGenerator.
std::shared_ptr<const MessageGenerator> systemProbedMessageGenerator(const Tokenizer& tokenizer);

// The shared decoder fields (kv heads defaulting to the attention heads) and Llama's own.
struct LlamaConfiguration : DecoderFields {
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  bool ropeTraditional = false;
  bool attentionBias = false;
  bool mlpBias = false;
  std::optional<std::string> modelType;
  std::optional<int64_t> slidingWindow;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const LlamaConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = LlamaConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_traditional", &C::ropeTraditional),
                        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
                        field("model_type", &C::modelType),
                        field("sliding_window", &C::slidingWindow),
                        field("hidden_act", &C::hiddenAct)));
  }

  // The whole config.json. Throws DecodingError (key errors, the "rope_scaling" checks, sizes
  // the model cannot be built with).
  static LlamaConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // "head_dim", else hidden size / attention heads.
  int resolvedHeadDim() const;
  // Mistral's window, when it has one.
  std::optional<int64_t> attentionWindow() const;
};

// Builds the dense-decoder options of a Llama configuration (also for families that reuse it).
DenseTransformerOptions llamaOptions(const LlamaConfiguration& c);

// The family's blocks are the shared dense-decoder blocks.
using LlamaAttention = DenseAttention;
using LlamaMLP = GatedMLP;
using LlamaTransformerBlock = DenseTransformerBlock;

class LlamaModelInner : public DenseModelInner {
 public:
  explicit LlamaModelInner(const LlamaConfiguration& configuration)
      : DenseModelInner(llamaOptions(configuration)) {}
};

class LlamaModel : public DenseTransformerModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for rope settings no rotary layer can be
  // built from (a "longrope" without its factor lists).
  explicit LlamaModel(const LlamaConfiguration& configuration);
  std::string typeName() const override { return "LlamaModel"; }

  // Drops rotary inverse-frequency buffers, then (tied) the lm_head weights.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  // A system-message probe of the chat template: NoSystemMessageGenerator when it throws.
  std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const override;
  std::optional<ToolCallFormatName> toolCallFormat() const override;

  const LlamaConfiguration configuration;
};

}  // namespace corlith
