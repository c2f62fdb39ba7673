// The MiniCPM family ("minicpm"): the dense decoder with three scalings: the embeddings are
// multiplied by scale_emb, each residual branch by scale_depth / sqrt(layers), and the final
// hidden states are divided by hidden_size / dim_model_base before the head. No biases; rotary
// frequency tensors are not dropped.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::minicpm {

struct MiniCPMConfiguration {
  std::string modelType = "minicpm";
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;  // "num_key_value_heads", else the number of attention heads
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  int maxPositionEmbeddings = 0;
  int dimModelBase = 0;  // "dim_model_base", else hidden_size
  float scaleDepth = 1.0f;
  float scaleEmb = 1.0f;
  bool tieWordEmbeddings = false;

  bool operator==(const MiniCPMConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = MiniCPMConfiguration;
    return std::make_tuple(
        field("model_type", &C::modelType), requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize), field("num_key_value_heads", &C::kvHeads),
        field("rope_theta", &C::ropeTheta), field("rope_scaling", &C::ropeScaling),
        requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
        field("dim_model_base", &C::dimModelBase), field("scale_depth", &C::scaleDepth),
        field("scale_emb", &C::scaleEmb), field("tie_word_embeddings", &C::tieWordEmbeddings));
  }

  // Also refuses a "dim_model_base" that is not positive: it would zero every hidden state.
  static MiniCPMConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
  // scale_depth / sqrt(layers), in float32.
  float residualScale() const;
  // hidden_size / dim_model_base, in float32.
  float hiddenDivisor() const;
};

using MiniCPMAttention = DenseAttention;
using MiniCPMMLP = GatedMLP;
using MiniCPMDecoderLayer = DenseTransformerBlock;
using MiniCPMModelInner = DenseModelInner;

DenseTransformerOptions miniCPMOptions(const MiniCPMConfiguration& c);

class MiniCPMModel : public DenseTransformerModel {
 public:
  explicit MiniCPMModel(const MiniCPMConfiguration& configuration);
  std::string typeName() const override { return "MiniCPMModel"; }

  // The lm-head filter only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const MiniCPMConfiguration configuration;
};

}  // namespace corlith::minicpm
