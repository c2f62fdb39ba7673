// Activation functions, elementwise, in the input's dtype.
#pragma once

#include <mlx/array.h>

#include "runtime/nn/activation_kind.h"

namespace corlith::nn {

mlx::core::array silu(const mlx::core::array& x);
// Exact: x · Φ(x) with the error function.
mlx::core::array gelu(const mlx::core::array& x);
// The tanh approximation: 0.5 x (1 + tanh(sqrt(2/π) (x + 0.044715 x³))).
mlx::core::array geluApproximate(const mlx::core::array& x);
// x · sigmoid(1.702 x).
mlx::core::array geluFastApproximate(const mlx::core::array& x);
mlx::core::array relu(const mlx::core::array& x);
// relu(x)².
mlx::core::array relu2(const mlx::core::array& x);
// The activation of that kind.
mlx::core::array activate(ActivationKind kind, const mlx::core::array& x);
// silu(gate) · x: the gated MLP's activation.
mlx::core::array swiglu(const mlx::core::array& gate, const mlx::core::array& x);

}  // namespace corlith::nn
