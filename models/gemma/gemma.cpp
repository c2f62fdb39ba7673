#include "models/gemma/gemma.h"

#include <cmath>

#include "runtime/cache/attention_mask.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace mx = mlx::core;

GemmaConfiguration GemmaConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<GemmaConfiguration>(json);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.headDimensions,
                             .intermediateSize = c.intermediateSize});
  return c;
}

JSONValue GemmaConfiguration::encode() const { return encodeRecord(*this); }

namespace {

std::vector<gemma::GemmaLayerOptions> gemmaLayers(const GemmaConfiguration& c) {
  std::vector<gemma::GemmaLayerOptions> layers;
  for (int i = 0; i < c.hiddenLayers; ++i) {
    gemma::GemmaLayerOptions o;
    o.attention = {.hiddenSize = c.hiddenSize,
                   .heads = c.attentionHeads,
                   .kvHeads = c.kvHeads,
                   .headDim = c.headDimensions,
                   .scale = std::pow(static_cast<float>(c.headDimensions), -0.5f),
                   .rmsNormEps = c.rmsNormEps,
                   .rope = std::make_shared<RoPE>(c.headDimensions, c.ropeTraditional(),
                                                  c.ropeTheta(), 1.0f)};
    o.intermediateSize = c.intermediateSize;
    o.activation = gemma::GemmaActivation::gelu;
    layers.push_back(std::move(o));
  }
  return layers;
}

}  // namespace

GemmaModel::GemmaModel(const GemmaConfiguration& c)
    : configuration(c), kvHeads_(static_cast<size_t>(c.hiddenLayers), c.kvHeads) {
  registerModule("model", model,
                 std::make_shared<gemma::GemmaModelInner>(
                     c.vocabularySize, c.hiddenSize, c.rmsNormEps,
                     std::sqrt(static_cast<float>(c.hiddenSize)), gemmaLayers(c)));
}

mx::array GemmaModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  auto mask = createAttentionMask(inputs, cache.empty() ? nullptr : cache[0].get());
  auto h = (*model)(inputs, cache, {mask});
  return model->embedTokens->asLinear(h);
}

std::vector<nn::ModulePtr> GemmaModel::loraLayers() const { return gemma::gemmaLoRALayers(*model); }

std::shared_ptr<const MessageGenerator> GemmaModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace corlith
