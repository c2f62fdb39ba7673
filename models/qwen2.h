// The Qwen2 family ("qwen2", "acereason"): the Llama-shaped decoder with q/k/v biases and a
// plain rotary layer that honours only a linear "type" scaling.
#pragma once

#include <optional>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

struct Qwen2Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;

  bool operator==(const Qwen2Configuration&) const = default;

  static constexpr auto codingFields() {
    using C = Qwen2Configuration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize), requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("rms_norm_eps", &C::rmsNormEps), requiredField("vocab_size", &C::vocabularySize),
        requiredField("num_key_value_heads", &C::kvHeads), field("rope_theta", &C::ropeTheta),
        field("rope_traditional", &C::ropeTraditional), field("rope_scaling", &C::ropeScaling),
        field("tie_word_embeddings", &C::tieWordEmbeddings));
  }

  // Throws DecodingError (key errors, sizes the model cannot be built with, a linear scaling
  // whose factor is not a number).
  static Qwen2Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  // 1 / factor for {"type": "linear", "factor": f}; 1 otherwise.
  float ropeScale() const;
};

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
