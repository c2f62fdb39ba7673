#include "runtime/nn/embedding.h"

#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/quantization_mode.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/quantized_rows.h"
#include "runtime/nn/vector_matrix_product.h"

namespace corlith::nn {

Embedding::Embedding(int count, int dims) : weight(mx::random::normal({count, dims})) {
  registerParameter("weight", weight);
}

Embedding::Embedding(mx::array w) : weight(std::move(w)) { registerParameter("weight", weight); }

Embedding::Embedding(NoRegistration, mx::array w) : weight(std::move(w)) {}

mx::array Embedding::operator()(const mx::array& ids) const {
  auto rows = mx::take(weight, ids, 0);
  // A table kept half: only the looked-up rows are widened.
  if (halfWeightKept && isHalfPrecision(weight.dtype())) return mx::astype(rows, mx::float32);
  return rows;
}

mx::array Embedding::asLinear(const mx::array& x) const {
  return matmulTransposedWeight(x, weight);
}

ModulePtr Embedding::toQuantized(int groupSize, int bits, const std::string& mode) const {
  // Quantized from float32, as when loading cast the table.
  if (halfWeightKept && isHalfPrecision(weight.dtype()))
    return std::make_shared<QuantizedEmbedding>(Embedding(mx::astype(weight, mx::float32)),
                                                groupSize, bits, mode);
  return std::make_shared<QuantizedEmbedding>(*this, groupSize, bits, mode);
}

QuantizedEmbedding::QuantizedEmbedding(const Embedding& source, int gs, int b, const std::string& m)
    : Embedding(NoRegistration{}, source.weight),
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

QuantizedEmbedding::QuantizedEmbedding(mx::array w, mx::array s, std::optional<mx::array> qb,
                                       int gs, int b, const std::string& m)
    : Embedding(NoRegistration{}, std::move(w)),
      scales(std::move(s)),
      biases(std::move(qb)),
      groupSize(gs),
      bits(b),
      mode(m) {
  registerAll();
}

void QuantizedEmbedding::registerAll() {
  registerParameter("weight", weight);
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

mx::array QuantizedEmbedding::operator()(const mx::array& ids) const {
  // Half scales kept by loading: the looked-up rows are widened, as a float32 cast of the
  // scales would have given them.
  const bool widen = halfWeightKept && isHalfPrecision(scales.dtype());
  if (dequantizedRowsSupports(weight, scales, biases, groupSize, bits, mode))
    return dequantizedRows(ids, weight, scales, biases, groupSize, bits, widen);
  // Gather the packed rows first so only the looked-up rows are dequantized.
  auto flat = mx::flatten(ids);
  auto w = mx::take(weight, flat, 0);
  auto s = mx::take(scales, flat, 0);
  std::optional<mx::array> b;
  if (biases) b = mx::take(*biases, flat, 0);
  if (widen) {
    s = mx::astype(s, mx::float32);
    if (b) b = mx::astype(*b, mx::float32);
  }
  // Microscaled tables (mxfp4, nvfp4, mxfp8: integer scales) dequantize to bfloat16 by default;
  // the model computes in float32, and a family that scales the rows (Gemma) must not round
  // them in bfloat16 first.
  std::optional<mx::Dtype> rowType;
  if (!mx::issubdtype(s.dtype(), mx::floating)) rowType = mx::float32;
  auto rows = mx::dequantize(w, s, b, groupSize, bits, mode, std::nullopt, rowType);
  auto shape = ids.shape();
  shape.push_back(rows.shape(-1));
  return mx::reshape(rows, shape);
}

mx::array QuantizedEmbedding::asLinear(const mx::array& x) const {
  return quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);
}

}  // namespace corlith::nn
