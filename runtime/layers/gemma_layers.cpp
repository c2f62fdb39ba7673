/*
 * Builds MLX array expressions whose working precision follows the operand dtypes, so float16
 * residuals, and half-precision logits meeting a float32 cap, are computed in float32.
 */
#include "runtime/layers/gemma_layers.h"

#include <mlx/compile.h>
#include <mlx/fast.h>
#include <mlx/ops.h>

#include <vector>

#include "runtime/nn/soft_cap.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace gemma {

RMSNorm::RMSNorm(int dimensions, float e) : weight(mx::ones({dimensions}, mx::float32)), eps(e) {
  registerParameter("weight", weight);
}

mx::array RMSNorm::operator()(const mx::array& x) const {
  // The 1 takes the weight's dtype so that the addition doesn't promote a weight held in another
  // precision.
  auto scale = mx::add(mx::array(1.0f, weight.dtype()), weight);
  return mx::fast::rms_norm(x, scale, eps);
}

mx::array clipResidual(const mx::array& x, const mx::array& y) {
  if (x.dtype() != mx::float16) return mx::add(x, y);
  constexpr float kMaxHalf = 65504.0f;
  auto sum = mx::add(mx::astype(x, mx::float32), mx::astype(y, mx::float32));
  // Clipping has to come before the cast: 60000 + 10000 = 70000 becomes 65504, whereas casting
  // 70000 directly to float16 gives infinity.
  auto clipped = mx::clip(sum, mx::array(-kMaxHalf), mx::array(kMaxHalf));
  return mx::astype(clipped, mx::float16);
}

}  // namespace gemma

namespace {

std::vector<mx::array> softcapGraph(const std::vector<mx::array>& in) {
  return {mx::multiply(mx::tanh(mx::divide(in[0], in[1])), in[1])};
}

bool isHalf(mx::Dtype d) { return d == mx::float16 || d == mx::bfloat16; }

}  // namespace

mx::array gemma4LogitSoftcap(const mx::array& x, const mx::array& cap) {
  if (cap.dtype() != mx::float32) return mx::multiply(mx::tanh(mx::divide(x, cap)), cap);
  // Built on the first call and reused; shapeless tracing avoids a retrace when the logits' shape
  // changes.
  static const auto fn = mx::compile(softcapGraph, /*shapeless=*/true);
  auto input = isHalf(x.dtype()) ? mx::astype(x, mx::float32) : x;
  return fn({input, cap})[0];
}

mx::array gemma4LogitSoftcap(const mx::array& x, float cap) {
  auto input = isHalf(x.dtype()) ? mx::astype(x, mx::float32) : x;
  return nn::softCap(input, cap);
}

}  // namespace corlith::layers
