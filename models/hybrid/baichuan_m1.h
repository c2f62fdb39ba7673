// Baichuan-M1 ("baichuan_m1"): a pre-norm decoder whose keys and values pass a two-tap causal
// convolution over the sequence before rotary attention; the listed layers attend within a
// sliding window. Each layer's cache is a CacheList of a MambaCache (the previous call's last
// raw key and value rows) and the attention cache.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "models/dense_transformer.h"
#include "models/hybrid/baichuan_m1_configuration.h"
#include "models/llm_model.h"
#include "models/tied_head_text_model.h"
#include "runtime/cache/mixed_attention_layers.h"

namespace corlith {

class BaichuanM1Attention : public nn::Module {
 public:
  BaichuanM1Attention(const BaichuanM1Configuration& args, int layer);
  std::string typeName() const override { return "BaichuanM1Attention"; }
  // x [B, L, D]; cache the layer's CacheList (any other kind: no cache).
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;
  // out[t] = w0 · u[t − 1] + w1 · u[t] per key/value head; u [B, Hkv, L, Dh], w [1, 1, Hkv, 1, W],
  // state the previous row [B, Hkv, 1, Dh] (zeros when absent).
  static mlx::core::array customConvolution(const mlx::core::array& u, const mlx::core::array& w,
                                            const std::optional<mlx::core::array>& state);

  bool isSWA;
  int numHeads, numKVHeads, headDim;
  float scale;
  std::shared_ptr<nn::Linear> wPack, oProj;
  std::shared_ptr<RoPELayer> rope;
  mlx::core::array convK, convV;
};

class BaichuanM1DecoderLayer : public nn::Module {
 public:
  BaichuanM1DecoderLayer(const BaichuanM1Configuration& args, int layer);
  std::string typeName() const override { return "BaichuanM1DecoderLayer"; }
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;

  std::shared_ptr<BaichuanM1Attention> attention;
  std::shared_ptr<GatedMLP> mlp;
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

// "embed_tokens", "layers", "norm".
class BaichuanM1ModelInner : public nn::Module {
 public:
  explicit BaichuanM1ModelInner(const BaichuanM1Configuration& args);
  std::string typeName() const override { return "BaichuanM1ModelInner"; }
  // Each layer's mask comes from its class's first attention cache, so sliding layers see
  // only their window in multi-token calls too.
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<BaichuanM1DecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<const MixedAttentionLayers> mixedLayers;
};

class BaichuanM1Model : public StackTextModel<BaichuanM1ModelInner> {
 public:
  explicit BaichuanM1Model(const BaichuanM1Configuration& configuration);
  std::string typeName() const override { return "BaichuanM1Model"; }

  // Per layer CacheList[MambaCache, attention cache] (a rotating window for sliding layers).
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // lm_head rows normalised to unit length in float32 (w / (‖w‖ + 1e-7)) unless the head is
  // quantized ("lm_head.scales"); then the tied head filtered.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const BaichuanM1Configuration configuration;
};

}  // namespace corlith
