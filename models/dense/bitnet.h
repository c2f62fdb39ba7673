// The Bitnet family ("bitnet"): a dense decoder whose seven projections per block are ternary
// layers (nn::BitLinear, packed weights with one multiplying scale each), with an RMS norm
// inside each sublayer ("attn_sub_norm" before o_proj, "ffn_sub_norm" before down_proj) and a
// squared-ReLU gate. The embedding and the untied head stay ordinary layers, so quantization
// and adapter defaults (which look for linear layers) pass the ternary projections by.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"
#include "runtime/nn/bit_linear.h"

namespace corlith::bitnet {

struct BitnetConfiguration {
  std::string modelType = "bitnet";
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  int kvHeads = 0;  // "num_key_value_heads", else the number of attention heads
  bool attentionBias = false;
  bool mlpBias = false;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;

  bool operator==(const BitnetConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = BitnetConfiguration;
    return std::make_tuple(
        field("model_type", &C::modelType), requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize), field("head_dim", &C::headDimensions),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("num_key_value_heads", &C::kvHeads), field("attention_bias", &C::attentionBias),
        field("mlp_bias", &C::mlpBias), field("rope_theta", &C::ropeTheta),
        field("rope_traditional", &C::ropeTraditional), field("rope_scaling", &C::ropeScaling),
        field("tie_word_embeddings", &C::tieWordEmbeddings));
  }

  // The whole config.json. Throws DecodingError for key and type errors and for sizes the
  // ternary layers cannot be built with: hidden, intermediate, heads x head width and kv heads
  // x head width must be multiples of 4, and heads x head width must equal the hidden size
  // (the attention sub-norm has the hidden width).
  static BitnetConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // "head_dim", else hidden / heads.
  int headDim() const;
};

// down(ffn_sub_norm(relu(gate(x))² · up(x))), every projection ternary.
class BitnetMLP : public DenseFeedForward {
 public:
  BitnetMLP(int dimensions, int hiddenDimensions, bool bias, float eps);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "BitnetMLP"; }

  std::shared_ptr<nn::BitLinear> gateProj, upProj, downProj;
  std::shared_ptr<nn::RMSNorm> ffnSubNorm;
};

using BitnetAttention = DenseAttention;
using BitnetTransformerBlock = DenseTransformerBlock;
using BitnetModelInner = DenseModelInner;

DenseTransformerOptions bitnetOptions(const BitnetConfiguration& c);

class BitnetModel : public DenseTransformerModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for rope settings no rotary layer exists for.
  explicit BitnetModel(const BitnetConfiguration& configuration);
  std::string typeName() const override { return "BitnetModel"; }

  // Drops rotary inverse frequencies, then "lm_head" weights when the head is tied.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const BitnetConfiguration configuration;
};

}  // namespace corlith::bitnet
