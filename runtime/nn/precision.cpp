#include "runtime/nn/precision.h"

#include <mlx/mlx.h>

namespace corlith::nn {

size_t upcastHalfPrecisionParameters(Module& root, size_t maxHalfPrecisionBytes) {
  size_t halfBytes = 0;
  NamedArrays params = root.parameters();
  for (const auto& [name, a] : params)
    if (a.dtype() == mx::float16 || a.dtype() == mx::bfloat16) halfBytes += a.nbytes();
  if (halfBytes == 0 || halfBytes > maxHalfPrecisionBytes) return 0;
  WeightMap cast;
  for (const auto& [name, a] : params)
    if (a.dtype() == mx::float16 || a.dtype() == mx::bfloat16)
      cast.emplace(name, mx::astype(a, mx::float32));
  std::vector<mx::array> pending;
  for (auto& [name, a] : cast) pending.push_back(a);
  mx::eval(pending);
  root.update(cast, UpdateVerification::none());
  return halfBytes;
}

}  // namespace corlith::nn
