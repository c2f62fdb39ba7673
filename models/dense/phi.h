// The Phi family ("phi"): parallel blocks (one LayerNorm with bias feeding attention and MLP
// side by side, (attention + mlp) + x), a bias on every projection, the rotary layer over only
// trunc(partial_rotary_factor x head width) features, queries raised to float32 for the
// attention, a GELU fc1/fc2 MLP ("hidden_act": the tanh form unless it says "gelu"),
// "final_layernorm" and a biased "lm_head" that always exists. With "qk_layernorm" the heads'
// queries and keys pass per-head LayerNorms ("q_layernorm", "k_layernorm") before rotating; any
// "rope_scaling" applies to the rotated features. The weight filter changes nothing.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::phi {

struct PhiConfiguration {
  // A record built directly holds these; decoding never uses them.
  int maxPositionalEmbeddings = 2048;
  int vocabularySize = 51200;
  int hiddenSize = 2560;
  int attentionHeads = 32;
  int hiddenLayers = 32;
  int kvHeads = 32;  // "num_key_value_heads", else the decoded head count
  float partialRotaryFactor = 0.4f;
  int intermediateSize = 10240;
  float layerNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  bool qkLayernorm = false;
  bool tieWordEmbeddings = false;  // the head keeps its own bias
  std::string hiddenAct = "gelu_new";
  std::optional<RoPEScalingConfig> ropeScaling;

  bool operator==(const PhiConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = PhiConfiguration;
    return std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionalEmbeddings),
                           requiredField("vocab_size", &C::vocabularySize),
                           requiredField("hidden_size", &C::hiddenSize),
                           requiredField("num_attention_heads", &C::attentionHeads),
                           requiredField("num_hidden_layers", &C::hiddenLayers),
                           field("num_key_value_heads", &C::kvHeads),
                           requiredField("partial_rotary_factor", &C::partialRotaryFactor),
                           requiredField("intermediate_size", &C::intermediateSize),
                           requiredField("layer_norm_eps", &C::layerNormEps),
                           field("rope_theta", &C::ropeTheta),
                           field("qk_layernorm", &C::qkLayernorm),
                           field("tie_word_embeddings", &C::tieWordEmbeddings),
                           field("hidden_act", &C::hiddenAct),
                           field("rope_scaling", &C::ropeScaling));
  }

  // Also refuses a hidden size the head count does not divide ("hidden_size must be divisible
  // by num_heads") and a rotary width outside the head.
  static PhiConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
  int ropeDims() const;
};

using PhiAttention = DenseAttention;
using PhiDecoderLayer = DenseTransformerBlock;
using PhiModelInner = DenseModelInner;

DenseTransformerOptions phiOptions(const PhiConfiguration& c);

class PhiModel : public DenseTransformerModel {
 public:
  explicit PhiModel(const PhiConfiguration& configuration);
  std::string typeName() const override { return "PhiModel"; }

  const PhiConfiguration configuration;
};

}  // namespace corlith::phi
