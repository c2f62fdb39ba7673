/*
 * Applies a separate matrix per attention head through one batched product, and converts that
 * weight to a packed form behind the same call interface.
 */
#include "runtime/layers/multi_linear.h"

#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "runtime/nn/quantization_mode.h"
#include "runtime/nn/quantized_matmul.h"

namespace corlith::layers {

MultiLinear::MultiLinear(int in, int out, int heads)
    : weight(mx::random::uniform(-std::sqrt(1.0f / static_cast<float>(in)),
                                 std::sqrt(1.0f / static_cast<float>(in)), {heads, out, in})),
      inputDims(in),
      outputDims(out),
      numHeads(heads) {
  registerParameter("weight", weight);
}

// Copies the source's weight and sizes without registering anything, so that the quantized
// subclass can register its packed array under the key "weight" itself.
MultiLinear::MultiLinear(NoRegistration, const MultiLinear& source)
    : weight(source.weight),
      inputDims(source.inputDims),
      outputDims(source.outputDims),
      numHeads(source.numHeads) {}

mx::array MultiLinear::operator()(const mx::array& x) const {
  // The swap turns [heads, out, in] into [heads, in, out]; the head axis then lines up with x's,
  // and each head's rows meet only their own matrix.
  return mx::matmul(x, mx::swapaxes(weight, -1, -2));
}

nn::ModulePtr MultiLinear::toQuantized(int groupSize, int bits, const std::string& mode) const {
  return std::make_shared<QuantizedMultiLinear>(*this, groupSize, bits, mode);
}

QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& source, int gs, int b,
                                           const std::string& m)
    : MultiLinear(NoRegistration{}, source),
      scales(mx::array(0.0f)),
      groupSize(gs),
      bits(b),
      mode(m) {
  // Quantizing reads source.weight, and the members are replaced before registration so that the
  // keys name the packed arrays.
  auto q = nn::quantizeWeight(source.weight, {gs, b, m});
  weight = q.weight;
  scales = q.scales;
  biases = q.biases;
  registerParameter("weight", weight);
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

mx::array QuantizedMultiLinear::operator()(const mx::array& x) const {
  return nn::quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);
}

}  // namespace corlith::layers
