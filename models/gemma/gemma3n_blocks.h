// The layers of a Gemma 3n decoder: AltUp (n parallel residual streams, of which one runs
// through the layer; the others are predicted before and corrected after it), the low-rank
// Laurel branch, attention with query/key norms, a weightless value norm and scale 1 (the last
// layers reuse an earlier layer's keys and values), the MLP with a Gaussian top-k sparse gate,
// and the decoder layer that gates a per-layer input into the streams. Every norm here is the
// plain RMS norm (scale by the weight).
//
// Keys below "language_model.layers.N": "altup.{correct_output_scale, correction_coefs,
// prediction_coefs, modality_router, router_norm}", "laurel.{linear_left, linear_right,
// post_laurel_norm}", "self_attn.{q,k,v,o}_proj", "self_attn.{q,k}_norm", "mlp.*_proj",
// "per_layer_input_gate", "per_layer_projection", the six layer norms.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>

#include "models/gemma/gemma3n_configuration.h"
#include "models/gemma/rms_no_scale.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/layers/rope.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

class KVCache;

class Gemma3nAltUp : public nn::Module {
 public:
  explicit Gemma3nAltUp(const Gemma3nTextConfiguration& config);
  std::string typeName() const override { return "Gemma3nAltUp"; }

  // x [B, L, H] → tanh of the router, [B, L, n] in float32.
  mlx::core::array computeRouterModalities(const mlx::core::array& x) const;
  // streams [n, B, L, H] → predicted streams, same shape and dtype.
  mlx::core::array predict(const mlx::core::array& streams) const;
  // predictions [n, B, L, H], the layer's new active stream [B, L, H] → corrected streams in the
  // active stream's dtype.
  mlx::core::array correct(const mlx::core::array& predictions,
                           const mlx::core::array& activated) const;

  mlx::core::array correctOutputScale;
  std::shared_ptr<nn::Linear> correctionCoefs, predictionCoefs, modalityRouter;
  std::shared_ptr<nn::RMSNorm> routerNorm;
  mlx::core::array routerInputScale;  // 1 / hidden, not a weight
  int numInputs, activeIdx;
  std::optional<float> coefClip;

 private:
  // The coefficient matrix in float32, clipped (a copy; the weight stays as loaded).
  mlx::core::array coefficients(const nn::Linear& layer) const;
};

class Gemma3nTextLaurelBlock : public nn::Module {
 public:
  explicit Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& config);
  std::string typeName() const override { return "Gemma3nTextLaurelBlock"; }
  // x + post_laurel_norm(right(left(x))).
  mlx::core::array operator()(const mlx::core::array& x) const;

  std::shared_ptr<nn::Linear> linearLeft, linearRight;
  std::shared_ptr<nn::RMSNorm> postLaurelNorm;
};

// A mask array wider than the T keys attended over is cut to its first T columns; every other
// mask passes unchanged.
AttentionMaskMode gemma3nAdjustedAttentionMask(const AttentionMaskMode& mask,
                                               int keySequenceLength);

class Gemma3nAttention : public nn::Module {
 public:
  Gemma3nAttention(const Gemma3nTextConfiguration& config, int layerIdx);
  std::string typeName() const override { return "Gemma3nAttention"; }

  // x [B, L, H] → [B, L, H]. A KV-shared layer with a filled cache attends over what the cache
  // holds (its owner has appended this call's tokens already) and leaves the cache as it is.
  mlx::core::array operator()(const mlx::core::array& x, const AttentionMaskMode& mask,
                              KVCache* cache) const;

  bool isSliding;
  int numHeads, numKVHeads, headDim, layerIdx;
  float scale = 1.0f;
  bool isKvSharedLayer;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<gemma::RMSNoScale> vNorm;
  std::shared_ptr<RoPELayer> rope;
};

class Gemma3nMLP : public nn::Module {
 public:
  Gemma3nMLP(const Gemma3nTextConfiguration& config, int layerIdx);
  std::string typeName() const override { return "Gemma3nMLP"; }
  mlx::core::array operator()(const mlx::core::array& x) const;

  // GELU(max(x − (μ + σ·m), 0)) along the last axis (σ the population deviation): only values
  // above the cutoff survive, shifted down by it.
  static mlx::core::array geluTopK(const mlx::core::array& x,
                                   const mlx::core::array& stdMultiplier);

  std::shared_ptr<nn::Linear> gateProj, upProj, downProj;
  int hiddenSize, intermediateSize;
  float activationSparsity;
  // √2 · erfinv(2s − 1), the standard normal quantile of s; only when s > 0. Not a weight.
  std::optional<mlx::core::array> stdMultiplier;
};

class Gemma3nDecoderLayer : public nn::Module {
 public:
  Gemma3nDecoderLayer(const Gemma3nTextConfiguration& config, int layerIdx);
  std::string typeName() const override { return "Gemma3nDecoderLayer"; }

  // streams [n, B, L, H], the layer's mask and cache, its per-layer input [B, L, P] (required:
  // a missing one is a programming error) → streams [n, B, L, H].
  mlx::core::array operator()(const mlx::core::array& streams, const AttentionMaskMode& mask,
                              KVCache* cache,
                              const std::optional<mlx::core::array>& perLayerInput) const;

  int hiddenSize, layerIdx, hiddenSizePerLayerInput, activeIdx;
  bool correctScale;
  std::shared_ptr<Gemma3nAttention> selfAttn;
  std::shared_ptr<Gemma3nMLP> mlp;
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm, preFeedforwardLayernorm,
      postFeedforwardLayernorm;
  std::shared_ptr<Gemma3nAltUp> altup;
  std::shared_ptr<Gemma3nTextLaurelBlock> laurel;
  std::shared_ptr<nn::Linear> perLayerInputGate, perLayerProjection;
  std::shared_ptr<nn::RMSNorm> postPerLayerInputNorm;
};

}  // namespace corlith
