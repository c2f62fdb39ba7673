// The GLM-4 family ("glm4"): four RMS norms per block (before and after attention, before and
// after the MLP), q/k/v biases with "attention_bias" (never o_proj, the MLP or the head), a
// fused "gate_up_proj" (gate rows first), the rotary layer over trunc(partial_rotary_factor x
// head width) leading features (the rest pass unchanged; traditional unless the record says
// otherwise), and tool calls in the glm4 format.
//
// "tie_word_embeddings" true builds the model tied like the other families: no "lm_head", the
// embedding as output layer, and the lm-head filter drops a checkpoint's head.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::glm4 {

// The shared decoder fields and GLM-4's own.
struct GLM4Configuration : DecoderFields {
  GLM4Configuration() { tieWordEmbeddings = false; }
  bool attentionBias = false;
  int headDim = 0;  // at most 0: hidden / heads
  float partialRotaryFactor = 0.5f;
  bool ropeTraditional = true;
  int maxPositionEmbeddings = 32768;
  std::string modelType;

  bool operator==(const GLM4Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = GLM4Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("attention_bias", &C::attentionBias),
                        requiredField("head_dim", &C::headDim),
                        defaultedField("partial_rotary_factor", &C::partialRotaryFactor),
                        field("rope_traditional", &C::ropeTraditional),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        requiredField("model_type", &C::modelType)));
  }

  // "model_type" is read first.
  static GLM4Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  int resolvedHeadDim() const;
  int ropeDims() const;
};

using GLM4Attention = DenseAttention;
using GLM4DecoderLayer = DenseTransformerBlock;
using GLM4ModelInner = DenseModelInner;

DenseTransformerOptions glm4Options(const GLM4Configuration& c);

class GLM4Model : public DenseTransformerModel {
 public:
  explicit GLM4Model(const GLM4Configuration& configuration);
  std::string typeName() const override { return "GLM4Model"; }
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "glm4"; }

  // The lm-head filter only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const GLM4Configuration configuration;
  const std::string modelType;
};

}  // namespace corlith::glm4
