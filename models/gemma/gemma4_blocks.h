// One Gemma 4 text decoder layer and its parts: attention whose head width, key/value heads
// and rotary layer depend on the layer type (sliding or full), whose K=V full layers take the
// values from the raw key projection, and whose KV-shared layers own no key/value weights and
// attend over the state an earlier layer hands them; the gated GELU MLP (twice as wide on
// shared layers when asked); the optional routed experts; the per-layer input and the learned
// output scalar. Every norm scales by its weight as stored.
//
// Keys: "self_attn.{q,k,v,o}_proj", "self_attn.{q,k}_norm", "mlp.{gate,up,down}_proj",
// "router.{proj,scale,per_expert_scale}", "experts.switch_glu.{gate,up,down}_proj",
// "per_layer_input_gate", "per_layer_projection", "post_per_layer_input_norm", "layer_scalar".
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/gemma/gemma4_configuration.h"
#include "models/gemma/gemma_blocks.h"
#include "models/gemma/rms_no_scale.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/cache/rope_offset.h"
#include "runtime/layers/gemma4_shared_kv_state.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class KVCache;

// residual + rmsNorm(x, weight, 1e-6), one shapeless compiled graph for every call.
mlx::core::array gemma4AddRMSNorm(const mlx::core::array& residual, const mlx::core::array& x,
                                  const mlx::core::array& weight);
// geluApproximate(a) · b, compiled likewise.
mlx::core::array gemma4GeluMul(const mlx::core::array& a, const mlx::core::array& b);

// The GELU "hidden_activation" names (the tanh form when absent); throws
// ModelFactoryError::invalidConfiguration for any other name.
gemma::GemmaActivation gemma4Activation(const Gemma4TextConfiguration& config);
// activation(a) · b.
mlx::core::array gemma4ActivationMul(gemma::GemmaActivation activation, const mlx::core::array& a,
                                     const mlx::core::array& b);

// What a layer's attention hands on: its output, the keys and values it attended over (its
// cache's contents after the update, or the shared state it was given) and the rotary offset
// of its first new token (none: position 0).
struct Gemma4AttentionResult {
  mlx::core::array output;
  layers::Gemma4SharedKVState state;
  std::optional<RoPEOffset> offset;
};

class Gemma4Attention : public nn::Module {
 public:
  Gemma4Attention(const Gemma4TextConfiguration& config, int layerIdx);
  std::string typeName() const override { return "Gemma4Attention"; }

  // x [B, L, hidden]. With `sharedKV` nothing is projected, rotated or cached; without it the
  // layer must own k_proj and k_norm (a programming error otherwise).
  Gemma4AttentionResult operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                                   KVCache* cache, const layers::Gemma4SharedKVState* sharedKV,
                                   const std::optional<RoPEOffset>& positionOffset) const;

  int layerIdx;
  std::string layerType;
  bool isSliding;
  int effectiveHeadDim, nHeads, nKvHeads;
  bool useKeqV;
  float scale = 1.0f;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;  // kProj, vProj may be null
  std::shared_ptr<nn::RMSNorm> qNorm, kNorm;               // kNorm may be null
  std::shared_ptr<gemma::RMSNoScale> vNorm;
  std::shared_ptr<RoPELayer> rope;
};

// The dense MLP of layer `layerIdx`: intermediate width, doubled on KV-shared layers when
// use_double_wide_mlp.
int gemma4MLPWidth(const Gemma4TextConfiguration& config, int layerIdx);

class Gemma4TextRouter : public nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration without num_experts or top_k_experts.
  explicit Gemma4TextRouter(const Gemma4TextConfiguration& config);
  std::string typeName() const override { return "Gemma4TextRouter"; }
  // x [B, L, hidden] → (indices uint32 [B, L, k], weights [B, L, k]); the k largest logits in
  // no particular order, softmax over them, times each chosen expert's scale.
  std::pair<mlx::core::array, mlx::core::array> operator()(const mlx::core::array& x) const;

  int topKExperts, hiddenSize;
  float rmsNormEps, rootSize;
  std::shared_ptr<nn::Linear> proj;
  mlx::core::array scaleWeight, perExpertScale;
};

class Gemma4TextExperts : public nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration without num_experts or moe_intermediate_size.
  explicit Gemma4TextExperts(const Gemma4TextConfiguration& config);
  std::string typeName() const override { return "Gemma4TextExperts"; }
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& topKIndices,
                              const mlx::core::array& topKWeights) const;

  std::shared_ptr<layers::SwitchGLU> switchGlu;
};

class Gemma4DecoderLayer : public nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration (an epsilon other than 1e-6, no layer type
  // for the index, the experts' counts missing).
  Gemma4DecoderLayer(const Gemma4TextConfiguration& config, int layerIdx);
  std::string typeName() const override { return "Gemma4DecoderLayer"; }

  // The hidden state [B, L, hidden] with the attention's state and offset.
  Gemma4AttentionResult operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                                   KVCache* cache,
                                   const std::optional<mlx::core::array>& perLayerInput,
                                   const layers::Gemma4SharedKVState* sharedKV,
                                   const std::optional<RoPEOffset>& positionOffset) const;

  int layerIdx;
  std::string layerType;
  int hiddenSizePerLayerInput;
  bool enableMoE;
  gemma::GemmaActivation activation;
  std::shared_ptr<Gemma4Attention> selfAttn;
  std::shared_ptr<gemma::GemmaMLP> mlp;
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm, preFeedforwardLayernorm,
      postFeedforwardLayernorm;
  std::shared_ptr<Gemma4TextRouter> router;
  std::shared_ptr<Gemma4TextExperts> experts;
  std::shared_ptr<nn::RMSNorm> postFeedforwardLayernorm1, postFeedforwardLayernorm2,
      preFeedforwardLayernorm2;
  std::shared_ptr<nn::Linear> perLayerInputGate, perLayerProjection;
  std::shared_ptr<nn::RMSNorm> postPerLayerInputNorm;
  mlx::core::array layerScalar;
};

}  // namespace corlith
