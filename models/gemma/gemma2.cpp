/*
 * Decodes and checks a configuration, then builds a tied-embedding decoder whose layers may
 * alternate between sliding-window and full attention. The constructor settles whether the stack
 * is mixed, and that one pointer then steers both cache creation and masking, so the two stay
 * matched. A mixed stack gets its masks from mixedLayers, any other a single mask shared by the
 * layers. An optional soft cap is applied to the logits last.
 */
#include "models/gemma/gemma2.h"

#include <cmath>

#include "models/dense_transformer.h"  // slidingLayers
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/nn/soft_cap.h"

namespace corlith {

namespace mx = mlx::core;

Gemma2Configuration Gemma2Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Gemma2Configuration>(json);
  // Present and null: no cap and no window (absent keeps the defaults).
  const auto& object = json.asObject();
  auto isNull = [&](const char* key) {
    const JSONValue* v = object.find(key);
    return v && v->isNull();
  };
  if (isNull("attn_logit_softcapping")) c.attnLogitSoftcapping.reset();
  if (isNull("final_logit_softcapping")) c.finalLogitSoftcapping.reset();
  if (isNull("sliding_window")) c.slidingWindow.reset();
  gemma::checkGemmaShape(c, c.headDimensions);
  gemma::gemmaActivationNamed("hidden_activation", c.hiddenActivation);
  // isSlidingLayer indexes this list without a bounds check, so its length has to be verified
  // here.
  checkLayerTypes(c.layerTypes, c.hiddenLayers);
  return c;
}

JSONValue Gemma2Configuration::encode() const { return encodeRecord(*this); }

bool Gemma2Configuration::isSlidingLayer(int layer) const {
  if (layerTypes) return (*layerTypes)[static_cast<size_t>(layer)] == "sliding_attention";
  // Without a list, even layers slide: 0, 2 and 4 do, 1 and 3 attend in full.
  return layer % 2 == 0;
}

namespace {

std::vector<gemma::GemmaLayerOptions> gemma2Layers(const Gemma2Configuration& c) {
  gemma::GemmaLayerOptions o;
  // The scale comes from queryPreAttnScalar, not from the head width: 144 gives 1/12, whatever
  // headDimensions is.
  o.attention = {.hiddenSize = c.hiddenSize,
                 .heads = c.attentionHeads,
                 .kvHeads = c.kvHeads,
                 .headDim = c.headDimensions,
                 .scale = std::pow(c.queryPreAttnScalar, -0.5f),
                 .rmsNormEps = c.rmsNormEps,
                 .bias = c.attentionBias.value_or(false),
                 .logitSoftCap = c.attnLogitSoftcapping};
  o.intermediateSize = c.intermediateSize;
  o.activation = gemma::gemmaActivationNamed("hidden_activation", c.hiddenActivation);
  o.sandwichNorms = true;
  return gemma::repeatedLayers(c.hiddenLayers, o, [&c] {
    return initializeRope(c.headDimensions, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  });
}

}  // namespace

// Everything is built from the parameter c, because the configuration member does not exist yet
// while the base is constructed. mixedLayers stays null without a window or without a sliding
// layer.
Gemma2Model::Gemma2Model(const Gemma2Configuration& c)
    : GemmaTiedModel(c.vocabularySize, c.hiddenSize, c.rmsNormEps, c.kvHeads, gemma2Layers(c),
                     c.tieWordEmbeddings),
      configuration(c),
      logitSoftCap(c.finalLogitSoftcapping),
      mixedLayers(slidingLayers(c.hiddenLayers, c.slidingWindow,
                                [&c](size_t i) { return c.isSlidingLayer(static_cast<int>(i)); })) {
}

KVCacheList Gemma2Model::newCache(const GenerateParameters* parameters) {
  if (mixedLayers) return mixedLayers->makeCaches(parameters);
  return LLMModel::newCache(parameters);
}

// Used only for a stack without mixed layers. With 20 positions cached, 4 new ones and a capacity
// of 8, a mask of 24 columns would not fit the 8 keys at most that come back, hence the separate
// branch.
AttentionMaskMode gemma2AttentionMask(const mx::array& inputs, const KVCacheList& cache) {
  // A bounded cache returns at most its capacity of keys after wrapping, not p + L of them.
  if (!cache.empty() && cache[0]->maxSize())
    return createAttentionMask(inputs, cache[0].get(), std::nullopt, /*returnArray=*/true);
  auto mask = createAttentionMaskArray(inputs, cache);
  return mask ? AttentionMaskMode::array(*mask) : AttentionMaskMode::none();
}

mx::array Gemma2Model::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  auto h = mixedLayers ? (*model)(inputs, cache, mixedLayers->masks(inputs, cache))
                       : (*model)(inputs, cache, {gemma2AttentionMask(inputs, cache)});
  auto logits = outputLogits(h);
  // An explicit null in the record leaves the option empty, and the logits pass through uncapped.
  return logitSoftCap ? nn::softCap(logits, *logitSoftCap) : logits;
}

}  // namespace corlith
