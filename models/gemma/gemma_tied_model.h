// The shape Gemma and Gemma 2 share: every layer attends alike (so the shared caches follow from
// `kvHeads`), the output head is the embedding table, system messages never reach the chat
// template. A family adds its configuration, its layer options and its forward call.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "models/gemma/gemma_blocks.h"
#include "models/llm_model.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith::gemma {

class GemmaTiedModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  GemmaTiedModel(int vocabularySize, int hiddenSize, float rmsNormEps, int kvHeads,
                 const std::vector<GemmaLayerOptions>& layers);

  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<nn::ModulePtr> loraLayers() const override;
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer&) const override;

  std::shared_ptr<GemmaModelInner> model;  // "model"; embedding factor √hidden

 private:
  std::vector<int> kvHeads_;
};

// `count` copies of `layer`, each with its own rotary layer from `makeRope` (called once per
// layer, in layer order).
std::vector<GemmaLayerOptions> repeatedLayers(int count, const GemmaLayerOptions& layer,
                                              const std::function<std::shared_ptr<RoPELayer>()>& makeRope);

// The structural limits of a Gemma-style configuration (fields hiddenSize, hiddenLayers,
// intermediateSize, attentionHeads, kvHeads, headDimensions, vocabularySize); throws
// DecodingError naming the key.
template <class Configuration>
void checkGemmaShape(const Configuration& c) {
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.headDimensions,
                             .intermediateSize = c.intermediateSize});
}

}  // namespace corlith::gemma
