#include "runtime/nn/precision.h"

#include <string_view>

#include <mlx/mlx.h>

#include "runtime/nn/quantized_matmul.h"

namespace corlith::nn {

namespace {

bool endsWith(std::string_view name, std::string_view tail) {
  return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail &&
         (name.size() == tail.size() || name[name.size() - tail.size() - 1] == '.');
}

}  // namespace

size_t upcastHalfPrecisionParameters(Module& root, size_t maxHalfPrecisionBytes) {
  // Our quantized kernels read half-precision scales and biases as they are stored.
  const bool keepQuantizationScales = quantizedKernelsReadHalfScales();
  auto toCast = [&](const std::string& name, const mx::array& a) {
    if (a.dtype() != mx::float16 && a.dtype() != mx::bfloat16) return false;
    return !(keepQuantizationScales && (endsWith(name, "scales") || endsWith(name, "biases")));
  };
  size_t halfBytes = 0;
  NamedArrays params = root.parameters();
  for (const auto& [name, a] : params)
    if (toCast(name, a)) halfBytes += a.nbytes();
  if (halfBytes == 0 || halfBytes > maxHalfPrecisionBytes) return 0;
  WeightMap cast;
  for (const auto& [name, a] : params)
    if (toCast(name, a)) cast.emplace(name, mx::astype(a, mx::float32));
  std::vector<mx::array> pending;
  for (auto& [name, a] : cast) pending.push_back(a);
  mx::eval(pending);
  root.update(cast, UpdateVerification::none());
  return halfBytes;
}

}  // namespace corlith::nn
