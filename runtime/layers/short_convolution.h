// The short causal depthwise convolution in front of linear-attention recurrences (Qwen3-Next's
// and Qwen3.5's gated delta nets): each channel has its own K-tap filter, and the last K − 1
// inputs of the previous call are carried as the convolution state [B, K − 1, channels].
#pragma once

#include <mlx/array.h>

namespace corlith::nn {
class Conv1d;
}

namespace corlith::layers {

struct ShortConvolutionResult {
  mlx::core::array output;     // [B, S, channels], x's dtype
  mlx::core::array convState;  // [B, K − 1, channels]: the last K − 1 inputs
};

// Any S: conv over the state followed by x (conv has no padding, groups = channels, weight
// [channels, K, 1]).
ShortConvolutionResult shortConvolution(const mlx::core::array& convState,
                                        const mlx::core::array& x, const nn::Conv1d& conv);

// One position (S = 1), accumulated in float32 over the K taps of weight [channels, K, 1]:
// the half-precision decode path. Needs K ≥ 2.
ShortConvolutionResult shortConvolutionStep(const mlx::core::array& convState,
                                            const mlx::core::array& x,
                                            const mlx::core::array& weight);

}  // namespace corlith::layers
