// The InternLM2 family ("internlm2"): the pre-norm decoder under its own names
// ("tok_embeddings", "attention.wqkv"/"wo", "feed_forward.w1..w3", "attention_norm",
// "ffn_norm", "output"), one fused query-key-value projection grouped per key-value head, one
// bias flag for both attention projections (on by default), and a rotary layer whose base is
// raised once the sequence passes the trained length (dynamic NTK), optionally with linearly
// scaled positions. The record checks its "rope_scaling" while it is decoded.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::internlm2 {

// The shared decoder fields and InternLM2's own.
struct InternLM2Configuration : DecoderFields {
  InternLM2Configuration() { tieWordEmbeddings = false; }
  int maxPositionEmbeddings = 32768;  // required when decoding
  bool ropeTraditional = false;
  bool bias = true;

  bool operator==(const InternLM2Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = InternLM2Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_traditional", &C::ropeTraditional), field("bias", &C::bias)));
  }

  // "rope_scaling", when present, must hold "factor" and "type", and "type" must be the string
  // "linear" or "dynamic" (data-corruption errors at "rope_scaling").
  static InternLM2Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
  // 1 / factor for linear scaling, else 1. Throws invalidConfiguration ("ropeScaling.factor
  // must be a float") for a linear factor that does not read as a number.
  float ropeScale() const;
};

// Plain rotary embedding over `dims` features whose base is raised once n = offset + L passes
// the trained length: base · ((scale · n) / trained - (scale - 1))^(dims / (dims - 2)), in
// float32. With per-sequence offsets n is taken for the largest of them (one host read), and
// each sequence still turns at its own positions.
class Internlm2DynamicNTKScalingRoPE : public RoPELayer {
 public:
  Internlm2DynamicNTKScalingRoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                                 float scale);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  std::string typeName() const override { return "Internlm2DynamicNTKScalingRoPE"; }

  // The base for a sequence that reaches n positions.
  float base(int n) const;

  int dims;
  int maxPositionEmbeddings;
  bool traditional;
  float originalBase;
  float scale;
};

using Internlm2Attention = DenseAttention;
using Internlm2MLP = GatedMLP;
using Internlm2TransformerBlock = DenseTransformerBlock;
using InternLM2ModelInner = DenseModelInner;

DenseTransformerOptions internLM2Options(const InternLM2Configuration& c);

class InternLM2Model : public DenseTransformerModel {
 public:
  explicit InternLM2Model(const InternLM2Configuration& configuration);
  std::string typeName() const override { return "InternLM2Model"; }

  // Drops "attention.rope.inv_freq" entries only; a tied checkpoint's "output.weight" stays
  // and the loader reports it.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
};

}  // namespace corlith::internlm2
