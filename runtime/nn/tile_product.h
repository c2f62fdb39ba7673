// Many-row products out[M, N] = x[M, K] · Wᵀ on our thread pool, for weights that are not plain
// float32 rows in memory (quantized rows, say) or that OpenBLAS's threads would share poorly.
// The inputs are packed once (32 rows side by side); each pool task then makes float32 copies
// of a block of weight rows, a slice of K at a time (`WeightRowsFunction`), and multiplies them
// with every input row while they are in its cache. Every core works on its own weight rows, so
// a prefill keeps all of them busy, and the weights are unpacked once. Results agree with a
// float32 product of the unpacked weights up to summation order.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/nn/cpu_features.h"
#include "runtime/nn/plain_element.h"

namespace corlith::nn {

// Writes rows [firstRow, firstRow + rows) of W, columns [firstColumn, firstColumn + columns),
// as float32 rows into `out`, `ldOut` floats apart (ldOut >= columns). Called from several pool
// threads at once with disjoint rows; `firstColumn` and `columns` are multiples of
// `columnAlignment`.
using WeightRowsFunction = void (*)(const void* context, std::size_t firstRow, std::size_t rows,
                                    std::size_t firstColumn, std::size_t columns, float* out,
                                    std::size_t ldOut);

struct TiledProduct {
  const float* x = nullptr;  // [M, K], rows `ldx` floats apart
  std::size_t ldx = 0;
  float* out = nullptr;  // [M, N], rows `ldo` floats apart
  std::size_t ldo = 0;
  std::size_t M = 0, N = 0, K = 0;
  WeightRowsFunction weightRows = nullptr;
  const void* context = nullptr;
  std::size_t columnAlignment = 1;  // e.g. the quantization group size
  // Where the weights are plain rows [N, K] in memory, `K` elements apart: the route for a few
  // input rows reads them there (on AVX2) instead of copying them through weightRows first.
  const void* plainRows = nullptr;
  PlainElement plainElement = PlainElement::float32;
};

// Runs on the calling thread, spreading blocks of weight rows over the pool; on kernelPath()
// unless a path is named.
void runTiledProduct(const TiledProduct& product);
void runTiledProduct(const TiledProduct& product, KernelPath path);

// Several products of one input (x, ldx, M and K the same in each; their own weights, N and
// outputs), the inputs packed once and every product's blocks of weight rows in one pool job:
// a prompt's q, k and v projections, say, whose narrow products alone leave threads idle in
// their last round. Each output is bitwise what runTiledProduct gives for its product alone.
void runTiledProducts(const TiledProduct* products, std::size_t count);
void runTiledProducts(const TiledProduct* products, std::size_t count, KernelPath path);

// Products each of its own input (x, ldx and M their own; K and the column alignment the
// same in each), in one pool job for the few-row ones and one for the rest: the experts of a
// mixture-of-experts layer over a prompt, whose small products alone each leave threads idle
// in their last round. Each output is bitwise what runTiledProduct gives for its product alone.
void runSeparateTiledProducts(const TiledProduct* products, std::size_t count);
void runSeparateTiledProducts(const TiledProduct* products, std::size_t count, KernelPath path);

// Float32 weight rows [N, K] (row-major, `K` floats apart) as a product's source.
struct FloatWeightRows {
  const float* w;
  std::size_t K;
};
void copyFloatWeightRows(const void* context, std::size_t firstRow, std::size_t rows,
                         std::size_t firstColumn, std::size_t columns, float* out,
                         std::size_t ldOut);

// Whether the kernel path (kernelPath()) is a vector one (AVX2 or AVX-512); on the scalar
// path, as on a machine without them, callers keep their own route.
bool tiledProductAvailable();

// Whether float32 weights take the tiled product for many rows: from two threads on (on one,
// OpenBLAS's kernel on the weights in place is as fast) unless CORLITH_FLOAT_PREFILL=sgemm asks
// for sgemm.
bool tiledProductForFloatRows();
// The same for half weights, widened as read: on every thread count (on one, widening a block
// into the cache that multiplies it beat widening slabs for sgemm by 4-11 %).
bool tiledProductForHalfRows();

}  // namespace corlith::nn
