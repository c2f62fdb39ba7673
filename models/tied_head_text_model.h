// A headed text model whose head is its own "lm_head" or, tied, the token embedding, and which
// reports each cache's key/value heads (0 for a layer without attention). The hybrid stacks and
// the mixed-window mixtures share it; each keeps its layers, caches and weight handling.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <vector>

#include "models/llm_model.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"

namespace corlith {

class TiedHeadTextModel : public HeadedTextModel, public KVCacheDimensionProvider {
 public:
  std::vector<int> kvHeads() const override { return kvHeads_; }

  std::shared_ptr<nn::Linear> lmHead;  // null when tied

 protected:
  // "lm_head" (hidden -> vocabulary, no bias) unless the head is tied. Called after the stack
  // is registered, so the module order stays stack first, head last.
  void registerHead(bool tied, int hiddenSize, int vocabularySize);
  // Logits of hidden states through lm_head, or through the embedding when tied.
  mlx::core::array headLogits(const mlx::core::array& hidden, const nn::Embedding& embedding) const;

  std::vector<int> kvHeads_;  // one entry per cache
};

// The same over a stack `Inner` registered as "model": its output is the hidden states, its
// embedTokens the tied head, its layers the adapter layers. A family overrides what differs.
template <class Inner>
class StackTextModel : public TiedHeadTextModel {
 public:
  mlx::core::array hiddenStates(const mlx::core::array& inputs, const KVCacheList& cache) override {
    return (*model)(inputs, cache);
  }
  mlx::core::array head(const mlx::core::array& hidden) const override {
    return headLogits(hidden, *model->embedTokens);
  }
  std::vector<nn::ModulePtr> loraLayers() const override {
    return std::vector<nn::ModulePtr>(model->layers.begin(), model->layers.end());
  }

  std::shared_ptr<Inner> model;
};

}  // namespace corlith
