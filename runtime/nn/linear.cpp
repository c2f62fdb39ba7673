/*
 * Builds dense layers from float or packed weights and chooses the product that runs them. A float
 * layer uses either one fused multiply-add or a product followed by an addition, depending on the
 * input and the weight's dtype; toQuantized derives a layer with a packed weight from it.
 * Constructors register the addresses of the array members with Module, which lists, updates and
 * freezes the layer through them.
 */
#include "runtime/nn/linear.h"

#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/quantization_mode.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/vector_matrix_product.h"

namespace corlith::nn {

namespace {
// One row per output, with a bound that depends on the inputs only: in = 4 gives s = 0.5.
mx::array uniformInit(int in, int out) {
  float s = std::sqrt(1.0f / static_cast<float>(in));
  return mx::random::uniform(-s, s, {out, in});
}
}  // namespace

Linear::Linear(int inputDims, int outputDims, bool withBias)
    : weight(uniformInit(inputDims, outputDims)) {
  if (withBias) bias = mx::zeros({outputDims});
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

Linear::Linear(mx::array w, std::optional<mx::array> b) : weight(std::move(w)), bias(std::move(b)) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

Linear::Linear(NoRegistration, mx::array w, std::optional<mx::array> b)
    : weight(std::move(w)), bias(std::move(b)) {}

// A single vector counts whatever its leading dimensions of 1: with 512 inputs, [1, 1, 512] has
// size 512 and qualifies.
mx::array Linear::operator()(const mx::array& x) const {
  if (bias) {
    // A weight kept half: its product widens as it reads, addmm would copy it to float32.
    if ((x.size() == static_cast<size_t>(inputDims()) && hasVectorMatrixProduct()) ||
        (isHalfPrecision(weight.dtype()) && x.dtype() == mx::float32))
      return mx::add(matmulTransposedWeight(x, weight), *bias);
    return mx::addmm(*bias, x, mx::transpose(weight));
  }
  return matmulTransposedWeight(x, weight);
}

int Linear::inputDims() const { return weight.shape(-1); }
int Linear::outputDims() const { return weight.shape(0); }

ModulePtr Linear::toQuantized(int groupSize, int bits, const std::string& mode) const {
  // From float32, as when loading cast the weight: the scales come out float32, as before.
  if (halfWeightKept && isHalfPrecision(weight.dtype()))
    return std::make_shared<QuantizedLinear>(Linear(mx::astype(weight, mx::float32), bias),
                                             groupSize, bits, mode);
  return std::make_shared<QuantizedLinear>(*this, groupSize, bits, mode);
}

// ---- QuantizedLinear ------------------------------------------------------------------------

QuantizedLinear::QuantizedLinear(const Linear& source, int gs, int b, const std::string& m)
    : Linear(NoRegistration{}, source.weight, source.bias),
      scales(mx::array(0.0f)),
      groupSize(gs),
      bits(b),
      mode(m) {
  auto q = quantizeWeight(source.weight, {gs, b, m});
  weight = q.weight;
  scales = q.scales;
  biases = q.biases;
  registerAll();
}

QuantizedLinear::QuantizedLinear(mx::array w, mx::array s, std::optional<mx::array> qb,
                                 std::optional<mx::array> b, int gs, int bt, const std::string& m)
    : Linear(NoRegistration{}, std::move(w), std::move(b)),
      scales(std::move(s)),
      biases(std::move(qb)),
      groupSize(gs),
      bits(bt),
      mode(m) {
  registerAll();
}

// The base constructor ran with NoRegistration, so weight and bias are registered once, here; a
// second slot of the same name would be listed twice.
void QuantizedLinear::registerAll() {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

mx::array QuantizedLinear::operator()(const mx::array& x) const {
  auto y = quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);
  if (bias) y = mx::add(y, *bias);
  return y;
}

void QuantizedLinear::unfreeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  Module::unfreeze(recurse, keys);
  // Must follow the base call, which may just have released these parameters. recurse is false, so
  // children keep the state that call gave them.
  freeze(false);
}

// The packed weight's last dimension counts uint32 words, so the width comes from the scales: 8
// groups of 64 give 512 inputs.
int QuantizedLinear::inputDims() const { return scales.shape(-1) * groupSize; }
int QuantizedLinear::outputDims() const { return weight.shape(0); }

mx::array QuantizedLinear::dequantizedWeight() const {
  return mx::dequantize(weight, scales, biases, groupSize, bits, mode);
}

}  // namespace corlith::nn
