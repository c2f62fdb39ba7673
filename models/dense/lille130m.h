// The Lille-130m family ("lille-130m"): a pre-norm dense decoder whose attention and MLP each
// normalise their own input (the block holds no norm), with one fused qkv projection sliced by
// width, the traditional (adjacent-pair) rotation, a feed-forward width derived from the hidden
// size and the embedding always serving as the output head. GPT-style keys, all nine required.
#pragma once

#include <string>
#include <tuple>

#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::lille130m {

// Not a DecoderFields record: GPT-style size keys ("n_embd", ...), no MLP width, scaling or tie.
struct Lille130mConfiguration {
  std::string modelType;
  int blockSize = 0;  // carried and written back, never used
  float layerNormEps = 0;
  int hiddenSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  int hiddenLayers = 0;
  float ropeTheta = 0;
  int vocabularySize = 0;
  bool tieWordEmbeddings = true;  // no key

  bool operator==(const Lille130mConfiguration&) const = default;

  static constexpr auto codingFields() {
    using C = Lille130mConfiguration;
    return std::make_tuple(
        requiredField("model_type", &C::modelType), requiredField("block_size", &C::blockSize),
        requiredField("layer_norm_eps", &C::layerNormEps), requiredField("n_embd", &C::hiddenSize),
        requiredField("n_head", &C::attentionHeads), requiredField("n_kv_heads", &C::kvHeads),
        requiredField("n_layer", &C::hiddenLayers), requiredField("rope_theta", &C::ropeTheta),
        requiredField("vocab_size", &C::vocabularySize));
  }

  // Throws DecodingError for sizes outside the structural limits.
  static Lille130mConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
  // max(1, 256 · round((8 · hidden / 3) / 256)), the quotient truncated, the rounding of halves
  // away from zero.
  static int feedForwardWidth(int hiddenSize);
};

// The gated MLP that normalises its input with its own "norm".
class Lille130mMLP : public GatedMLP {
 public:
  Lille130mMLP(int dimensions, int hiddenDimensions, float eps);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "Lille130mMLP"; }

  std::shared_ptr<nn::RMSNorm> norm;
};

using Lille130mAttention = DenseAttention;
using Lille130mBlock = DenseTransformerBlock;
using Lille130mModelInner = DenseModelInner;

DenseTransformerOptions lille130mOptions(const Lille130mConfiguration& c);

class Lille130mModel : public DenseTransformerModel {
 public:
  explicit Lille130mModel(const Lille130mConfiguration& configuration);
  std::string typeName() const override { return "Lille130mModel"; }

  // Drops every weight whose name contains "rotary_emb", then the lm_head weights.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Lille130mConfiguration configuration;
};

}  // namespace corlith::lille130m
