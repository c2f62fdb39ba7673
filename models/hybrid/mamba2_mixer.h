// The Mamba-2 selective state-space mixer, shared by the "mamba2", "nemotron_h" and "falcon_h1"
// families (and meant for the other Mamba-2 style hybrids): in_proj split into a gate z, the
// convolution input xBC and per-head time steps; a masked causal depthwise convolution whose last
// K − 1 input rows are kept in slot 0 of the layer's MambaCache; an activation (silu unless the
// family's record names another); the selective scan of
// runtime/layers/selective_scan.h (state in slot 1); a gated RMS norm over groups of the inner
// channels (or none, or normalising before the gate); out_proj.
//
//   Mamba2Mixer mixer({.hiddenSize = 64, .numHeads = 8, .headDim = 16, .nGroups = 2,
//                      .ssmStateSize = 16, .convKernel = 4, .normGroupSize = 128});
//   auto y = mixer(x, mask, mambaCache);  // [B, L, D]
#pragma once

#include <mlx/array.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/nn/activation_kind.h"
#include "runtime/nn/conv1d.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/module.h"

namespace corlith {

class MambaCache;

inline constexpr float kUnboundedTimeStep = std::numeric_limits<float>::infinity();

// Mamba-2's "time_step_limit" list: none → (0, ∞), [x] → (x, ∞), else the first two.
std::pair<float, float> timeStepLimitPair(const std::vector<float>& limit);
// The list as a record writes it: the first two, an upper +inf left out (it reads back as +inf);
// none when a bound that remains is not finite (no JSON number).
std::optional<std::vector<float>> writtenTimeStepLimit(const std::vector<float>& limit);

// Checkpoints store depthwise conv weights [C, 1, K]; the layer wants [C, K, 1]. Every key
// holding "conv1d.weight" whose last dimension is not 1 gets axes 1 and 2 swapped.
nn::WeightMap swapConvWeightAxes(nn::WeightMap weights);

// rmsNorm(x · silu(gate)) over consecutive groups of `groupSize` channels, each with a unit
// weight, then × weight [dimensions]. groupSize = dimensions normalises the whole axis at once.
class Mamba2RMSNormGated : public nn::Module {
 public:
  Mamba2RMSNormGated(int dimensions, float eps, int groupSize);
  std::string typeName() const override { return "Mamba2RMSNormGated"; }
  mlx::core::array operator()(const mlx::core::array& x,
                              const std::optional<mlx::core::array>& gate = std::nullopt) const;

  mlx::core::array weight;
  float eps;
  int groupSize;
};

struct Mamba2MixerShape {
  int hiddenSize;
  int numHeads, headDim;  // I = numHeads × headDim
  int nGroups;            // divides numHeads
  int ssmStateSize;
  int convKernel;  // at least 1
  bool useBias = false, useConvBias = true;
  float eps = 1e-5f;
  int normGroupSize;  // divides I
  std::pair<float, float> timeStepLimit{0.0f, kUnboundedTimeStep};
  int chunkSize = 256;              // chunk length of the prompt scan
  std::optional<bool> outProjBias;  // none: useBias
  bool gatedNorm = true;            // false: y · silu(z), no norm module
  bool normBeforeGate = false;      // norm(y) · silu(z) in place of norm(y · silu(z))
  // The scan takes the cache's per-row lengths, and slot 0 keeps each row's K − 1 conv inputs
  // ending at its own last real token (a batch of prompts of unequal length).
  bool perRowLengths = false;
  // Of the convolution's output; the gate keeps silu.
  nn::ActivationKind convActivation = nn::ActivationKind::silu;
};

class Mamba2Mixer : public nn::Module {
 public:
  explicit Mamba2Mixer(const Mamba2MixerShape& shape, std::string typeName = "Mamba2Mixer");
  std::string typeName() const override { return typeName_; }

  // x [B, L, D], mask [B, L] (true on real positions) or none; without a cache the mixer starts
  // from zero states and stores nothing. With one: slot 0 = the last K − 1 conv input rows,
  // slot 1 = the scan state, then advance(L).
  mlx::core::array operator()(const mlx::core::array& x,
                              const std::optional<mlx::core::array>& mask, MambaCache* cache) const;
  // act(conv1d(state ++ masked xBC)), [B, L, C]; stores slot 0 with a cache.
  mlx::core::array applyConv(const mlx::core::array& xBC,
                             const std::optional<mlx::core::array>& mask, MambaCache* cache) const;

  int numHeads, hiddenSize, ssmStateSize, convKernelSize, intermediateSize, numGroups, headDim,
      convDim;
  std::pair<float, float> timeStepLimit;
  int chunkSize;
  bool normBeforeGate, perRowLengths;
  nn::ActivationKind convActivation;

  std::shared_ptr<nn::Conv1d> conv1d;
  std::shared_ptr<nn::Linear> inProj, outProj;
  mlx::core::array dtBias, aLog, D;
  std::shared_ptr<Mamba2RMSNormGated> norm;  // null without gatedNorm

 private:
  std::string typeName_;
};

}  // namespace corlith
