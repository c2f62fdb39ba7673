/*
 * Decodes a configuration record, checks it, and builds a tied-embedding decoder from one set of
 * layer options repeated over the stack. A forward call builds one mask, runs the stack and turns
 * the hidden states into logits.
 */
#include "models/gemma/gemma.h"

#include <cmath>

#include "runtime/cache/attention_mask.h"

namespace corlith {

namespace mx = mlx::core;

GemmaConfiguration GemmaConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<GemmaConfiguration>(json);
  gemma::checkGemmaShape(c, c.headDimensions);
  // The result is dropped: calling it here makes a failing name lookup surface while decoding, not
  // while building the model.
  c.activation();
  return c;
}

JSONValue GemmaConfiguration::encode() const { return encodeDecoderRecord(*this); }

gemma::GemmaActivation GemmaConfiguration::activation() const {
  // An absent key and "gelu" both skip the lookup.
  if (!hiddenAct || *hiddenAct == "gelu") return gemma::GemmaActivation::geluApproximate;
  return gemma::gemmaActivationNamed("hidden_act", *hiddenAct);
}

namespace {

std::vector<gemma::GemmaLayerOptions> gemmaLayers(const GemmaConfiguration& c) {
  gemma::GemmaLayerOptions o;
  // The attention scale follows the head width: 256 gives 256^-0.5 = 0.0625.
  o.attention = {.hiddenSize = c.hiddenSize,
                 .heads = c.attentionHeads,
                 .kvHeads = c.kvHeads,
                 .headDim = c.headDimensions,
                 .scale = std::pow(static_cast<float>(c.headDimensions), -0.5f),
                 .rmsNormEps = c.rmsNormEps,
                 .bias = c.attentionBias.value_or(false)};
  o.intermediateSize = c.intermediateSize;
  o.activation = c.activation();
  // The lambda holds c by reference, so it must not outlive the caller's configuration.
  return gemma::repeatedLayers(c.hiddenLayers, o, [&c] {
    return initializeRope(c.headDimensions, c.ropeTheta, c.ropeTraditional(), c.ropeScaling,
                          c.maxPositionEmbeddings);
  });
}

}  // namespace

GemmaModel::GemmaModel(const GemmaConfiguration& c)
    : GemmaTiedModel(c.vocabularySize, c.hiddenSize, c.rmsNormEps, c.kvHeads, gemmaLayers(c),
                     c.tieWordEmbeddings),
      configuration(c) {}

mx::array GemmaModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  // The first layer's cache sets the mask for the whole stack.
  auto mask = createAttentionMask(inputs, cache.empty() ? nullptr : cache[0].get());
  return outputLogits((*model)(inputs, cache, {mask}));
}

}  // namespace corlith
