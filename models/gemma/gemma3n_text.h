// The Gemma 3n text model ("gemma3n"): the decoder stack under "language_model" with n AltUp
// streams (stream 0 the scaled token embedding, the others projections of it rescaled to its
// magnitude), a per-layer input for every layer (a second token embedding plus a projection of
// the first), KV-shared last layers that read the cache of the last earlier layer of their
// attention type, and the embedding as the output head with a tanh cap. Only
// N − num_kv_shared_layers caches exist; the prompt is not prefilled here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/gemma/gemma3n_blocks.h"
#include "models/gemma/gemma3n_configuration.h"
#include "models/llm_model.h"
#include "runtime/nn/embedding.h"

namespace corlith {

class Gemma3nLanguageModel : public nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration: no "sliding_attention" or no
  // "full_attention" layer, an unknown type in a shared slot; DecodingError for the structural
  // limits of the configuration.
  explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& config);
  std::string typeName() const override { return "Gemma3nLanguageModel"; }

  // Logits [B, L, vocab]. Token ids or input embeddings must be given, and token ids whenever
  // no per-layer inputs are (both are programming errors). A given mask serves every layer.
  // The cache list is indexed through `layerIdxToCacheIdx`; a layer whose index falls outside
  // the list runs without a cache.
  mlx::core::array operator()(const std::optional<mlx::core::array>& inputs,
                              const std::optional<mlx::core::array>& inputsEmbeds,
                              const std::optional<AttentionMaskMode>& mask,
                              const KVCacheList& cache,
                              const std::optional<mlx::core::array>& perLayerInputs) const;
  // Token ids → [..., N, P]; ids outside the per-layer vocabulary take row 0.
  mlx::core::array getPerLayerInputs(const mlx::core::array& ids) const;
  // h [B, L, H] (and the token parts) → [B, L, N, P].
  mlx::core::array projectPerLayerInputs(
      const mlx::core::array& h, const std::optional<mlx::core::array>& perLayerInputs) const;
  // Throws ModelFactoryError::invalidConfiguration ("Unknown layer type: X for layer i") and
  // the cache makers' KVCacheConfigurationError.
  KVCacheList newCache(const GenerateParameters* parameters) const;

  const Gemma3nTextConfiguration config;
  int hiddenSize, vocabSize, vocabSizePerLayerInput, numHiddenLayers, firstKvSharedLayerIdx;
  int firstSlidingIdx = 0, firstFullIdx = 0;
  std::vector<std::string> layerTypes;
  std::vector<int> layerIdxToCacheIdx;
  float finalLogitSoftcapping;
  mlx::core::array perLayerProjectionScale;  // H^(−1/2), not a weight
  float embedTokensScale, embedTokensPerLayerScale;

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma3nDecoderLayer>> layers;
  std::shared_ptr<nn::Embedding> embedTokensPerLayer;
  std::shared_ptr<nn::Linear> perLayerModelProjection;
  std::shared_ptr<nn::RMSNorm> perLayerProjectionNorm;
  std::vector<std::shared_ptr<nn::Linear>> altupProjections, altupUnembedProjections;
  std::shared_ptr<nn::RMSNorm> norm;

 private:
  // Streams 1 and up scaled to the root-mean-square of `target` (floored at 2^−126).
  mlx::core::array rescaled(const mlx::core::array& stream, const mlx::core::array& target) const;
};

class Gemma3nTextModel : public LLMModel {
 public:
  explicit Gemma3nTextModel(const Gemma3nTextConfiguration& config);
  std::string typeName() const override { return "Gemma3nTextModel"; }

  using LLMModel::callAsFunction;
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  mlx::core::array callAsFunction(const std::optional<mlx::core::array>& inputs,
                                  const std::optional<mlx::core::array>& inputsEmbeds,
                                  const std::optional<AttentionMaskMode>& mask,
                                  const KVCacheList& cache);
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // The prompt comes back whole (the first decoding step runs it); an empty one is a notice.
  using LLMModel::prepare;
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;
  // "model.language_model." becomes "language_model."; every key outside "language_model."
  // (vision and audio towers, projectors) and every head weight is dropped; the embedding is
  // cut to the vocabulary.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::vector<nn::ModulePtr> loraLayers() const override;

  std::shared_ptr<Gemma3nLanguageModel> languageModel;
  const Gemma3nTextConfiguration config;
  std::string modelType;
  std::vector<int> kvHeads;
};

}  // namespace corlith
