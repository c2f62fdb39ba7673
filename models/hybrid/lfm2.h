// The LFM2 hybrids ("lfm2", and "lfm2_moe" through lfm2_moe.h): layers that mix tokens with a
// gated short causal convolution ("conv", a MambaCache whose slot 0 holds the last K − 1
// convolution inputs) or grouped-query attention with per-head query/key norms ("self_attn"),
// each followed by a feed-forward block ("feed_forward"). The head, after the final
// "embedding_norm", is the transposed embedding unless the record unties it ("lm_head").
#pragma once

#include <mlx/array.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/dense_transformer.h"
#include "models/hybrid/lfm2_configuration.h"
#include "models/llm_model.h"
#include "models/tied_head_text_model.h"
#include "runtime/nn/conv1d.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class MambaCache;

// What the two families' module trees are built from.
struct Lfm2Layout {
  int vocabularySize = 0, hiddenSize = 0, hiddenLayers = 0, attentionHeads = 0, kvHeads = 0;
  float normEps = 0, ropeTheta = 0;
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<int> maxPositionEmbeddings;
  bool convBias = false;
  int convLCache = 3;
  std::vector<int> fullAttnIdxs;
  // LFM2 MoE: padded positions enter the convolution as zeros (from the first convolution
  // cache's mask), and without attention layers no attention mask is built.
  bool maskedConvolution = false;
  bool tieWordEmbeddings = true;
  std::function<std::shared_ptr<DenseFeedForward>(int layer)> makeFeedForward;
};

// in_proj → b | c | x; out_proj(c · conv(b · x)) over the cached K − 1 previous inputs.
class Lfm2ShortConv : public nn::Module {
 public:
  Lfm2ShortConv(int hiddenSize, int kernel, bool bias);
  std::string typeName() const override { return "Lfm2ShortConv"; }
  // x [B, T, D]; mask [B, T] (true on real positions) zeroes padded inputs.
  mlx::core::array operator()(const mlx::core::array& x,
                              const std::optional<mlx::core::array>& mask, MambaCache* cache) const;

  int kernel;
  std::shared_ptr<nn::Conv1d> conv;  // depthwise, weight [D, K, 1]
  std::shared_ptr<nn::Linear> inProj, outProj;
};

class Lfm2DecoderLayer : public nn::Module {
 public:
  Lfm2DecoderLayer(const Lfm2Layout& layout, const DenseTransformerOptions& attention, int layer);
  std::string typeName() const override { return "Lfm2DecoderLayer"; }
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& attentionMask,
                              const std::optional<mlx::core::array>& convMask,
                              KVCache* cache) const;

  bool isAttentionLayer;
  std::shared_ptr<DenseAttention> attention;  // attention layers only
  std::shared_ptr<Lfm2ShortConv> conv;        // convolution layers only
  std::shared_ptr<DenseFeedForward> feedForward;
  std::shared_ptr<nn::RMSNorm> operatorNorm, ffnNorm;
};

// "embed_tokens", "layers", "embedding_norm".
class Lfm2ModelInner : public nn::Module {
 public:
  explicit Lfm2ModelInner(const Lfm2Layout& layout);
  std::string typeName() const override { return "Lfm2ModelInner"; }
  // Hidden states after embedding_norm; inputEmbeddings, when given, replace the lookup. A
  // non-empty cache list holds one cache per layer.
  mlx::core::array operator()(
      const mlx::core::array& inputs, const KVCacheList& cache,
      const std::optional<mlx::core::array>& inputEmbeddings = std::nullopt) const;

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Lfm2DecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> embeddingNorm;
  std::optional<int> maskCacheIndex;  // the cache the attention mask reads; none: no mask
  std::optional<int> firstConvIndex;  // masked convolution only
};

class Lfm2Model : public StackTextModel<Lfm2ModelInner> {
 public:
  explicit Lfm2Model(const Lfm2Configuration& configuration);
  std::string typeName() const override { return "Lfm2Model"; }

  // A MambaCache per convolution layer, the parameters' attention cache per attention layer.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Moves conv weights stored [D, 1, K] to [D, K, 1]; nothing else changes.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  std::optional<ToolCallFormatName> toolCallFormat() const override { return "lfm2"; }

 protected:
  explicit Lfm2Model(const Lfm2Layout& layout);
};

namespace lfm2 {
// Swaps axes 1 and 2 of every "conv.weight" whose dimension 1 is smaller than its last.
WeightMap swapConvolutionWeights(WeightMap weights);
}  // namespace lfm2

}  // namespace corlith
