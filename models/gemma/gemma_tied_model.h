// The shape Gemma and Gemma 2 share: every layer attends alike (so the shared caches follow from
// `kvHeads`), the output head is the embedding table unless the folder unties it
// ("tie_word_embeddings": false, then "lm_head"), system messages never reach the chat template. A
// family adds its configuration, its layer options and its forward call.
#pragma once

#include <memory>
#include <vector>

#include "models/gemma/gemma_blocks.h"
#include "models/llm_model.h"

namespace corlith::gemma {

class GemmaTiedModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  GemmaTiedModel(int vocabularySize, int hiddenSize, float rmsNormEps, int kvHeads,
                 const std::vector<GemmaLayerOptions>& layers, bool tieWordEmbeddings);

  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<nn::ModulePtr> loraLayers() const override;
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer&) const override;

  // Logits of final hidden states through the head.
  mlx::core::array outputLogits(const mlx::core::array& hidden) const;

  std::shared_ptr<GemmaModelInner> model;  // "model"; embedding factor √hidden
  std::shared_ptr<nn::Linear> lmHead;      // untied folders only

 private:
  std::vector<int> kvHeads_;
};

}  // namespace corlith::gemma
