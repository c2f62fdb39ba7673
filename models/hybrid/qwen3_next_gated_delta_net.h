// Qwen3-Next's linear-attention token mixer: interleaved input projections, a short causal
// depthwise convolution over the joined queries, keys and values, the gated delta rule with a
// carried recurrent state, and a gated RMS norm before the output projection. The Qwen3.5 nets
// reuse the gated norm and the convolution and delta-rule half (`mixProjected`).
#pragma once

#include <memory>
#include <optional>

#include <mlx/array.h>

#include "models/hybrid/qwen3_next_configuration.h"
#include "runtime/layers/short_convolution.h"
#include "runtime/nn/conv1d.h"
#include "runtime/nn/linear.h"

namespace corlith {

class MambaCache;

// RMS norm with weight "weight" (ones); with a gate the normed output is multiplied by
// silu(gate), both in float32, and returned in x's dtype.
class Qwen3NextRMSNormGated : public nn::Module {
 public:
  Qwen3NextRMSNormGated(int dimensions, float eps);
  std::string typeName() const override { return "Qwen3NextRMSNormGated"; }
  mlx::core::array operator()(const mlx::core::array& x,
                              const std::optional<mlx::core::array>& gate = std::nullopt) const;

  mlx::core::array weight;
  float eps;
};

struct GatedDeltaNetStates {
  mlx::core::array convState;       // [B, K − 1, convDim] in the activation dtype
  mlx::core::array recurrentState;  // [B, Hv, dv, dk] float32
};

struct GatedDeltaNetOutput {
  mlx::core::array output;  // [B, S, hidden]
  mlx::core::array convState;
  mlx::core::array recurrentState;
};

// Keys "conv1d" (weight [convDim, K, 1]), "in_proj_qkvz", "in_proj_ba", "dt_bias", "A_log",
// "norm", "out_proj". The checkpoint groups per key head its query, key, r = Hv / Hk value heads
// and r gate heads (in_proj_qkvz), and its r beta then r alpha values (in_proj_ba).
class Qwen3NextGatedDeltaNet : public nn::Module {
 public:
  explicit Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& args);
  std::string typeName() const override { return "Qwen3NextGatedDeltaNet"; }

  struct Split {
    mlx::core::array q, k;  // [B, S, Hk, dk]
    mlx::core::array v, z;  // [B, S, Hv, dv]
    mlx::core::array b, a;  // [B, S, Hv]
  };
  // Splits in_proj_qkvz(x) and in_proj_ba(x).
  Split fixQueryKeyValueOrdering(const mlx::core::array& qkvz, const mlx::core::array& ba) const;
  GatedDeltaNetStates zeroStates(int batch, mlx::core::Dtype dtype) const;

  // x [B, S, hidden]; mask [B, S] (false: padding, which reads nothing and keeps the states).
  GatedDeltaNetOutput forward(const mlx::core::array& x, const mlx::core::array& convState,
                              const std::optional<mlx::core::array>& recState = std::nullopt,
                              const std::optional<mlx::core::array>& mask = std::nullopt) const;
  // The half after the projections: mixed [B, S, convDim] (q, k, v joined), z [B, S, Hv, dv],
  // b and a [B, S, Hv].
  GatedDeltaNetOutput mixProjected(const mlx::core::array& mixed, const mlx::core::array& z,
                                   const mlx::core::array& b, const mlx::core::array& a,
                                   const mlx::core::array& convState,
                                   const std::optional<mlx::core::array>& recState,
                                   const std::optional<mlx::core::array>& mask) const;
  // Reads and writes slots 0 (conv state) and 1 (recurrent state) and advances the cache by S;
  // without a cache the states start at zero and are dropped.
  mlx::core::array operator()(const mlx::core::array& x, const std::optional<mlx::core::array>& mask,
                              MambaCache* cache) const;

  layers::ShortConvolutionResult decodeConv(const mlx::core::array& convState,
                                            const mlx::core::array& qkv) const;
  layers::ShortConvolutionResult generalConv(const mlx::core::array& convState,
                                             const mlx::core::array& qkv) const;

  int hiddenSize, numVHeads, numKHeads, headKDim, headVDim, keyDim, valueDim, convKernelSize, convDim;
  std::shared_ptr<nn::Conv1d> conv1d;
  std::shared_ptr<nn::Linear> inProjQkvz, inProjBa;
  mlx::core::array dtBias;
  mlx::core::array ALog;
  std::shared_ptr<Qwen3NextRMSNormGated> norm;
  std::shared_ptr<nn::Linear> outProj;
};

}  // namespace corlith
