#include "runtime/nn/bit_linear.h"

#include <mlx/ops.h>

#include <stdexcept>

#include "runtime/nn/bitlinear_kernel.h"

namespace corlith::nn {

namespace {

int checkedWidth(const char* what, int width) {
  if (width <= 0 || width % 4 != 0)
    throw std::invalid_argument(std::string("[BitLinear] ") + what +
                                " must be a positive multiple of 4, got " + std::to_string(width));
  return width;
}

}  // namespace

BitLinear::BitLinear(int in, int out, bool withBias, bool invert)
    : inFeatures(checkedWidth("the input width", in)),
      outFeatures(checkedWidth("the output width", out)),
      invertWeightScales(invert),
      weight(mx::zeros({(out + 3) / 4, in}, mx::uint8)),
      weightScale(mx::array({1.0f})) {
  if (withBias) bias = mx::zeros({out});
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  registerParameter("weight_scale", weightScale);
}

mx::array BitLinear::operator()(const mx::array& x) const {
  if (x.ndim() < 2)
    throw std::invalid_argument("[BitLinear] the input must have at least two axes, got " +
                                std::to_string(x.ndim()));
  if (x.shape(-1) != inFeatures)
    throw std::invalid_argument("[BitLinear] the input's last axis must be " +
                                std::to_string(inFeatures) + ", got " +
                                std::to_string(x.shape(-1)));
  auto rows = static_cast<int>(x.size() / static_cast<size_t>(inFeatures));
  auto flat = x.ndim() == 2 ? x : mx::reshape(x, {rows, inFeatures});
  auto y = executeMatmulKernel(flat, weight);
  if (x.ndim() > 2) {
    auto shape = x.shape();
    shape.back() = outFeatures;
    y = mx::reshape(y, shape);
  }
  return bias ? mx::add(y, mx::astype(*bias, y.dtype())) : y;
}

mx::array BitLinear::executeMatmulKernel(const mx::array& x, const mx::array& packed) const {
  return BitLinearKernelManager::shared().bitlinearKernel(x, packed, weightScale, outFeatures,
                                                          invertWeightScales);
}

}  // namespace corlith::nn
