// The Gemma 4 text model ("gemma4_text", "gemma4_unified_text") and its multimodal wrapper
// ("gemma4", "gemma4_unified"). The decoder stack scales the token embedding by √hidden, gives
// every layer a per-layer input (a second embedding plus a projection of the first) when the
// configuration has them, builds one mask per layer type and lets the last
// num_kv_shared_layers layers attend over the keys and values of the last earlier layer of
// their type: only the layers below them have caches. The head is its own or the embedding,
// and the logits are capped by tanh unless the cap is null (half-precision logits come back as
// float32 when capped). The wrapper holds the text
// model under "language_model" and keeps only the text weights of a multimodal checkpoint.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/gemma/gemma4_blocks.h"
#include "models/gemma/gemma4_configuration.h"
#include "models/llm_model.h"
#include "runtime/nn/embedding.h"

namespace corlith {

class Gemma4TextModelInner : public nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration and DecodingError (checkBuildable).
  explicit Gemma4TextModelInner(const Gemma4TextConfiguration& config);
  std::string typeName() const override { return "Gemma4TextModelInner"; }

  // Final normed hidden states [B, L, hidden]. A cache list shorter than the layers leaves the
  // remaining layers without caches.
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;
  // [B, L, N, P]; ids outside the per-layer vocabulary take row 0.
  mlx::core::array perLayerInputs(const mlx::core::array& ids, const mlx::core::array& h) const;

  const Gemma4TextConfiguration config;
  float embedScale, perLayerProjectionScale;
  int hiddenSizePerLayerInput;
  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma4DecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<nn::Embedding> embedTokensPerLayer;   // only when P ≥ 1
  std::shared_ptr<nn::Linear> perLayerModelProjection;  // only when P ≥ 1
  std::shared_ptr<nn::RMSNorm> perLayerProjectionNorm;  // only when P ≥ 1
  // Entry i: the layer whose keys and values layer i attends over (i itself below the shared
  // layers).
  std::vector<int> previousKvs;
  int firstKvSharedLayerIdx;
};

class Gemma4TextModel : public HeadedTextModel, public KVCacheDimensionProvider {
 public:
  explicit Gemma4TextModel(const Gemma4TextConfiguration& config);
  std::string typeName() const override { return "Gemma4TextModel"; }

  mlx::core::array hiddenStates(const mlx::core::array& inputs, const KVCacheList& cache) override;
  mlx::core::array head(const mlx::core::array& hidden) const override;
  // One cache per layer below the shared ones: rotating caches of the window for sliding
  // layers, attention caches for full ones. Throws KVCacheConfigurationError.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Drops head copies (tied), rotary tables, clipping bounds and the key/value weights of
  // KV-shared layers; splits fused expert projections into the switch layer's.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::vector<nn::ModulePtr> loraLayers() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "gemma4"; }

  int vocabularySize;
  const Gemma4TextConfiguration config;
  std::shared_ptr<Gemma4TextModelInner> model;
  std::shared_ptr<nn::Linear> lmHead;  // only when the head is not tied

 private:
  std::vector<int> kvHeads_;
};

class Gemma4Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Gemma4Model(const Gemma4Configuration& config);
  std::string typeName() const override { return "Gemma4Model"; }

  using LLMModel::callAsFunction;
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  // The text model's.
  LMOutput lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                              const std::optional<LMOutput::State>& state,
                              int positions = 1) override;
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // "model.language_model." becomes "language_model.model."; vision and audio towers,
  // projectors and embedders are dropped; then the text model's rules.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::vector<nn::ModulePtr> loraLayers() const override { return languageModel->loraLayers(); }
  std::vector<int> kvHeads() const override { return languageModel->kvHeads(); }
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "gemma4"; }
  int vocabularySize() const { return languageModel->vocabularySize; }

  std::shared_ptr<Gemma4TextModel> languageModel;
};

}  // namespace corlith
