#include "models/gemma/gemma2.h"

#include <cmath>

#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/nn/soft_cap.h"

namespace corlith {

namespace mx = mlx::core;

Gemma2Configuration Gemma2Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<Gemma2Configuration>(json);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.headDimensions,
                             .intermediateSize = c.intermediateSize});
  return c;
}

JSONValue Gemma2Configuration::encode() const { return encodeRecord(*this); }

namespace {

std::vector<gemma::GemmaLayerOptions> gemma2Layers(const Gemma2Configuration& c) {
  std::vector<gemma::GemmaLayerOptions> layers;
  for (int i = 0; i < c.hiddenLayers; ++i) {
    gemma::GemmaLayerOptions o;
    o.attention = {.hiddenSize = c.hiddenSize,
                   .heads = c.attentionHeads,
                   .kvHeads = c.kvHeads,
                   .headDim = c.headDimensions,
                   .scale = std::pow(c.queryPreAttnScalar, -0.5f),
                   .rmsNormEps = c.rmsNormEps,
                   .logitSoftCap = c.attnLogitSoftcapping,
                   .rope = std::make_shared<RoPE>(c.headDimensions, c.ropeTraditional,
                                                  c.ropeTheta, 1.0f)};
    o.intermediateSize = c.intermediateSize;
    o.activation = gemma::GemmaActivation::gelu;
    o.sandwichNorms = true;
    layers.push_back(std::move(o));
  }
  return layers;
}

}  // namespace

Gemma2Model::Gemma2Model(const Gemma2Configuration& c)
    : configuration(c),
      logitSoftCap(c.finalLogitSoftcapping),
      kvHeads_(static_cast<size_t>(c.hiddenLayers), c.kvHeads) {
  registerModule("model", model,
                 std::make_shared<gemma::GemmaModelInner>(
                     c.vocabularySize, c.hiddenSize, c.rmsNormEps,
                     std::sqrt(static_cast<float>(c.hiddenSize)), gemma2Layers(c)));
}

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

std::vector<nn::ModulePtr> Gemma2Model::loraLayers() const { return gemma::gemmaLoRALayers(*model); }

std::shared_ptr<const MessageGenerator> Gemma2Model::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace corlith
