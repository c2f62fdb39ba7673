/*
 * Decodes and checks a Phi record, then translates it into the options from which the shared dense
 * transformer builds the model. Decoding settles the rotary fraction before it tests the rotary
 * width, and phiOptions derives the same width again for its rope factory. The factories hold
 * copies of what they need, so they don't depend on the configuration passed in.
 */
#include "models/dense/phi.h"

#include <cmath>

#include "models/dense/dense_feed_forwards.h"
#include "models/dense/partial_rotary.h"

namespace corlith::phi {

PhiConfiguration PhiConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<PhiConfiguration>(json);
  // A folder without it (an older writer's) rotates half the head in the reference.
  if (!json.asObject().find("partial_rotary_factor")) c.partialRotaryFactor = 0.5f;
  checkDenseShape(c, c.headDim(), "hidden_size", {.rotatesWholeHead = false});
  // headDim() divides with truncation: a hidden size of 100 over 3 heads gives 33, and the heads
  // would cover only 99 features.
  if (c.hiddenSize % c.attentionHeads != 0)
    throw DecodingError::dataCorrupted("hidden_size", "hidden_size must be divisible by num_heads");
  // Called only for its exception; a head width of 80 at 0.5 passes with 40.
  c.ropeDims();
  geluKindNamed("hidden_act", c.hiddenAct);
  return c;
}

JSONValue PhiConfiguration::encode() const { return encodeRecord(*this); }

int PhiConfiguration::ropeDims() const {
  return partialRotaryDims(partialRotaryFactor, headDim(), "partial_rotary_factor");
}

DenseTransformerOptions phiOptions(const PhiConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.normKind = DenseNormKind::layerNorm;
  o.blockNorms = DenseBlockNorms::parallel;
  o.qkvBias = o.oBias = true;
  o.float32Queries = true;
  // With 2560 features over 32 heads the head width is 80 and the scale about 0.112.
  o.attentionScale = std::sqrt(1.0f / static_cast<float>(o.headDim));
  o.lmHeadBias = true;
  o.keys.oProj = "dense";
  o.keys.norm = "final_layernorm";
  o.makeRope = [dims = c.ropeDims(), c](int) {
    return initializeRope(dims, c.ropeTheta, false, c.ropeScaling, c.maxPositionalEmbeddings);
  };
  o.makeMLP = [e = c.hiddenSize, i = c.intermediateSize,
               kind = geluKindNamed("hidden_act", c.hiddenAct)] {
    return std::make_shared<GELUMLP>(e, i, kind, "fc1", "fc2");
  };
  if (c.qkLayernorm) {
    o.qkNorm = QKNormPlacement::beforeRotation;
    o.keys.qNorm = "q_layernorm";
    o.keys.kNorm = "k_layernorm";
    o.makeQKNorm = [eps = c.rmsNormEps](int, int headDim) -> nn::ModulePtr {
      return std::make_shared<nn::LayerNorm>(headDim, eps, true, true);
    };
  }
  return o;
}

PhiModel::PhiModel(const PhiConfiguration& configuration)
    : DenseTransformerModel(phiOptions(configuration)), configuration(configuration) {}

}  // namespace corlith::phi
