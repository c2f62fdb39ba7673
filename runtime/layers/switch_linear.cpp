/*
 * Multiplies each input by the weight matrix of the expert its index names, in a float form and a
 * quantized form. The float layer draws or adopts its weight, and toQuantized passes the whole
 * layer to the subclass, which packs that weight and replaces the matrix product. Both forms
 * finish in the same bias step, so a change there affects both.
 */
#include "runtime/layers/switch_linear.h"

#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "runtime/nn/quantization_mode.h"
#include "runtime/nn/quantized_matmul.h"

namespace corlith::layers {

SwitchLinear::SwitchLinear(int in, int out, int experts, bool withBias)
    : weight(mx::random::uniform(-std::sqrt(1.0f / static_cast<float>(in)),
                                 std::sqrt(1.0f / static_cast<float>(in)), {experts, out, in})),
      inputDims(in),
      outputDims(out),
      numExperts(experts) {
  if (withBias) bias = mx::zeros({experts, out}, mx::float32);
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

// The sizes are read from the member weight, since w has already been moved from. This relies on
// weight being declared before the size fields.
SwitchLinear::SwitchLinear(mx::array w, std::optional<mx::array> b)
    : weight(std::move(w)),
      bias(std::move(b)),
      inputDims(weight.shape(2)),
      outputDims(weight.shape(1)),
      numExperts(weight.shape(0)) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

// Copies the fields but registers nothing, so that the quantized subclass can first replace weight
// and then register the packed array itself.
SwitchLinear::SwitchLinear(NoRegistration, const SwitchLinear& source)
    : weight(source.weight),
      bias(source.bias),
      inputDims(source.inputDims),
      outputDims(source.outputDims),
      numExperts(source.numExperts) {}

mx::array SwitchLinear::addBias(mx::array y, const mx::array& indices) const {
  if (!bias) return y;
  // The looked-up bias is [..., out] and the product [..., 1, out], so a row axis is inserted.
  // With 5 indices and 16 outputs, [5, 16] against [5, 1, 16] would otherwise broadcast to [5, 5,
  // 16].
  return mx::add(y, mx::expand_dims(mx::take(*bias, indices, 0), -2));
}

mx::array SwitchLinear::operator()(const mx::array& x, const mx::array& indices,
                                   bool sorted) const {
  // The swap turns each stored [out, in] matrix into [in, out], as a row vector [1, in] needs on
  // its right.
  auto y = mx::gather_mm(x, mx::swapaxes(weight, -1, -2), std::nullopt, indices, sorted);
  return addBias(std::move(y), indices);
}

nn::ModulePtr SwitchLinear::toQuantized(int groupSize, int bits, const std::string& mode) const {
  return std::make_shared<QuantizedSwitchLinear>(*this, groupSize, bits, mode);
}

QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& source, int gs, int b,
                                             const std::string& m)
    : SwitchLinear(NoRegistration{}, source),
      scales(mx::array(0.0f)),
      groupSize(gs),
      bits(b),
      mode(m) {
  auto q = nn::quantizeWeight(source.weight, {gs, b, m});
  weight = q.weight;
  // Replaces the scalar placeholder from the initializer list, which is there because mx::array
  // has no default constructor.
  scales = q.scales;
  biases = q.biases;
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

mx::array QuantizedSwitchLinear::operator()(const mx::array& x, const mx::array& indices,
                                            bool sorted) const {
  auto y = nn::gatherQuantizedMatmul(x, weight, scales, biases, std::nullopt, indices, true,
                                     groupSize, bits, mode, sorted);
  return addBias(std::move(y), indices);
}

}  // namespace corlith::layers
