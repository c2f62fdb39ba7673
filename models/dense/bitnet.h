// The Bitnet family ("bitnet"): a dense decoder whose seven projections per block are ternary
// layers (nn::BitLinear, packed weights with one scale each), with an RMS norm inside each
// sublayer ("attn_sub_norm" before o_proj, "ffn_sub_norm" before down_proj) and a squared-ReLU
// gate. The embedding and the untied head stay ordinary layers, so quantization and adapter
// defaults (which look for linear layers) pass the ternary projections by.
//
// Three kinds of folders, told apart by their config.json and weights:
// - "quantization_config" {"quant_method": "bitnet"} (published checkpoints, as transformers
//   reads them): its BitLinear rounds each row of activations to int8 and divides by the
//   stored scale;
// - packed weights without it (folders written for this runtime): the scale multiplies and the
//   activations stay as they are;
// - float projections without it (transformers' unquantized BitNet): plain linear layers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"
#include "runtime/nn/bit_linear.h"

namespace corlith::bitnet {

// How a block's seven projections compute.
enum class BitnetProjections {
  ternary,           // packed codes times "weight_scale"
  ternaryReference,  // transformers' BitLinear: int8 activation rows, divided by "weight_scale"
  dense,             // float weights, plain linear layers
};

// The keys of "quantization_config" the family reads. Kept only with "quant_method" "bitnet": a
// converter's own object (bits, group size) leaves the projections as they are.
struct BitnetQuantization {
  std::optional<std::string> quantMethod;
  std::string linearClass = "bitlinear";
  std::string quantizationMode = "offline";
  bool useRMSNorm = false;

  bool operator==(const BitnetQuantization&) const = default;

  static constexpr auto codingFields() {
    using C = BitnetQuantization;
    return std::make_tuple(
        field("quant_method", &C::quantMethod), field("linear_class", &C::linearClass),
        field("quantization_mode", &C::quantizationMode), field("use_rms_norm", &C::useRMSNorm));
  }
};

// The shared decoder fields and BitNet's own.
struct BitnetConfiguration : DecoderFields {
  BitnetConfiguration() { ropeTheta = 500000.0f; }
  std::string modelType = "bitnet";
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  bool attentionBias = false;
  bool mlpBias = false;
  bool ropeTraditional = false;
  std::optional<BitnetQuantization> quantization;

  bool operator==(const BitnetConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = BitnetConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
                        field("rope_traditional", &C::ropeTraditional),
                        field("quantization_config", &C::quantization)));
  }

  // The whole config.json. Throws DecodingError for key and type errors and for sizes the
  // ternary layers cannot be built with: hidden, intermediate, heads x head width and kv heads
  // x head width must be multiples of 4, and heads x head width must equal the hidden size
  // (the attention sub-norm has the hidden width).
  static BitnetConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // "head_dim", else hidden / heads.
  int headDim() const;
  // ternaryReference when "quantization_config" names "quant_method" "bitnet", else ternary
  // (whether the weights are float is known only when they are read).
  BitnetProjections projections() const;
};

// down(ffn_sub_norm(relu(gate(x))² · up(x))).
class BitnetMLP : public DenseFeedForward {
 public:
  BitnetMLP(int dimensions, int hiddenDimensions, bool bias, float eps,
            BitnetProjections projections = BitnetProjections::ternary);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "BitnetMLP"; }

  // Ternary layers, or (dense) linear ones under the same keys.
  std::shared_ptr<nn::BitLinear> gateProj, upProj, downProj;
  std::shared_ptr<nn::Linear> gateLinear, upLinear, downLinear;
  std::shared_ptr<nn::RMSNorm> ffnSubNorm;
};

using BitnetAttention = DenseAttention;
using BitnetTransformerBlock = DenseTransformerBlock;
using BitnetModelInner = DenseModelInner;

DenseTransformerOptions bitnetOptions(const BitnetConfiguration& c, BitnetProjections projections);
DenseTransformerOptions bitnetOptions(const BitnetConfiguration& c);  // c.projections()

class BitnetModel : public DenseTransformerModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for rope settings no rotary layer exists for
  // and for a "quantization_config" of another linear class than "bitlinear" or with
  // "use_rms_norm".
  explicit BitnetModel(const BitnetConfiguration& configuration);
  std::string typeName() const override { return "BitnetModel"; }

  // Drops rotary inverse frequencies, then "lm_head" weights when the head is tied. Float
  // projection weights in a folder without a BitNet "quantization_config" rebuild the blocks
  // with plain linear layers (projections() becomes dense); with one, they are refused.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  BitnetProjections projections() const { return projections_; }

  const BitnetConfiguration configuration;

 private:
  BitnetProjections projections_;
};

}  // namespace corlith::bitnet
