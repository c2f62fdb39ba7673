// The sigmoid-gated activations as one CPU primitive: y = x · sigmoid(a·x + b·x³), times a
// second input when given. MLX's CPU build evaluates each of them as several scalar passes on
// the stream's one thread (exp through scalar calls); this is one vector pass on the pool.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <optional>

namespace corlith::nn {

enum class SigmoidGate {
  silu,      // a = 1, b = 0
  geluTanh,  // 0.5 x (1 + tanh(u)) = x · sigmoid(2u), u = sqrt(2/π) (x + 0.044715 x³)
  geluFast,  // x · sigmoid(1.702 x)
};

// The activation of x, times `up` (broadcast against x) when given. float32 inputs on the CPU
// take the kernel: it reads any strides (the two halves of a fused gate/up projection in
// place) and writes into an input MLX may donate. Other dtypes, other devices and
// CORLITH_ACTIVATION_KERNEL=mlx use MLX's composition; gradients are the composition's.
mlx::core::array sigmoidGate(SigmoidGate kind, const mlx::core::array& x,
                             const std::optional<mlx::core::array>& up = std::nullopt);

// Whether sigmoidGate takes float32 inputs to its kernel (else MLX's composition).
bool sigmoidGateUsesKernel();

// The kernel's loop over `n` contiguous float32 values, out = activation(x) · up (`up` may be
// null), in the chunks the primitive uses: for kernels that make x and up themselves.
void sigmoidGateContiguous(SigmoidGate kind, const float* x, const float* up, float* out,
                           std::size_t n);

// MLX's composition, the reference of the tests (and the fallback).
mlx::core::array sigmoidGateReference(SigmoidGate kind, const mlx::core::array& x,
                                      const std::optional<mlx::core::array>& up = std::nullopt);

}  // namespace corlith::nn
