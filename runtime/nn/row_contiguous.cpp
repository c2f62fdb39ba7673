/*
 * Turns a strided array, such as a transposed view, into one dense block in row-major order,
 * copying only when the layout flag says it is not one already. The two wrappers differ in who
 * owns the copy: a caller's byte vector or a new MLX array. Both leave the filling to
 * copyRowMajor.
 */
#include "runtime/nn/row_contiguous.h"

#include <mlx/allocator.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

template <class T>
void stridedCopy(const mx::array& a, T* out) {
  const int nd = static_cast<int>(a.ndim());
  const T* in = a.data<T>();
  if (nd == 0) {
    out[0] = in[0];
    return;
  }
  const int width = a.shape(nd - 1);
  const std::int64_t step = a.strides()[nd - 1];
  // A zero-width last axis gives zero rows, which also avoids dividing by zero.
  const std::size_t rows = width ? a.size() / width : 0;
  std::vector<int> coord(nd - 1, 0);
  std::int64_t offset = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const T* row = in + offset;
    for (int d = 0; d < width; ++d) out[d] = row[d * step];
    out += width;
    // The next row: a counter over the outer axes, carrying their strides.
    for (int d = nd - 2; d >= 0; --d) {
      offset += a.strides()[d];
      if (++coord[d] < a.shape(d)) break;
      // This axis wrapped, so its whole advance is undone before the next outer axis moves. Shape
      // (2, 3) with strides (1, 2) reads offsets 0, 2, 4, then 1, 3, 5.
      offset -= static_cast<std::int64_t>(coord[d]) * a.strides()[d];
      coord[d] = 0;
    }
  }
}

}  // namespace

void copyRowMajor(const mx::array& a, void* out) {
  if (a.flags().row_contiguous) {
    std::memcpy(out, a.data<void>(), a.nbytes());
    return;
  }
  // Only the width matters: elements move as unsigned integers, so their bits arrive unconverted.
  switch (a.itemsize()) {
    case 1:
      stridedCopy(a, static_cast<std::uint8_t*>(out));
      break;
    case 2:
      stridedCopy(a, static_cast<std::uint16_t*>(out));
      break;
    case 4:
      stridedCopy(a, static_cast<std::uint32_t*>(out));
      break;
    default:
      stridedCopy(a, static_cast<std::uint64_t*>(out));
      break;
  }
}

const void* rowContiguousData(const mx::array& a, std::vector<std::uint8_t>& storage) {
  // The pointer is borrowed, so it lasts only as long as the buffer of the array or of storage.
  if (a.flags().row_contiguous) return a.data<void>();
  storage.resize(a.size() * a.itemsize());
  copyRowMajor(a, storage.data());
  return storage.data();
}

mx::array rowContiguous(const mx::array& a) {
  if (a.flags().row_contiguous) return a;
  mx::array out(a.shape(), a.dtype(), nullptr, {});
  out.set_data(mx::allocator::malloc(out.nbytes()));
  copyRowMajor(a, out.data<void>());
  // Plain memory, already computed: an evaluated array for whoever reads it.
  out.set_status(mx::array::Status::available);
  return out;
}

}  // namespace corlith::nn
