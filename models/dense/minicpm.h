// The MiniCPM family ("minicpm"): the dense decoder with three scalings: the embeddings are
// multiplied by scale_emb, each residual branch by scale_depth / sqrt(layers), and the final
// hidden states are divided by hidden_size / dim_model_base before the head. No biases; rotary
// frequency tensors are not dropped.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::minicpm {

// The shared decoder fields and MiniCPM's own.
struct MiniCPMConfiguration : DecoderFields {
  MiniCPMConfiguration() { tieWordEmbeddings = false; }
  std::string modelType = "minicpm";
  int maxPositionEmbeddings = 0;
  int dimModelBase = 0;  // "dim_model_base", else hidden_size
  float scaleDepth = 1.0f;
  float scaleEmb = 1.0f;

  bool operator==(const MiniCPMConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = MiniCPMConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("dim_model_base", &C::dimModelBase),
                        field("scale_depth", &C::scaleDepth), field("scale_emb", &C::scaleEmb)));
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
