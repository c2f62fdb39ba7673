/*
 * Builds a one-dimensional convolution with random starting weights and an optional bias, then
 * applies it through MLX.
 */
#include "runtime/nn/conv1d.h"

#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

namespace corlith::nn {

// Weights start uniform within ±sqrt(1 / fan-in): 4 input channels, one group and kernel size 4
// give ±0.25.
Conv1d::Conv1d(int inputChannels, int outputChannels, int kernelSize, int s, int p, int d, int g,
               bool withBias)
    : weight(
          mx::random::uniform(-std::sqrt(1.0f / static_cast<float>(inputChannels / g * kernelSize)),
                              std::sqrt(1.0f / static_cast<float>(inputChannels / g * kernelSize)),
                              {outputChannels, kernelSize, inputChannels / g})),
      stride(s),
      padding(p),
      dilation(d),
      groups(g) {
  if (withBias) bias = mx::zeros({outputChannels});
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

mx::array Conv1d::operator()(const mx::array& x) const {
  auto y = mx::conv1d(x, weight, stride, padding, dilation, groups);
  // The bias has one value per output channel and broadcasts along the last axis.
  return bias ? mx::add(y, *bias) : y;
}

}  // namespace corlith::nn
