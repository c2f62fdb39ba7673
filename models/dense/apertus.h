// The Apertus family ("apertus"): the dense decoder whose MLP has no gate (down(XIELU(up(x))),
// with four trainable activation parameters), with per-head query/key norms before the rotation
// and the block norms "attention_layernorm" and "feedforward_layernorm". The record's
// "rope_scaling" is checked while decoding; the chat template is probed with a system message.
#pragma once

#include <memory>
#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::apertus {

// The shared decoder fields and Apertus's own.
struct ApertusConfiguration : DecoderFields {
  ApertusConfiguration() { ropeTheta = 1000000.0f; }
  std::optional<int> maxPositionEmbeddings;
  bool ropeTraditional = false;
  std::optional<bool> attentionBias;  // absent: no biases

  bool operator==(const ApertusConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = ApertusConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_traditional", &C::ropeTraditional),
                        field("attention_bias", &C::attentionBias)));
  }

  // Throws DecodingError for the "rope_scaling" checks and sizes outside the structural limits.
  static ApertusConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

// Element-wise: a·x² + β·x for x > 0, else b·(e^min(x, ε) − 1) − b·x + β·x, with
// a = softplus(αp) and b = β + softplus(αn).
class XIELU : public nn::Module {
 public:
  XIELU();
  mlx::core::array operator()(const mlx::core::array& x) const;
  std::string typeName() const override { return "XIELU"; }

  mlx::core::array alphaP, alphaN, beta, eps;  // [1], [1], [], []
};

class ApertusMLP : public DenseFeedForward {
 public:
  ApertusMLP(int dimensions, int hiddenDimensions);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "ApertusMLP"; }

  std::shared_ptr<nn::Linear> upProj, downProj;
  std::shared_ptr<XIELU> actFn;
};

using ApertusAttention = DenseAttention;
using ApertusBlock = DenseTransformerBlock;
using ApertusModelInner = DenseModelInner;

// Throws ModelFactoryError::invalidConfiguration for a rope type no rotary layer exists for
// ("dynamic" passes decoding but has none).
DenseTransformerOptions apertusOptions(const ApertusConfiguration& c);

class ApertusModel : public DenseTransformerModel {
 public:
  explicit ApertusModel(const ApertusConfiguration& configuration);
  std::string typeName() const override { return "ApertusModel"; }

  // Drops rotary inverse-frequency buffers, then (tied) the lm_head weights.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  // NoSystemMessageGenerator when the chat template refuses a system message.
  std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const override;

  const ApertusConfiguration configuration;
};

}  // namespace corlith::apertus
