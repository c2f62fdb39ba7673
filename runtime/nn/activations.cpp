/*
 * Provides the activations as lazy MLX graphs. The sigmoid-shaped ones, swiglu included, go
 * through sigmoidGate and may run as one CPU kernel, while exact gelu and the relu forms are built
 * from MLX ops; activate picks among them by kind.
 */
#include "runtime/nn/activations.h"

#include <mlx/ops.h>

#include <cmath>

#include "runtime/nn/activation_kernel.h"
#include "runtime/nn/scalar_like.h"

namespace corlith::nn {

namespace mx = mlx::core;

mx::array silu(const mx::array& x) { return sigmoidGate(SigmoidGate::silu, x); }

mx::array gelu(const mx::array& x) {
  // Φ(x) = 0.5 (1 + erf(x / √2)); at x = 0 it is 0.5.
  auto cdf = mx::multiply(
      scalarLike(0.5, x),
      mx::add(scalarLike(1.0, x), mx::erf(mx::multiply(x, scalarLike(1.0 / std::sqrt(2.0), x)))));
  return mx::multiply(x, cdf);
}

mx::array geluApproximate(const mx::array& x) { return sigmoidGate(SigmoidGate::geluTanh, x); }

mx::array geluFastApproximate(const mx::array& x) { return sigmoidGate(SigmoidGate::geluFast, x); }

mx::array relu(const mx::array& x) { return mx::maximum(x, scalarLike(0.0, x)); }

mx::array relu2(const mx::array& x) { return mx::square(relu(x)); }

mx::array activate(ActivationKind kind, const mx::array& x) {
  switch (kind) {
    case ActivationKind::gelu:
      return gelu(x);
    case ActivationKind::geluTanh:
      return geluApproximate(x);
    case ActivationKind::relu:
      return relu(x);
    case ActivationKind::relu2:
      return relu2(x);
    case ActivationKind::silu:
      // Leaves the switch for the silu below, which also covers a value outside the enum.
      break;
  }
  return silu(x);
}

// The argument order matters: the first array passes through silu, the second is the plain factor.
mx::array swiglu(const mx::array& gate, const mx::array& x) {
  return sigmoidGate(SigmoidGate::silu, gate, x);
}

}  // namespace corlith::nn
