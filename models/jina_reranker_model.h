// The listwise reranker on the Qwen3 decoder ("qwen3" folders whose "architectures" name
// "JinaForRanking"): one prompt holds the query and every document, each closed by a marker
// token; the final hidden states at the markers go through a two-layer projector and each
// document scores the clipped cosine similarity of its projection with the query's. As a
// language model it answers vocabulary logits through the tied embedding; it takes no adapters.
#pragma once

#include <mlx/array.h>

#include "models/qwen3.h"
#include "runtime/input/chat_conventions.h"
#include "runtime/rerank/listwise_reranker_model.h"

namespace corlith {

// linear2(relu(linear1(x))), both without bias.
class JinaRerankerProjector : public nn::Module {
 public:
  JinaRerankerProjector(int hiddenSize, int projectionSize);
  mlx::core::array operator()(const mlx::core::array& x) const;
  std::string typeName() const override { return "JinaRerankerProjector"; }

  std::shared_ptr<nn::Linear> linear1, linear2;
};

// dot / max(|a|·|b|, 1e-12) over the last axis, clipped to [-1, 1].
mlx::core::array jinaCosineSimilarity(const mlx::core::array& a, const mlx::core::array& b);

class JinaRerankerModel : public LanguageModel,
                          public KVCacheDimensionProvider,
                          public ChatConventionsProviding,
                          public AdditionalWeightFilesProviding,
                          public ListwiseRerankerModel {
 public:
  explicit JinaRerankerModel(const Qwen3Configuration& configuration);
  std::string typeName() const override { return "JinaRerankerModel"; }

  // Projector keys from either stored form to "projector.linear1/2.weight".
  WeightMap sanitize(WeightMap weights) override;
  using LanguageModel::sanitize;
  // No prefill of its own: the text comes back as the tokens still to run.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;
  using LanguageModel::callAsFunction;
  using LanguageModel::prepare;
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::string> additionalWeightFiles() const override {
    return {"projector.safetensors"};
  }
  std::vector<double> score(const RerankerInput& input, int64_t documentCount) override;

  int vocabularySize;
  std::shared_ptr<Qwen3ModelInner> model;
  std::shared_ptr<JinaRerankerProjector> projector;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace corlith
