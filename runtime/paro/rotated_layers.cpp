/*
 * Builds quantized layers with zero-filled parameters of the right shapes and runs them on rotated
 * input. The linear layer's forward pass reads the cached state_, not theta, pairs or
 * channelScales directly, so prepareDerivedRotationState must run again whenever those tensors are
 * replaced, for instance after loading weights.
 */
#include "runtime/paro/rotated_layers.h"

#include <mlx/ops.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "runtime/nn/quantized_matmul.h"

namespace corlith::paro {

namespace {

int packedColumns(int inputDims, int bits) {
  // The product is checked in 64 bits before the int multiplication below can overflow. Columns
  // are 32-bit words: 1024 inputs at 4 bits take 128.
  if (bits <= 0 || static_cast<int64_t>(inputDims) * bits > INT_MAX)
    throw std::invalid_argument("rotated layer width " + std::to_string(inputDims) + " at " +
                                std::to_string(bits) + " bits is out of range");
  return inputDims * bits / 32;
}

// Runs before any size is divided by the group size.
int checkedGroups(int inputDims, int groupSize, int krot) {
  requireRotationGeometry(inputDims, groupSize, krot);
  return inputDims / groupSize;
}

}  // namespace

// C++ leaves the evaluation order of the base's arguments open, so the bias shape may be computed
// before checkedGroups has refused a zero group size; std::max(gs, 1) avoids dividing by zero
// there.
RotateQuantizedLinear::RotateQuantizedLinear(int in, int out, bool hasBias, int gs, int bits,
                                             int krot)
    : nn::QuantizedLinear(
          mx::zeros({out, packedColumns(in, bits)}, mx::uint32),
          mx::zeros({out, checkedGroups(in, gs, krot)}, mx::float32),
          mx::zeros({out, in / std::max(gs, 1)}, mx::float32),
          hasBias ? std::optional<mx::array>(mx::zeros({out}, mx::float32)) : std::nullopt, gs,
          bits, "affine"),
      theta(mx::zeros({std::max(krot, 0), in / 2}, mx::float32)),
      pairs(mx::zeros({std::max(krot, 0), in}, mx::int16)),
      channelScales(mx::ones({1, in}, mx::float32)),
      state_(in, std::max(krot, 0)) {
  registerParameter("theta", theta);
  registerParameter("pairs", pairs);
  registerParameter("channel_scales", channelScales);
}

std::vector<mx::array> RotateQuantizedLinear::prepareDerivedRotationState() {
  state_ = deriveRotationState(theta, pairs, channelScales, groupSize);
  return {state_.cosTheta, state_.sinTheta, state_.packedPairs, state_.scalesFlat};
}

mx::array RotateQuantizedLinear::operator()(const mx::array& x) const {
  const auto shape = x.shape();
  const int dims = state_.scalesFlat.shape(0);
  // Leading dimensions are folded into rows for the rotation and restored afterwards: {2, 5, 1024}
  // becomes {10, 1024} and back.
  auto rotated =
      dispatchPairwiseRotation(mx::reshape(x, {-1, dims}), state_, groupSize, theta.shape(0));
  rotated = mx::reshape(rotated, shape);
  auto y = nn::quantizedMatmul(rotated, weight, scales, biases, true, groupSize, bits, "affine");
  if (bias) y = mx::add(y, *bias);
  return y;
}

RotateSwitchGLU::RotateSwitchGLU(int in, int hidden, int experts, int gs, int krot, bool bias)
    : layers::SwitchGLU(in, hidden, experts, bias) {
  registerModule("gate_up_rot", gateUpRot, std::make_shared<PairwiseRotation>(in, gs, krot));
  registerModule("down_rot", downRot, std::make_shared<PairwiseRotation>(hidden, gs, krot));
}

}  // namespace corlith::paro
