// An mx::contiguous node costs a graph node even for an array that already is row-contiguous, so
// our kernels take their inputs as they come and call these inside their CPU work (where the
// inputs' data is ready) for the rare one that is a strided view.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <vector>

namespace corlith::nn {

// `a` itself when row-contiguous, else a new row-contiguous array holding its elements. Any
// dtype; safe on the stream's worker thread (the copy is plain memory, no graph).
mlx::core::array rowContiguous(const mlx::core::array& a);

// `a`'s elements in row-major order into `out` (a.nbytes() bytes).
void copyRowMajor(const mlx::core::array& a, void* out);

// The row-contiguous data of `a`: its own, or a copy kept in `storage`.
const void* rowContiguousData(const mlx::core::array& a, std::vector<std::uint8_t>& storage);

}  // namespace corlith::nn
