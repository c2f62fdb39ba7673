// The Falcon-H1 model ("falcon_h1"): each decoder layer adds a Mamba-2 mixer and grouped-query
// attention, both fed the same normalised input, to the residual, then a SiLU-gated feed-forward
// block. Each layer's cache is a CacheList [MambaCache, attention cache].
//
// Load-time folding of the muP multipliers lives in falcon_h1_weights.h; keys are scaled by
// key_multiplier at run time and tied logits by lm_head_multiplier / embedding_multiplier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/hybrid/falcon_h1_configuration.h"
#include "models/hybrid/mamba2_mixer.h"
#include "models/llm_model.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/layers/rope.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class CacheList;
class MambaCache;

// The mixer: the shared Mamba-2 mixer with Falcon-H1's options (optional norm over the whole
// inner width, its order against the gate, per-row conv states).
Mamba2MixerShape falconH1MixerShape(const FalconH1Configuration& c);

class FalconH1Attention : public nn::Module {
 public:
  explicit FalconH1Attention(const FalconH1Configuration& c);
  std::string typeName() const override { return "FalconH1Attention"; }
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;

  int hiddenSize, numHeads, numKVHeads, headDim;
  float scale, keyMultiplier;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<RoPELayer> rope;
};

class FalconH1MLP : public nn::Module {
 public:
  explicit FalconH1MLP(const FalconH1Configuration& c);
  std::string typeName() const override { return "FalconH1MLP"; }
  mlx::core::array operator()(const mlx::core::array& x) const;

  std::shared_ptr<nn::Linear> gateProj, upProj, downProj;
  nn::ActivationKind activation;
};

class FalconH1DecoderLayer : public nn::Module {
 public:
  explicit FalconH1DecoderLayer(const FalconH1Configuration& c);
  std::string typeName() const override { return "FalconH1DecoderLayer"; }
  // cache: the layer's CacheList or null.
  mlx::core::array operator()(const mlx::core::array& h, const AttentionMaskMode& attentionMask,
                              const std::optional<mlx::core::array>& ssmMask,
                              CacheList* cache) const;

  std::shared_ptr<FalconH1MLP> feedForward;
  std::shared_ptr<Mamba2Mixer> mamba;
  std::shared_ptr<FalconH1Attention> attention;
  std::shared_ptr<nn::RMSNorm> inputLayerNorm, preFfLayerNorm;
};

class FalconH1ModelInner : public nn::Module {
 public:
  explicit FalconH1ModelInner(const FalconH1Configuration& c);
  std::string typeName() const override { return "FalconH1ModelInner"; }
  // The final-normed hidden states [B, L, D]; caches one CacheList per layer, or none.
  mlx::core::array operator()(const mlx::core::array& inputs,
                              const std::vector<CacheList*>& caches) const;

  mlx::core::array mupVector;  // computeMupVector's result; not a parameter
  std::vector<std::shared_ptr<FalconH1DecoderLayer>> layers;
  std::shared_ptr<nn::Embedding> embedTokens;
  std::shared_ptr<nn::RMSNorm> finalLayerNorm;
};

class FalconH1Model : public LLMModel,
                      public KVCacheDimensionProvider,
                      public ModelConversionMetadataProvider {
 public:
  explicit FalconH1Model(const FalconH1Configuration& configuration);
  std::string typeName() const override { return "FalconH1Model"; }

  // Logits of the last `logitsToKeep` positions (0: all). A cache list of anything but
  // CacheLists is ignored (the call runs uncached).
  mlx::core::array callAsFunction(const mlx::core::array& inputs, const KVCacheList& cache,
                                  int logitsToKeep);
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  // The last num_logits_to_keep positions.
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) override;

  // Per layer a CacheList of a new MambaCache and its own copy of one attention cache chosen
  // from the parameters: a capacity → rotating; affine bits (typed, legacy kvBits or an
  // "affine4"/"affine8" kvScheme) → QuantizedKVCache unless the quantization starts later →
  // KVCacheSimple. Throws the parameters' cache-configuration errors.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Without parameters: plain attention caches.
  KVCacheList makeCache() const;

  WeightMap sanitize(WeightMap weights) override;
  WeightMap sanitize(WeightMap weights, const StringMap& metadata) override;
  StringMap modelConversionMetadata() const override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  int vocabularySize() const { return configuration.vocabularySize; }
  std::vector<nn::ModulePtr> loraLayers() const override;

  const FalconH1Configuration configuration;
  std::shared_ptr<FalconH1ModelInner> model;
  std::shared_ptr<nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

// The attention cache kind newCache gives every layer (a fresh object).
std::shared_ptr<KVCache> falconH1AttentionCache(const GenerateParameters* parameters);

}  // namespace corlith
