// The shape Gemma and Gemma 2 share: every layer attends alike (so the shared caches follow from
// `kvHeads`), the output head is the embedding table, system messages never reach the chat
// template. A family adds its configuration, its layer options and its forward call.
#pragma once

#include <memory>
#include <vector>

#include "models/gemma/gemma_blocks.h"
#include "models/llm_model.h"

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

}  // namespace corlith::gemma
