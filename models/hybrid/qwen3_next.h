// The Qwen3-Next model ("qwen3_next"): decoder layers that mix tokens with a gated delta net
// (keys "linear_attn", a MambaCache per layer) or, every fullAttentionInterval layers (or as
// "layer_types" lists them), gated
// full attention (keys "self_attn", a key/value cache), each followed by a dense MLP or a
// sparse expert block under "mlp".
//
// Checkpoints of the original layout (per-expert "mlp.experts.<e>.<p>" tensors, conv weights
// [C, 1, K], RMS norm weights stored as offsets from 1) are rewritten by sanitize.
#pragma once
#include <mlx/array.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "models/hybrid/qwen3_next_attention.h"
#include "models/hybrid/qwen3_next_configuration.h"
#include "models/hybrid/qwen3_next_gated_delta_net.h"
#include "models/hybrid/qwen3_next_sparse_moe.h"
#include "models/llm_model.h"
#include "models/tied_head_text_model.h"
#include "runtime/generation/compiled_trace.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class Qwen3NextDecoderLayer : public nn::Module {
 public:
  Qwen3NextDecoderLayer(const Qwen3NextConfiguration& args, int layerIndex);
  std::string typeName() const override { return "Qwen3NextDecoderLayer"; }

  // A linear layer reads ssmMask and its MambaCache; a full-attention layer attentionMask and
  // its attention cache.
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& attentionMask,
                              const std::optional<mlx::core::array>& ssmMask, KVCache* cache) const;
  // The residual MLP half: h + mlp(post_attention_layernorm(h)).
  mlx::core::array feedForward(const mlx::core::array& h) const;
  // The halves the compiled decode step composes (no mask): a linear layer over explicit
  // states (its output being the layer's whole output); an attention layer's output part.
  GatedDeltaNetOutput linearLayerBody(const mlx::core::array& x, const mlx::core::array& convState,
                                      const mlx::core::array& recState) const;
  mlx::core::array attentionPostBody(const mlx::core::array& x, const mlx::core::array& attention,
                                     const mlx::core::array& gate) const;

  bool isLinear;
  std::shared_ptr<Qwen3NextAttention> selfAttn;        // full-attention layers only
  std::shared_ptr<Qwen3NextGatedDeltaNet> linearAttn;  // linear layers only
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
  std::shared_ptr<nn::Module> mlp;  // Qwen3NextSparseMoeBlock or Qwen3NextMLP
};

// "embed_tokens", "layers", "norm".
class Qwen3NextModelInner : public nn::Module, public CompiledTraceHolding {
 public:
  explicit Qwen3NextModelInner(const Qwen3NextConfiguration& args);
  std::string typeName() const override { return "Qwen3NextModelInner"; }

  // Final normed hidden states [B, L, hidden]. A non-empty cache list holds one cache per layer.
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache) const;

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen3NextDecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  int ssmIdx = 0;  // the layer whose cache gives the state-space mask
  int faIdx;       // the layer whose cache gives the attention mask
  // The compiled one-position step of float16 models (qwen3_next_decode_step.h); off only to
  // compare against.
  std::vector<CompiledDecodeSegment> decodeSegments;
  std::unique_ptr<CompiledDecodeSegmentCache> compiledSegments;
  bool compiledDecodeStepEnabled = true;
  std::vector<CompiledTraceInvalidating*> compiledTraces() override {
    return {compiledSegments.get()};
  }
};

class Qwen3NextModel : public StackTextModel<Qwen3NextModelInner> {
 public:
  explicit Qwen3NextModel(const Qwen3NextConfiguration& configuration);
  std::string typeName() const override { return "Qwen3NextModel"; }

  // A MambaCache per linear layer, the parameters' attention cache per full-attention layer.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // The same with plain KVCacheSimple attention caches.
  KVCacheList makeCache() const;

  // Drops tied lm_head and "mtp." weights; a checkpoint in the original layout (a conv weight
  // [C, 1, K], or per-expert tensors) gets its experts stacked per layer into
  // "mlp.switch_mlp.<p>.{weight,scales,biases}", conv weights moved to [C, K, 1] and its RMS
  // norms (not the gated ones) raised by 1. Throws ModuleError::keyNotFound naming the first
  // missing expert tensor of a stacked projection.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  int vocabularySize() const { return configuration.vocabularySize; }
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "xml_function"; }
  std::optional<ReasoningConfig> reasoningConfig() const override;

  const Qwen3NextConfiguration configuration;
};

}  // namespace corlith
