// The InternLM2 family ("internlm2"): the pre-norm decoder under its own names
// ("tok_embeddings", "attention.wqkv"/"wo", "feed_forward.w1..w3", "attention_norm",
// "ffn_norm", "output"), one fused query-key-value projection grouped per key-value head, one
// bias flag for both attention projections (on by default), and a rotary layer whose base is
// raised once the sequence passes the trained length (dynamic NTK), optionally with linearly
// scaled positions. The record checks its "rope_scaling" while it is decoded.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::internlm2 {

struct InternLM2Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;                    // "num_key_value_heads", else the number of attention heads
  int maxPositionEmbeddings = 32768;  // required when decoding
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  bool bias = true;

  bool operator==(const InternLM2Configuration&) const = default;

  static constexpr auto codingFields() {
    using C = InternLM2Configuration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize), field("num_key_value_heads", &C::kvHeads),
        requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
        field("rope_theta", &C::ropeTheta), field("rope_traditional", &C::ropeTraditional),
        field("rope_scaling", &C::ropeScaling), field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("bias", &C::bias));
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
