/*
 * Maps a Cohere config onto the shared dense decoder: parallel block norms, layer norms without
 * bias, scaled logits and, when the config asks for it, a norm on queries and keys. The options'
 * factories create the rotary layers and those norms when the base model builds its blocks.
 */
#include "models/dense/cohere.h"

#include <mlx/fast.h>
#include <mlx/ops.h>

namespace corlith::cohere {

namespace {

namespace mx = mlx::core;

// A LayerNorm over the last axis of [..., heads, headDim] with one scale per head and feature.
class PerHeadLayerNorm : public nn::UnaryLayer {
 public:
  PerHeadLayerNorm(int heads, int headDim, float eps)
      : weight(mx::ones({heads, headDim})), eps(eps) {
    registerParameter("weight", weight);
  }
  mx::array operator()(const mx::array& x) const override {
    // Normalizes without a scale, since the fast kernel takes only a one-dimensional weight; the
    // [heads, headDim] scale is then broadcast, so heads must be the second-last axis. Everything
    // runs in float32 and only the result returns to x's type.
    auto normed = mx::fast::layer_norm(mx::astype(x, mx::float32), std::nullopt, std::nullopt, eps);
    return mx::astype(mx::multiply(normed, mx::astype(weight, mx::float32)), x.dtype());
  }
  std::string typeName() const override { return "PerHeadLayerNorm"; }

  mx::array weight;
  float eps;
};

}  // namespace

CohereConfiguration CohereConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<CohereConfiguration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size");
  return c;
}

JSONValue CohereConfiguration::encode() const {
  JSONValue out = encodeDecoderRecord(*this);
  // makeRope passes true as a constant, so the written record states the same.
  out.mutableObject().set("rope_traditional", true);
  return out;
}

DenseTransformerOptions cohereOptions(const CohereConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = o.oBias = c.attentionBias.value_or(false);
  o.normKind = DenseNormKind::layerNorm;
  o.normBias = false;
  o.blockNorms = DenseBlockNorms::parallel;
  o.logitsScale = c.logitScale;
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, true, c.ropeScaling, c.maxPositionEmbeddings);
  };
  if (c.useQKNorm) {
    o.qkNorm = QKNormPlacement::beforeRotation;
    o.makeQKNorm = [eps = c.rmsNormEps](int heads, int headDim) -> nn::ModulePtr {
      return std::make_shared<PerHeadLayerNorm>(heads, headDim, eps);
    };
  }
  return o;
}

CohereModel::CohereModel(const CohereConfiguration& configuration)
    : DenseTransformerModel(cohereOptions(configuration)), configuration(configuration) {}

}  // namespace corlith::cohere
