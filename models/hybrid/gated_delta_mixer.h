// The shared half of the gated-delta-net token mixers (Qwen3-Next's, Qwen3.5's): a short causal
// depthwise convolution over the joined queries, keys and values with a carried convolution
// state, normalised queries and keys, the gated delta rule with a carried recurrent state, a
// gated RMS norm and the output projection. A family's net derives from GatedDeltaMixer, adds
// its own input projections and implements `forward` by projecting and calling `mixProjected`.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>

#include "runtime/layers/short_convolution.h"
#include "runtime/nn/activation_kind.h"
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

struct GatedDeltaMixerShape {
  int hiddenSize;
  int numVHeads, numKHeads;  // value heads a multiple of key heads
  int headKDim, headVDim;
  int convKernelSize;  // at least 2
  float rmsNormEps;
  // Of the convolution's output (the record's "hidden_act"); the norm's gate keeps silu.
  nn::ActivationKind convActivation = nn::ActivationKind::silu;
};

// From a family configuration with the "linear_*" settings under the usual field names.
template <class Configuration>
GatedDeltaMixerShape gatedDeltaMixerShape(const Configuration& c) {
  return {.hiddenSize = c.hiddenSize,
          .numVHeads = c.linearNumValueHeads,
          .numKHeads = c.linearNumKeyHeads,
          .headKDim = c.linearKeyHeadDim,
          .headVDim = c.linearValueHeadDim,
          .convKernelSize = c.linearConvKernelDim,
          .rmsNormEps = c.rmsNormEps,
          .convActivation = c.hiddenAct.value_or(nn::ActivationKind::silu)};
}

struct GatedDeltaNetStates {
  mlx::core::array convState;       // [B, K − 1, convDim] in the activation dtype
  mlx::core::array recurrentState;  // [B, Hv, dv, dk] float32
};

struct GatedDeltaNetOutput {
  mlx::core::array output;  // [B, S, hidden]
  mlx::core::array convState;
  mlx::core::array recurrentState;
  // The states after the first `checkpointAfter` positions, when asked for (mixProjected).
  std::optional<GatedDeltaNetStates> checkpoint;
};

// Keys "conv1d" (weight [convDim, K, 1]), "dt_bias", "A_log", "norm", "out_proj".
class GatedDeltaMixer : public nn::Module {
 public:
  explicit GatedDeltaMixer(const GatedDeltaMixerShape& shape);

  GatedDeltaNetStates zeroStates(int batch, mlx::core::Dtype dtype) const;

  // x [B, S, hidden]; mask [B, S] (false: padding, which reads nothing and keeps the states).
  virtual GatedDeltaNetOutput forward(
      const mlx::core::array& x, const mlx::core::array& convState,
      const std::optional<mlx::core::array>& recState = std::nullopt,
      const std::optional<mlx::core::array>& mask = std::nullopt) const = 0;
  // The half after the projections: mixed [B, S, convDim] (q, k, v joined), z [B, S, Hv, dv],
  // b and a [B, S, Hv]. Masked positions are zeroed before the convolution; one unmasked
  // half-precision position takes the float32 decode convolution, all else the general one.
  // With 0 < checkpointAfter = c < S the rule runs in two parts and the output carries the
  // states as they stood after position c − 1: the K − 1 convolution inputs before c and the
  // recurrent state of the first part. Outputs and final states are those of one run.
  GatedDeltaNetOutput mixProjected(const mlx::core::array& mixed, const mlx::core::array& z,
                                   const mlx::core::array& b, const mlx::core::array& a,
                                   const mlx::core::array& convState,
                                   const std::optional<mlx::core::array>& recState,
                                   const std::optional<mlx::core::array>& mask,
                                   std::optional<int> checkpointAfter = std::nullopt) const;
  // Reads and writes slots 0 (conv state) and 1 (recurrent state) and advances the cache by S;
  // without a cache the states start at zero and are dropped.
  mlx::core::array operator()(const mlx::core::array& x,
                              const std::optional<mlx::core::array>& mask, MambaCache* cache) const;

  layers::ShortConvolutionResult decodeConv(const mlx::core::array& convState,
                                            const mlx::core::array& qkv) const;
  layers::ShortConvolutionResult generalConv(const mlx::core::array& convState,
                                             const mlx::core::array& qkv) const;

  int hiddenSize, numVHeads, numKHeads, headKDim, headVDim, keyDim, valueDim, convKernelSize,
      convDim;
  nn::ActivationKind convActivation;
  std::shared_ptr<nn::Conv1d> conv1d;
  mlx::core::array dtBias;
  mlx::core::array ALog;
  std::shared_ptr<Qwen3NextRMSNormGated> norm;
  std::shared_ptr<nn::Linear> outProj;
};

}  // namespace corlith
