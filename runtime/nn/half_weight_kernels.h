// Products with float16/bfloat16 weights kept as stored, on raw memory (no MLX here; the MLX
// primitive in half_weight_product.cpp calls them). Widening a half value to float32 is exact,
// so every result is what the float32 product with the widened weight computes, up to the
// order of its sums.
//
// Up to 8 input rows (decode, a speculative verification): each weight row is streamed once for
// all rows and widened in registers, rows of w shared out over the thread pool; each row's
// result is bitwise its one-row result, and on every path bitwise what matrixRowsProduct
// (quantized_kernels.h) gives for the widened weight, so a model that keeps its weights half
// decodes exactly as its float32 copy. More rows: the pool's tiled product widens blocks of w
// in the cache of the thread that multiplies them (with CORLITH_FLOAT_PREFILL=sgemm, slabs of up
// to 8 MiB of w are widened on the pool and multiplied by sgemm).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/nn/plain_element.h"
#include "runtime/nn/quantized_kernels.h"

namespace corlith::nn {

enum class HalfType { float16, bfloat16 };

// out[i] = float32 value of the half bit pattern in[i].
void widenHalf(const std::uint16_t* in, HalfType type, float* out, std::size_t n, KernelPath path);

// Half weight rows [N, K] (row-major) as a tiled product's source (tile_product.h), widened
// on `path` as they are read.
struct HalfWeightRows {
  const std::uint16_t* w;
  HalfType type;
  std::size_t K;
  KernelPath path;
};
// The element a product reads these rows in place as.
PlainElement plainElementOf(HalfType type);
void widenHalfWeightRows(const void* context, std::size_t firstRow, std::size_t rows,
                         std::size_t firstColumn, std::size_t columns, float* out,
                         std::size_t ldOut);

// out[m, n] = Σ_k x[m, k]·w[n, k] for a row-contiguous half matrix w [N, K] and M row-contiguous
// float32 rows x [M, K]. Runs on the calling thread, spreading the work over the thread pool.
void halfWeightRowsProduct(const std::uint16_t* w, HalfType type, std::size_t N, std::size_t K,
                           const float* x, std::size_t M, float* out, KernelPath path);

class RowArgmaxSink;

// halfWeightRowsProduct's values of 1 to 8 input rows (N, K >= 1) handed to `picks`
// (row_argmax.h) instead of written out.
void halfWeightRowsPicks(const std::uint16_t* w, HalfType type, std::size_t N, std::size_t K,
                         const float* x, std::size_t M, RowArgmaxSink& picks, KernelPath path);

// Rows up to which each weight row is streamed once for all rows of x.
constexpr std::size_t halfStreamedRowsLimit = 8;

}  // namespace corlith::nn
