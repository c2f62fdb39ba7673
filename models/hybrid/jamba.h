// Jamba ("jamba"): decoder layers that mix tokens with attention without positions
// ("self_attn", a key/value cache) or a Mamba-1 mixer ("mamba", a MambaCache), each followed by
// a dense MLP or a routed expert block ("feed_forward").
#pragma once

#include <memory>
#include <vector>

#include "models/dense_transformer.h"
#include "models/hybrid/jamba_configuration.h"
#include "models/hybrid/jamba_mamba_mixer.h"
#include "models/llm_model.h"
#include "models/tied_head_text_model.h"
#include "runtime/layers/switch_glu.h"

namespace corlith {

// "router" and "switch_mlp": the k experts of highest router probability, each weighted by
// its probability of the softmax over all experts (not renormalised over the k).
class JambaSparseMoeBlock : public DenseFeedForward {
 public:
  explicit JambaSparseMoeBlock(const JambaConfiguration& args);
  std::string typeName() const override { return "JambaSparseMoeBlock"; }
  mlx::core::array operator()(const mlx::core::array& x) const override;

  int numExpertsPerTok;
  std::shared_ptr<nn::Linear> router;
  std::shared_ptr<layers::SwitchGLU> switchMlp;
};

class JambaDecoderLayer : public nn::Module {
 public:
  JambaDecoderLayer(const JambaConfiguration& args, const DenseTransformerOptions& attention,
                    int layer);
  std::string typeName() const override { return "JambaDecoderLayer"; }
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;

  bool isAttn, isSparseMoe;
  std::shared_ptr<DenseAttention> selfAttn;  // attention layers only
  std::shared_ptr<JambaMambaMixer> mamba;    // mamba layers only
  std::shared_ptr<DenseFeedForward> feedForward;
  std::shared_ptr<nn::RMSNorm> inputLayernorm, preFfLayernorm;
};

// "embed_tokens", "layers", "final_layernorm".
class JambaModelInner : public nn::Module {
 public:
  explicit JambaModelInner(const JambaConfiguration& args);
  std::string typeName() const override { return "JambaModelInner"; }
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<JambaDecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> finalLayernorm;
  std::optional<int> attnIdx;  // the first attention layer; none without one
};

class JambaModel : public StackTextModel<JambaModelInner> {
 public:
  explicit JambaModel(const JambaConfiguration& configuration);
  std::string typeName() const override { return "JambaModel"; }

  KVCacheList newCache(const GenerateParameters* parameters) override;
  // KVCacheSimple for attention layers, MambaCache for mamba layers.
  KVCacheList makeCache() const;

  // Conv weights [I, 1, K] → [I, K, 1]; the tied head filtered; per-expert tensors
  // ("feed_forward.experts.<e>.<p>" or "block_sparse_moe.experts.<e>.w1|w2|w3") stacked into
  // "feed_forward.switch_mlp.<p>" (a missing expert throws ModuleError::keyNotFound).
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  // The attention layers only.
  std::vector<nn::ModulePtr> loraLayers() const override;

  const JambaConfiguration configuration;
};

}  // namespace corlith
