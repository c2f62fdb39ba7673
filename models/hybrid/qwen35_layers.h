// The blocks of a Qwen3.5 layer and the layer itself: gated full attention (Qwen3-Next's), the
// sparse expert block (routed experts through a sorted weighted reduction plus a gated shared
// expert) and the pre-norm decoder layer whose token mixer is the gated delta net (a linear
// layer, MambaCache) or the attention (a full-attention layer, key/value cache). One-token
// calls run through compiled traces over explicit state arrays.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <vector>

#include "models/hybrid/qwen35_configuration.h"
#include "models/hybrid/qwen35_gated_delta_net.h"
#include "models/hybrid/qwen3_next_attention.h"
#include "models/hybrid/qwen3_next_sparse_moe.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/generation/compiled_trace.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class KVCache;
class MambaCache;

// Keys as Qwen3NextAttention's; q_proj holds per head D query values, then D gate values.
class Qwen35Attention : public Qwen3NextAttention {
 public:
  explicit Qwen35Attention(const Qwen35TextConfiguration& args);
  std::string typeName() const override { return "Qwen35Attention"; }
};

// Keys as Qwen3NextSparseMoeBlock's.
class Qwen35SparseMoeBlock : public Qwen3NextSparseMoeBlock, public CompiledTraceHolding {
 public:
  explicit Qwen35SparseMoeBlock(const Qwen35TextConfiguration& args);
  std::string typeName() const override { return "Qwen35SparseMoeBlock"; }

  // routed (sorted weighted reduction over [N, k]) + sigmoid(shared gate) · shared expert.
  mlx::core::array forward(const mlx::core::array& x) const;
  // One position (x.dim(1) = 1) through compiledForward, longer inputs through forward.
  mlx::core::array operator()(const mlx::core::array& x);

  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {&compiledForward}; }

  CompiledTrace compiledForward;
};

struct Qwen35LinearLayerResult {
  mlx::core::array output;
  mlx::core::array convState;
  mlx::core::array recurrentState;
};

class Qwen35DecoderLayer : public nn::Module, public CompiledTraceHolding {
 public:
  Qwen35DecoderLayer(const Qwen35TextConfiguration& args, int layerIdx,
                     bool forceFullAttention = false);
  std::string typeName() const override { return "Qwen35DecoderLayer"; }

  // x [B, L, hidden]. A linear layer reads ssmMask and its MambaCache (and with 0 <
  // checkpointAfter < L saves the states after that many positions as the cache's speculative
  // checkpoint); a full-attention layer reads attentionMask and its cache, rotating from
  // positionOffset when given, else from the cache's offset. One position without ssmMask takes
  // the compiled fast paths (a MambaCache; a plain attention cache).
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& attentionMask,
                              const std::optional<mlx::core::array>& ssmMask, KVCache* cache,
                              std::optional<int> positionOffset = std::nullopt,
                              std::optional<int> checkpointAfter = std::nullopt);

  // The halves the compiled decode step composes (no mask, no checkpoint).
  Qwen35LinearLayerResult linearLayerBody(const mlx::core::array& x,
                                          const mlx::core::array& convState,
                                          const mlx::core::array& recState) const;
  mlx::core::array attentionPostBody(const mlx::core::array& x, const mlx::core::array& attention,
                                     const mlx::core::array& gate) const;
  // h + mlp(post_attention_layernorm(h)); a sparse block uncompiled (inside traces) or through
  // its own one-position trace.
  mlx::core::array feedForward(const mlx::core::array& h, bool insideTrace) const;
  // The modules a trace of this layer reads: the layer and, when ready, its fused projection.
  std::vector<nn::Module*> traceState();

  std::vector<CompiledTraceInvalidating*> compiledTraces() override {
    return {&compiledLinearLayer, &compiledAttentionPre, &compiledAttentionPost};
  }

  bool isLinear;
  std::shared_ptr<Qwen35Attention> selfAttn;        // full-attention layers only
  std::shared_ptr<Qwen35GatedDeltaNet> linearAttn;  // linear layers only
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
  std::shared_ptr<nn::Module> mlp;  // Qwen35SparseMoeBlock or Qwen3NextMLP
  CompiledTrace compiledLinearLayer, compiledAttentionPre, compiledAttentionPost;

  // The one-token fast paths and the general paths the call chooses between.
  mlx::core::array decodeLinearLayer(const mlx::core::array& x, MambaCache& cache);
  mlx::core::array decodeAttentionLayer(const mlx::core::array& x, const AttentionMaskMode& mask,
                                        KVCache& cache, std::optional<int> positionOffset);
  mlx::core::array generalLinearLayer(const mlx::core::array& x,
                                      const std::optional<mlx::core::array>& ssmMask,
                                      KVCache* cache, std::optional<int> checkpointAfter);
  mlx::core::array generalAttentionLayer(const mlx::core::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache, std::optional<int> positionOffset);
};

}  // namespace corlith
