#include "runtime/nn/precision.h"

#include <mlx/mlx.h>

#include <string_view>
#include <typeinfo>
#include <unordered_set>

#include "runtime/nn/embedding.h"
#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/weight_pages.h"

namespace corlith::nn {

namespace {

bool endsWith(std::string_view name, std::string_view tail) {
  return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail &&
         (name.size() == tail.size() || name[name.size() - tail.size() - 1] == '.');
}

size_t castToFloat32(Module& root, size_t maxHalfPrecisionBytes) {
  // Our quantized kernels read half-precision scales and biases as they are stored. A quantized
  // embedding keeps them too, its looked-up rows widened to float32 (the hidden states start in
  // float32), so a tied output head reads them as stored; where the kernels do not read half
  // scales, they are cast.
  const bool keepQuantizationScales = quantizedKernelsReadHalfScales();
  std::unordered_set<std::string> embeddingScales;
  std::vector<bool*> keptFlags;
  for (const auto& [path, module] : root.namedModules())
    if (auto* embedding = dynamic_cast<QuantizedEmbedding*>(module.get())) {
      if (keepQuantizationScales && isHalfPrecision(embedding->scales.dtype())) {
        keptFlags.push_back(&embedding->halfWeightKept);
      } else {
        embeddingScales.insert(path + ".scales");
        embeddingScales.insert(path + ".biases");
      }
    }
  // Weights of plain Linear and Embedding layers stay as stored: their products and lookups
  // widen them as they read (half_weight_product.h), so a float16 model holds half the bytes and
  // a decode step reads half as many. Subclasses (adapters) keep the float32 cast.
  std::unordered_set<std::string> keptWeights;
  if (keepsHalfPrecisionWeights()) {
    auto consider = [&](const std::string& path, Module& m) {
      const std::string name = path.empty() ? "weight" : path + ".weight";
      if (typeid(m) == typeid(Linear)) {
        auto& linear = static_cast<Linear&>(m);
        if (!isHalfPrecision(linear.weight.dtype())) return;
        keptWeights.insert(name);
        keptFlags.push_back(&linear.halfWeightKept);
      } else if (typeid(m) == typeid(Embedding)) {
        auto& embedding = static_cast<Embedding&>(m);
        if (!isHalfPrecision(embedding.weight.dtype())) return;
        keptWeights.insert(name);
        keptFlags.push_back(&embedding.halfWeightKept);
      }
    };
    consider("", root);
    for (const auto& [path, module] : root.namedModules()) consider(path, *module);
  }
  auto toCast = [&](const std::string& name, const mx::array& a) {
    if (a.dtype() != mx::float16 && a.dtype() != mx::bfloat16) return false;
    if (keptWeights.count(name)) return false;
    if (embeddingScales.count(name)) return true;
    return !(keepQuantizationScales && (endsWith(name, "scales") || endsWith(name, "biases")));
  };
  size_t halfBytes = 0;
  NamedArrays params = root.parameters();
  for (const auto& [name, a] : params)
    if (toCast(name, a)) halfBytes += a.nbytes();
  // The limit bounds what the cast adds; kept weights add nothing. A model over it stays in half
  // precision throughout, its kept weights unmarked.
  if (halfBytes > maxHalfPrecisionBytes) return 0;
  for (bool* kept : keptFlags) *kept = true;
  if (halfBytes == 0) return 0;
  WeightMap cast;
  for (const auto& [name, a] : params)
    if (toCast(name, a)) cast.emplace(name, mx::astype(a, mx::float32));
  std::vector<mx::array> pending;
  for (auto& [name, a] : cast) pending.push_back(a);
  mx::eval(pending);
  root.update(cast, UpdateVerification::none());
  return halfBytes;
}

}  // namespace

size_t upcastHalfPrecisionParameters(Module& root, size_t maxHalfPrecisionBytes) {
  const size_t cast = castToFloat32(root, maxHalfPrecisionBytes);
  // The weights are final now: onto huge pages for the decode steps that stream them.
  placeParametersOnHugePages(root);
  return cast;
}

}  // namespace corlith::nn
