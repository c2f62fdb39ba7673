// The Nemotron-H model ("nemotron_h"): pre-norm residual blocks under "backbone.layers", one per
// pattern character. Only "M" (a MambaCache) and "*" (an attention cache) blocks hold a cache,
// so the cache list is in pattern order over those blocks alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/hybrid/mamba2_mixer.h"
#include "models/hybrid/nemotron_h_configuration.h"
#include "models/hybrid/nemotron_h_moe.h"
#include "models/llm_model.h"
#include "models/tied_head_text_model.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/normalization.h"

namespace corlith {

// The "M" mixer: the shared Mamba-2 mixer with its gated norm over n_groups groups.
Mamba2MixerShape nemotronHMambaShape(const NemotronHConfiguration& c);

// Multi-head attention with no positional encoding and no q/k norm.
class NemotronHAttention : public nn::Module {
 public:
  explicit NemotronHAttention(const NemotronHConfiguration& c);
  std::string typeName() const override { return "NemotronHAttention"; }
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;

  int numHeads, numKeyValueHeads, headDim;
  float scale;
  std::shared_ptr<nn::Linear> wq, wk, wv, wo;
};

class NemotronHBlock : public nn::Module {
 public:
  NemotronHBlock(const NemotronHConfiguration& c, NemotronHBlockType type);
  std::string typeName() const override { return "NemotronHBlock"; }
  // h + mixer(norm(h)); "M" reads ssmMask and its cache as a MambaCache (another kind counts as
  // none), "*" the attention mask and its cache.
  mlx::core::array operator()(const mlx::core::array& h, const AttentionMaskMode& attentionMask,
                              const std::optional<mlx::core::array>& ssmMask, KVCache* cache) const;

  NemotronHBlockType blockType;
  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<nn::Module> mixer;
};

class NemotronHBackbone : public nn::Module {
 public:
  explicit NemotronHBackbone(const NemotronHConfiguration& c);
  std::string typeName() const override { return "NemotronHBackbone"; }
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;

  std::shared_ptr<nn::Embedding> embeddings;
  std::vector<std::shared_ptr<NemotronHBlock>> layers;
  std::shared_ptr<nn::RMSNorm> normF;
  std::optional<int> firstAttentionCacheIndex;  // cache index of the first "*"
  std::optional<int> firstMambaCacheIndex;      // cache index of the first "M"
};

class NemotronHModel : public TiedHeadTextModel {
 public:
  // Throws "Unknown NemotronH block type: <c>" for a character outside "M*-E".
  explicit NemotronHModel(const NemotronHConfiguration& configuration);
  std::string typeName() const override { return "NemotronHModel"; }

  mlx::core::array hiddenStates(const mlx::core::array& inputs, const KVCacheList& cache) override;
  mlx::core::array head(const mlx::core::array& hidden) const override;
  // A MambaCache per "M", the parameters' attention cache per "*", in pattern order.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Drops a tied lm_head; conv weights [C, 1, K] → [C, K, 1]; per-expert up/down weights of
  // layers below num_hidden_layers stacked into switch_mlp.fc1/fc2 (absent indices skipped).
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  int vocabularySize() const { return configuration.vocabularySize; }
  std::vector<nn::ModulePtr> loraLayers() const override;
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "xml_function"; }
  // Whether a weight may take the compute dtype: A_log and the router's correction bias stay
  // float32.
  static bool castPredicate(const std::string& key);

  const NemotronHConfiguration configuration;
  std::shared_ptr<NemotronHBackbone> backbone;
};

}  // namespace corlith
