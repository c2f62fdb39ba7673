// A ternary projection: weights −1, 0, +1 packed four to a byte ("weight", uint8
// [(O + 3) / 4, N]; see bitlinear_kernel.h for the layout), one scale per layer
// ("weight_scale", only its first element is read) and an optional bias added after scaling.
// Not a Linear: it is never quantized, and adapters that look for linear layers pass it by.
//
// With `quantizeActivations` the layer computes as transformers' BitLinear does: each row of x
// is first rounded to the int8 grid of its own absolute maximum, s = 127 / max|x| (a maximum of
// at least 1e-5), and the ternary product of those integers is divided by s · weight_scale.
#pragma once

#include <optional>
#include <string>

#include "runtime/nn/unary_layer.h"

namespace corlith::nn {

class BitLinear : public UnaryLayer {
 public:
  // Widths must be positive multiples of 4 (std::invalid_argument otherwise). Before loading,
  // the weights and bias are zeros and the scale is [1.0].
  BitLinear(int inFeatures, int outFeatures, bool bias = false, bool invertWeightScales = false,
            bool quantizeActivations = false);

  // x [..., N] with at least two axes → [..., O] in the scale's element type. Throws
  // std::invalid_argument for another input width or fewer axes.
  mx::array operator()(const mx::array& x) const override;
  // x [M, N] → the scaled ternary product [M, O] (no bias).
  mx::array executeMatmulKernel(const mx::array& x, const mx::array& packed) const;
  std::string typeName() const override { return "BitLinear"; }
  // x [M, N] → the product of its int8 rows, divided by both scales (no bias).
  mx::array quantizedProduct(const mx::array& x) const;

  const int inFeatures;
  const int outFeatures;
  const bool invertWeightScales;
  // When set, the scale always divides (invertWeightScales is not read).
  const bool quantizeActivations;
  mx::array weight;
  std::optional<mx::array> bias;
  mx::array weightScale;
};

}  // namespace corlith::nn
