/*
 * Reads and checks an Apertus config, maps it onto the shared dense decoder's options and supplies
 * the one part that decoder lacks, an ungated MLP with a trainable activation. The options carry
 * factories for the rotary layer and the MLP, which the base model calls while building its
 * blocks. Weights pass through sanitize under the tie flag of the stored configuration.
 */
#include "models/dense/apertus.h"

#include <mlx/ops.h>

#include "models/llama.h"

namespace corlith::apertus {

namespace mx = mlx::core;

ApertusConfiguration ApertusConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<ApertusConfiguration>(json);
  if (c.ropeScaling) checkLlamaRopeScaling(*c.ropeScaling);
  // The key/value head count is already filled in from the attention heads when the key was
  // absent, so the check sees the final value. The head width has no key of its own here and is
  // reported under "hidden_size", from which it is divided: 4096 over 32 heads gives 128.
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.headDim(),
                             .intermediateSize = c.intermediateSize,
                             .headDimKey = "hidden_size"});
  // The rotation covers the whole head.
  limits::requireEven("hidden_size", c.headDim());
  return c;
}

JSONValue ApertusConfiguration::encode() const { return encodeRecord(*this); }

// Starting values only; registering the four arrays under these names is what lets a checkpoint's
// weights replace them.
XIELU::XIELU()
    : alphaP(mx::array({0.55f})),
      alphaN(mx::array({0.55f})),
      beta(mx::array(0.5f)),
      eps(mx::array(-1e-6f)) {
  registerParameter("alpha_p", alphaP);
  registerParameter("alpha_n", alphaN);
  registerParameter("beta", beta);
  registerParameter("eps", eps);
}

mx::array XIELU::operator()(const mx::array& x) const {
  auto t = x.dtype();
  auto b0 = mx::astype(beta, t), e = mx::astype(eps, t);
  auto zero = mx::array(0.0f, t);
  // logaddexp(p, 0) is ln(e^p + 1), the softplus, without overflowing for large p.
  auto a = mx::logaddexp(mx::astype(alphaP, t), zero);
  auto b = mx::add(b0, mx::logaddexp(mx::astype(alphaN, t), zero));
  auto betaX = mx::multiply(b0, x);
  auto positive = mx::add(mx::multiply(a, mx::multiply(x, x)), betaX);
  // e^m − 1 by expm1: near zero (x = 0 gives e^ε − 1, ε about −1e-6) a plain subtraction loses
  // most of its digits.
  auto expm = mx::expm1(mx::minimum(x, e));
  auto negative = mx::add(mx::subtract(mx::multiply(b, expm), mx::multiply(b, x)), betaX);
  // Both branches are computed for every element and one is picked, so the minimum above also
  // keeps the exponential finite where x is large and positive.
  return mx::where(mx::greater(x, zero), positive, negative);
}

ApertusMLP::ApertusMLP(int dimensions, int hiddenDimensions) {
  registerModule("up_proj", upProj,
                 std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false));
  registerModule("down_proj", downProj,
                 std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false));
  registerModule("act_fn", actFn, std::make_shared<XIELU>());
}

mx::array ApertusMLP::operator()(const mx::array& x) const {
  return (*downProj)((*actFn)((*upProj)(x)));
}

DenseTransformerOptions apertusOptions(const ApertusConfiguration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.hiddenLayers = c.hiddenLayers;
  o.intermediateSize = c.intermediateSize;
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = c.headDim();
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.rmsNormEps;
  o.tieWordEmbeddings = c.tieWordEmbeddings;
  o.qkvBias = o.oBias = c.attentionBias.value_or(false);
  o.qkNorm = QKNormPlacement::beforeRotation;
  o.keys.inputNorm = "attention_layernorm";
  o.keys.postAttentionNorm = "feedforward_layernorm";
  // Built once, so a rope type without a layer is refused whatever the layer count.
  auto rope = initializeRope(o.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                             c.maxPositionEmbeddings);
  // The layer index is ignored: all blocks share this one rotary layer.
  o.makeRope = [rope](int) { return rope; };
  o.makeMLP = [e = c.hiddenSize, f = c.intermediateSize] {
    return std::make_shared<ApertusMLP>(e, f);
  };
  return o;
}

// Inside the initializer list the name means the parameter, so the base is built from it before
// the member of the same name exists.
ApertusModel::ApertusModel(const ApertusConfiguration& configuration)
    : DenseTransformerModel(apertusOptions(configuration)), configuration(configuration) {}

WeightMap ApertusModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

std::shared_ptr<const MessageGenerator> ApertusModel::messageGenerator(
    const Tokenizer& tokenizer) const {
  return systemProbedMessageGenerator(tokenizer);
}

}  // namespace corlith::apertus
