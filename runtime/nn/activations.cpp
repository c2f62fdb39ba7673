#include "runtime/nn/activations.h"

#include <cmath>
#include <vector>

#include <mlx/compile.h>
#include <mlx/ops.h>

namespace corlith::nn {

namespace mx = mlx::core;

namespace {
// A scalar in x's dtype, so half-precision inputs stay half precision.
mx::array scalar(double v, const mx::array& like) { return mx::array(static_cast<float>(v), like.dtype()); }
}  // namespace

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

mx::array gelu(const mx::array& x) {
  auto cdf = mx::multiply(scalar(0.5, x),
                          mx::add(scalar(1.0, x), mx::erf(mx::multiply(x, scalar(1.0 / std::sqrt(2.0), x)))));
  return mx::multiply(x, cdf);
}

mx::array geluApproximate(const mx::array& x) {
  auto inner = mx::multiply(scalar(std::sqrt(2.0 / M_PI), x),
                            mx::add(x, mx::multiply(scalar(0.044715, x), mx::power(x, scalar(3.0, x)))));
  return mx::multiply(mx::multiply(scalar(0.5, x), x), mx::add(scalar(1.0, x), mx::tanh(inner)));
}

mx::array geluFastApproximate(const mx::array& x) {
  return mx::multiply(x, mx::sigmoid(mx::multiply(scalar(1.702, x), x)));
}

mx::array relu(const mx::array& x) { return mx::maximum(x, scalar(0.0, x)); }

mx::array relu2(const mx::array& x) { return mx::square(relu(x)); }

namespace {
std::vector<mx::array> swigluGraph(const std::vector<mx::array>& in) {
  return {mx::multiply(silu(in[0]), in[1])};
}
}  // namespace

// Compiled: one fused pass on the CPU instead of sigmoid, product and product.
mx::array swiglu(const mx::array& gate, const mx::array& x) {
  static const auto fused = mx::compile(swigluGraph, /*shapeless=*/true);
  return fused({gate, x})[0];
}

}  // namespace corlith::nn
