/*
 * Adds a trainable low-rank correction to a plain or quantized linear layer. The constructors take
 * over the base arrays, create the two factors and freeze all but the adapter's own keys. The
 * forward passes compute base output and correction side by side, while the fused functions fold
 * the correction into the weight and return an ordinary layer. Weights are [outputs, inputs],
 * loraA is [inputs, rank] and loraB is [rank, outputs], hence the transposes wherever factors meet
 * a weight.
 */
#include "runtime/adapters/adapter_linear.h"

#include <mlx/linalg.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/quantized_matmul.h"

namespace corlith {

namespace mx = mlx::core;

// Norm along axis 1, which gives one value per output of an [outputs, inputs] weight.
mx::array rowNorms(const mx::array& w) { return mx::linalg::norm(w, 2.0, std::vector<int>{1}); }

namespace {

template <class Base>
constexpr bool isQuantized = std::is_same_v<Base, nn::QuantizedLinear>;

// A weight loading kept half is adapted in float32, as when loading cast it: the forward casts
// x to the weight's dtype, and the DoRA norms and the fused weight follow it.
mx::array adaptedWeight(const nn::Linear& layer) {
  const mx::array& w = layer.weight;
  if (!layer.halfWeightKept || !nn::isHalfPrecision(w.dtype())) return w;
  auto wide = mx::astype(w, mx::float32);
  // Evaluated now, so the layer holds the widened values and not a pending cast.
  mx::eval(wide);
  return wide;
}

// Only this factor starts random. loraB starts at zero, so the product is zero and a new LoRA
// layer gives the base output. With 1024 inputs the bound is 1/32.
mx::array initialLoRAA(int inputDims, int rank) {
  const float bound = 1.0f / std::sqrt(static_cast<float>(inputDims));
  return mx::random::uniform(-bound, bound, {inputDims, rank}, mx::float32);
}

}  // namespace

// The base part differs by kind only in which arrays it shares.
template <>
AdapterLinear<nn::Linear>::AdapterLinear(const nn::Linear& wrapped, int inputDims, int outputDims,
                                         int rank, float s, float p, std::vector<std::string> keys)
    : nn::Linear(adaptedWeight(wrapped), wrapped.bias),
      scale(s),
      loraA(initialLoRAA(inputDims, rank)),
      loraB(mx::zeros({rank, outputDims}, mx::float32)),
      adapterKeys_(std::move(keys)) {
  registerAdapter(p);
}

template <>
AdapterLinear<nn::QuantizedLinear>::AdapterLinear(const nn::QuantizedLinear& wrapped, int inputDims,
                                                  int outputDims, int rank, float s, float p,
                                                  std::vector<std::string> keys)
    : nn::QuantizedLinear(wrapped.weight, wrapped.scales, wrapped.biases, wrapped.bias,
                          wrapped.groupSize, wrapped.bits, wrapped.mode),
      scale(s),
      loraA(initialLoRAA(inputDims, rank)),
      loraB(mx::zeros({rank, outputDims}, mx::float32)),
      adapterKeys_(std::move(keys)) {
  registerAdapter(p);
}

template <class Base>
void AdapterLinear<Base>::registerAdapter(float dropoutProbability) {
  this->registerModule("dropout", dropout, std::make_shared<nn::Dropout>(dropoutProbability));
  this->registerParameter("lora_a", loraA);
  this->registerParameter("lora_b", loraB);
  // Comes last because freeze lists the registered parameters and needs adapterKeys_, which the
  // constructors have filled by then.
  freeze();
}

template <class Base>
void AdapterLinear<Base>::freeze(bool recurse,
                                 const std::optional<std::vector<std::string>>& keys) {
  std::vector<std::string> names;
  if (keys) {
    names = *keys;
  } else {
    for (auto& [name, _] : this->localParameters()) names.push_back(name);
  }
  // The adapter's keys are taken out of a caller's list as well, so neither a general freeze nor
  // one that names them stops their training.
  std::erase_if(names, [&](const std::string& n) {
    return std::find(adapterKeys_.begin(), adapterKeys_.end(), n) != adapterKeys_.end();
  });
  Base::freeze(recurse, names);
}

template <class Base>
mx::array AdapterLinear<Base>::floatWeight() const {
  if constexpr (isQuantized<Base>)
    return this->dequantizedWeight();
  else
    return this->weight;
}

template <class Base>
mx::array AdapterLinear<Base>::loraForward(const mx::array& x) const {
  mx::Dtype computeType = this->weight.dtype();
  // A quantized weight holds packed integers, so the type to compute in comes from its scales.
  if constexpr (isQuantized<Base>) computeType = this->scales.dtype();
  auto y = Base::operator()(mx::astype(x, computeType));
  if (!enabled_) return y;
  // Multiplying by loraA first keeps the intermediate at rank width and never forms the full
  // [inputs, outputs] product. This branch takes x in its own dtype; the result is cast to that of
  // y before the sum.
  auto z = mx::matmul(mx::matmul((*dropout)(x), loraA), loraB);
  return mx::add(y, mx::astype(mx::multiply(mx::array(scale), z), y.dtype()));
}

template <class Base>
mx::array AdapterLinear<Base>::doraForward(const mx::array& x, const mx::array& magnitude) const {
  if (!enabled_) return Base::operator()(x);
  // The base product is formed without the bias, since the magnitudes must scale the weight's part
  // alone; the bias is added at the end.
  mx::array y = [&] {
    if constexpr (isQuantized<Base>)
      return nn::quantizedMatmul(x, this->weight, this->scales, this->biases, true, this->groupSize,
                                 this->bits, this->mode);
    else
      return mx::matmul(x, mx::transpose(this->weight));
  }();
  auto z = mx::matmul(mx::matmul((*dropout)(x), loraA), loraB);
  auto out = mx::add(y, mx::astype(mx::multiply(mx::array(scale), z), x.dtype()));
  // The norms follow the current factors but take no gradient, as in DoRA's formulation.
  auto adapted = mx::add(
      floatWeight(),
      mx::matmul(mx::multiply(mx::array(scale), mx::transpose(loraB)), mx::transpose(loraA)));
  auto norms = mx::stop_gradient(rowNorms(adapted));
  // There is one factor per output, lined up with the last axis: a magnitude of 3 over a row norm
  // of 6 halves that output.
  out = mx::multiply(out, mx::astype(mx::divide(magnitude, norms), x.dtype()));
  if (this->bias) out = mx::add(out, *this->bias);
  return out;
}

template <class Base>
mx::array AdapterLinear<Base>::foldedWeight() const {
  auto w = floatWeight();
  // loraA times loraB is [inputs, outputs], so the weight needs its transpose, the transposed
  // factors in reverse order. With 4 inputs, 3 outputs and rank 2, [3, 2] times [2, 4] gives [3,
  // 4].
  auto b = mx::astype(mx::multiply(mx::array(scale), mx::transpose(loraB)), w.dtype());
  return mx::add(w, mx::matmul(b, mx::astype(mx::transpose(loraA), w.dtype())));
}

template <class Base>
nn::ModulePtr AdapterLinear<Base>::withWeight(const mx::array& w) const {
  // The folded weight is in floating point, so a quantized base is quantized again with its own
  // group size, bits and mode.
  if constexpr (isQuantized<Base>)
    return std::make_shared<nn::QuantizedLinear>(nn::Linear(w, this->bias), this->groupSize,
                                                 this->bits, this->mode);
  else
    return std::make_shared<nn::Linear>(w, this->bias);
}

template <class Base>
nn::ModulePtr AdapterLinear<Base>::loraFused() const {
  return withWeight(foldedWeight());
}

template <class Base>
nn::ModulePtr AdapterLinear<Base>::doraFused(const mx::array& magnitude) const {
  auto w = foldedWeight();
  // The column shape makes each factor scale a row, that is one output; a flat vector would line
  // up with the inputs instead.
  auto factor = mx::reshape(mx::divide(magnitude, rowNorms(w)), {-1, 1});
  return withWeight(mx::multiply(w, factor));
}

// The member templates are defined in this file, so other files can link only against the kinds
// instantiated here.
template class AdapterLinear<nn::Linear>;
template class AdapterLinear<nn::QuantizedLinear>;

}  // namespace corlith
