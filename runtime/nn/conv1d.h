// One-dimensional convolution over [batch, length, channels] inputs, in MLX's channels-last
// layout: weight [outputChannels, kernelSize, inputChannels / groups].
#pragma once

#include <optional>

#include "runtime/nn/module.h"

namespace corlith::nn {

class Conv1d : public Module {
 public:
  // weight uniform in [-s, s], s = sqrt(1 / (inputChannels / groups · kernelSize)); bias zeros.
  Conv1d(int inputChannels, int outputChannels, int kernelSize, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, bool bias = true);

  std::string typeName() const override { return "Conv1d"; }
  // x [B, L, inputChannels] → [B, L', outputChannels].
  virtual mx::array operator()(const mx::array& x) const;

  mx::array weight;
  std::optional<mx::array> bias;
  int stride, padding, dilation, groups;
};

}  // namespace corlith::nn
