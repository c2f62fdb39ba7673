#include "models/gemma/gemma2.h"

#include <cmath>

#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/nn/soft_cap.h"

namespace corlith {

namespace mx = mlx::core;

Gemma2Configuration Gemma2Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<Gemma2Configuration>(json);
  gemma::checkGemmaShape(c, c.headDimensions);
  return c;
}

JSONValue Gemma2Configuration::encode() const { return encodeRecord(*this); }

namespace {

std::vector<gemma::GemmaLayerOptions> gemma2Layers(const Gemma2Configuration& c) {
  gemma::GemmaLayerOptions o;
  o.attention = {.hiddenSize = c.hiddenSize,
                 .heads = c.attentionHeads,
                 .kvHeads = c.kvHeads,
                 .headDim = c.headDimensions,
                 .scale = std::pow(c.queryPreAttnScalar, -0.5f),
                 .rmsNormEps = c.rmsNormEps,
                 .logitSoftCap = c.attnLogitSoftcapping};
  o.intermediateSize = c.intermediateSize;
  o.activation = gemma::GemmaActivation::gelu;
  o.sandwichNorms = true;
  return gemma::repeatedLayers(c.hiddenLayers, o, [&c] {
    return std::make_shared<RoPE>(c.headDimensions, c.ropeTraditional, c.ropeTheta, 1.0f);
  });
}

}  // namespace

Gemma2Model::Gemma2Model(const Gemma2Configuration& c)
    : GemmaTiedModel(c.vocabularySize, c.hiddenSize, c.rmsNormEps, c.kvHeads, gemma2Layers(c)),
      configuration(c),
      logitSoftCap(c.finalLogitSoftcapping) {}

AttentionMaskMode gemma2AttentionMask(const mx::array& inputs, const KVCacheList& cache) {
  // A bounded cache returns at most its capacity of keys after wrapping, not p + L of them.
  if (!cache.empty() && cache[0]->maxSize())
    return createAttentionMask(inputs, cache[0].get(), std::nullopt, /*returnArray=*/true);
  auto mask = createAttentionMaskArray(inputs, cache);
  return mask ? AttentionMaskMode::array(*mask) : AttentionMaskMode::none();
}

mx::array Gemma2Model::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  auto h = (*model)(inputs, cache, {gemma2AttentionMask(inputs, cache)});
  return nn::softCap(model->embedTokens->asLinear(h), logitSoftCap);
}

}  // namespace corlith
