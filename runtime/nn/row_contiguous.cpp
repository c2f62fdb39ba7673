#include "runtime/nn/row_contiguous.h"

#include <cstring>

namespace corlith::nn {

const void* rowContiguousData(const mlx::core::array& a, std::vector<std::uint8_t>& storage) {
  if (a.flags().row_contiguous) return a.data<void>();
  const std::size_t item = a.itemsize();
  storage.resize(a.size() * item);
  const auto* in = a.data<std::uint8_t>();
  const int dims = static_cast<int>(a.ndim());
  if (dims == 0) {
    std::memcpy(storage.data(), in, item);
    return storage.data();
  }
  // Runs of the last dimension at a time, the outer coordinates counted like an odometer.
  const std::int64_t last = a.shape(dims - 1), lastStride = a.strides()[dims - 1];
  std::vector<int> coord(dims, 0);
  std::uint8_t* out = storage.data();
  for (std::size_t done = 0; done < a.size(); done += last) {
    std::int64_t offset = 0;
    for (int d = 0; d + 1 < dims; ++d) offset += coord[d] * a.strides()[d];
    for (std::int64_t j = 0; j < last; ++j, out += item)
      std::memcpy(out, in + (offset + j * lastStride) * static_cast<std::int64_t>(item), item);
    for (int d = dims - 2; d >= 0; --d) {
      if (++coord[d] < a.shape(d)) break;
      coord[d] = 0;
    }
  }
  return storage.data();
}

}  // namespace corlith::nn
