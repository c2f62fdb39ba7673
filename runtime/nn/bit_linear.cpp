/*
 * Computes a ternary projection in one of two ways and adds an optional bias. operator() checks
 * the input, folds leading axes into rows, sends the rows either straight to the shared kernel
 * with the layer's scale or through quantizedProduct, then restores the axes. quantizedProduct
 * rounds each row to whole numbers, has the kernel multiply them unscaled and divides by both
 * scales itself, so in both cases the bias is added to an already scaled product.
 */
#include "runtime/nn/bit_linear.h"

#include <mlx/ops.h>

#include <stdexcept>

#include "runtime/nn/bitlinear_kernel.h"

namespace corlith::nn {

namespace {

// Runs inside the constructor's initialiser list, so a bad width throws before the weight array is
// made from it.
int checkedWidth(const char* what, int width) {
  if (width <= 0 || width % 4 != 0)
    throw std::invalid_argument(std::string("[BitLinear] ") + what +
                                " must be a positive multiple of 4, got " + std::to_string(width));
  return width;
}

}  // namespace

BitLinear::BitLinear(int in, int out, bool withBias, bool invert, bool quantize)
    : inFeatures(checkedWidth("the input width", in)),
      outFeatures(checkedWidth("the output width", out)),
      invertWeightScales(invert),
      quantizeActivations(quantize),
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
  // [2, 3, N] becomes [6, N] here, since the kernel takes exactly two axes; the leading axes come
  // back below.
  auto rows = static_cast<int>(x.size() / static_cast<size_t>(inFeatures));
  auto flat = x.ndim() == 2 ? x : mx::reshape(x, {rows, inFeatures});
  auto y = quantizeActivations ? quantizedProduct(flat) : executeMatmulKernel(flat, weight);
  if (x.ndim() > 2) {
    auto shape = x.shape();
    shape.back() = outFeatures;
    y = mx::reshape(y, shape);
  }
  return bias ? mx::add(y, mx::astype(*bias, y.dtype())) : y;
}

mx::array BitLinear::quantizedProduct(const mx::array& x) const {
  const auto type = x.dtype();
  // The last axis is kept at size 1 so that each row divides by its own top. The floor keeps an
  // all-zero row from dividing by zero. With top 1, grid is 127 and 0.5 becomes 63.5, which rounds
  // to 64.
  auto top = mx::maximum(mx::max(mx::abs(x), -1, true), mx::array(1e-5f, type));
  auto grid = mx::divide(mx::array(127.0f, type), top);
  // mx::round rounds halves to even, as torch.round does.
  auto codes =
      mx::clip(mx::round(mx::multiply(x, grid)), mx::array(-128.0f, type), mx::array(127.0f, type));
  // The kernel sums the integers exactly (float32) and rounds once to the scale's type; one
  // division by both scales, as the reference takes it, keeps its rounding.
  auto ones = mx::ones({1}, weightScale.dtype());
  auto product =
      BitLinearKernelManager::shared().bitlinearKernel(codes, weight, ones, outFeatures, false);
  auto first = mx::reshape(mx::slice(weightScale, {0}, {1}), {});
  return mx::astype(mx::divide(product, mx::multiply(first, grid)), weightScale.dtype());
}

mx::array BitLinear::executeMatmulKernel(const mx::array& x, const mx::array& packed) const {
  return BitLinearKernelManager::shared().bitlinearKernel(x, packed, weightScale, outFeatures,
                                                          invertWeightScales);
}

}  // namespace corlith::nn
