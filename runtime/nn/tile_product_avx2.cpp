// AVX2 inner loop of the tiled product; C headers only (see tile_product_isa.h).
#include <immintrin.h>

#include "runtime/nn/tile_product_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma")))

namespace corlith::nn::detail {

namespace {

// V vectors of 8 input rows per weight row (four for a full block, fewer for a block of few
// inputs): up to 12 accumulators for three weight rows, started from zero or from the tile (a
// later stretch of k: the sums go on in the same order).
template <int R, int V>
CORLITH_AVX2 inline void weights256(const float* x, std::size_t depth, const float* w,
                                    std::size_t ldw, float* tile, bool resume) {
  __m256 a[R][V];
#pragma GCC unroll 3
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j)
      a[r][j] = resume ? _mm256_loadu_ps(tile + r * tileInputs + 8 * j) : _mm256_setzero_ps();
  for (std::size_t k = 0; k < depth; ++k) {
    const float* xk = x + k * tileInputs;
    __m256 xv[V];
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) xv[j] = _mm256_load_ps(xk + 8 * j);
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
      const __m256 wv = _mm256_broadcast_ss(w + r * ldw + k);
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) a[r][j] = _mm256_fmadd_ps(wv, xv[j], a[r][j]);
    }
  }
  // Unrolled like the loops above: a rolled loop indexes the accumulators, which then live in
  // memory and are stored back on every step of k.
#pragma GCC unroll 3
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) _mm256_storeu_ps(tile + r * tileInputs + 8 * j, a[r][j]);
}

// Lines of k per stretch: 32 inputs 128 deep are 16 KiB, which stay in L1 while every weight
// row of the call passes over them. Over the whole depth at once each pass of three rows read
// the block's inputs from L2 again, two lines a step, near what L2 delivers.
constexpr std::size_t stretchDepth = 128;

template <int V>
CORLITH_AVX2 void weightRows256(const float* x, std::size_t depth, const float* w,
                                std::size_t ldw, std::size_t weights, float* tile) {
  for (std::size_t k0 = 0; k0 < depth; k0 += stretchDepth) {
    const std::size_t d = depth - k0 < stretchDepth ? depth - k0 : stretchDepth;
    const float* xs = x + k0 * tileInputs;
    const bool resume = k0 > 0;
    for (std::size_t r = 0; r < weights; r += 3) {
      const float* wr = w + r * ldw + k0;
      float* t = tile + r * tileInputs;
      switch (weights - r) {
        case 1: weights256<1, V>(xs, d, wr, ldw, t, resume); break;
        case 2: weights256<2, V>(xs, d, wr, ldw, t, resume); break;
        default: weights256<3, V>(xs, d, wr, ldw, t, resume); break;
      }
    }
  }
}

// The 8 × 8 floats at in (rows `ld` apart) transposed into out (rows `outStride` apart).
CORLITH_AVX2 inline void transpose8(const float* in, std::size_t ld, float* out,
                                    std::size_t outStride) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(in + i * ld);
  __m256 t[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m256 u[8];
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(out + i * outStride, _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
    _mm256_storeu_ps(out + (i + 4) * outStride, _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
  }
}

}  // namespace

CORLITH_AVX2 void packInputsAvx2(const float* x, std::size_t ldx, std::size_t rows,
                                 std::size_t depth, float* lines) {
  std::size_t k = 0;
  for (; k + 8 <= depth; k += 8) {
    std::size_t i = 0;
    for (; i + 8 <= rows; i += 8) transpose8(x + i * ldx + k, ldx, lines + k * tileInputs + i, tileInputs);
    for (; i < rows; ++i)
      for (std::size_t c = 0; c < 8; ++c) lines[(k + c) * tileInputs + i] = x[i * ldx + k + c];
    for (std::size_t c = 0; c < 8; ++c)
      for (std::size_t j = rows; j < tileInputs; ++j) lines[(k + c) * tileInputs + j] = 0.0f;
  }
  for (; k < depth; ++k) {
    for (std::size_t i = 0; i < rows; ++i) lines[k * tileInputs + i] = x[i * ldx + k];
    for (std::size_t j = rows; j < tileInputs; ++j) lines[k * tileInputs + j] = 0.0f;
  }
}

// Blocks of 8 weights by 8 inputs transposed; full blocks written straight to the output.
// (Rows of the tile past `weights` are inside it, since weights are taken 8 at a time within
// a block of blockWeights; what they hold is never written out.)
CORLITH_AVX2 void storeTileAvx2(const float* tile, std::size_t weights, std::size_t inputs,
                                float* out, std::size_t ldo, bool add) {
  for (std::size_t j0 = 0; j0 < weights; j0 += 8) {
    const std::size_t columns = weights - j0 < 8 ? weights - j0 : 8;
    for (std::size_t i0 = 0; i0 < inputs; i0 += 8) {
      const std::size_t rows = inputs - i0 < 8 ? inputs - i0 : 8;
      float* o = out + i0 * ldo + j0;
      if (!add && columns == 8 && rows == 8) {
        transpose8(tile + j0 * tileInputs + i0, tileInputs, o, ldo);
        continue;
      }
      alignas(32) float block[64];
      transpose8(tile + j0 * tileInputs + i0, tileInputs, block, 8);
      for (std::size_t r = 0; r < rows; ++r) {
        float* row = o + r * ldo;
        if (add && columns == 8) {
          _mm256_storeu_ps(row, _mm256_add_ps(_mm256_loadu_ps(row), _mm256_load_ps(block + 8 * r)));
          continue;
        }
        for (std::size_t c = 0; c < columns; ++c)
          row[c] = add ? row[c] + block[8 * r + c] : block[8 * r + c];
      }
    }
  }
}

CORLITH_AVX2 void tileKernelAvx2(const float* x, std::size_t depth, const float* w,
                                 std::size_t ldw, std::size_t weights, std::size_t inputs,
                                 float* tile) {
  switch ((inputs + 7) / 8) {
    case 1: return weightRows256<1>(x, depth, w, ldw, weights, tile);
    case 2: return weightRows256<2>(x, depth, w, ldw, weights, tile);
    case 3: return weightRows256<3>(x, depth, w, ldw, weights, tile);
    default: return weightRows256<4>(x, depth, w, ldw, weights, tile);
  }
}

}  // namespace corlith::nn::detail
