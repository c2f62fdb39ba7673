// AVX2 inner loop of the tiled product; C headers only (see tile_product_isa.h).
#include <immintrin.h>

#include "runtime/nn/tile_product_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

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

// Eight vectors of 8 partial sums (each the sum of a 16-lane partial's halves) to one vector of
// their sums, each folded in halves (lanes l and l + 4, then + 2, + 1), as the AVX-512 loop
// folds: v[i + 2j] ends in lane 4i + j.
CORLITH_AVX2 inline __m256 foldEight(const __m256 v[8]) {
  __m256 c[4], d[2];
#pragma GCC unroll 4
  for (int p = 0; p < 4; ++p)
    c[p] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x20),
                         _mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x31));
#pragma GCC unroll 2
  for (int p = 0; p < 2; ++p)
    d[p] = _mm256_add_ps(_mm256_shuffle_ps(c[2 * p], c[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm256_shuffle_ps(c[2 * p], c[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm256_add_ps(_mm256_shuffle_ps(d[0], d[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm256_shuffle_ps(d[0], d[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// One step of 16 values of k for fewInputsBlock256 (the last lanes masked off where `Masked`),
// the low 8 and then the high 8: 2·I·J accumulators, I inputs and one weight vector at a time.
template <int I, int J, bool Masked>
CORLITH_AVX2 __attribute__((always_inline)) inline void fewInputsStep256(
    const float* x, std::size_t ldx, const float* w, std::size_t ldw, const __m256i (&lanes)[2],
    __m256 (&a)[2][6]) {
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    __m256 xv[I];
#pragma GCC unroll 3
    for (int i = 0; i < I; ++i) {
      const float* p = x + i * ldx + 8 * h;
      xv[i] = Masked ? _mm256_maskload_ps(p, lanes[h]) : _mm256_loadu_ps(p);
      // In registers: folded into each multiply-add as a memory operand, every use is a load.
      asm("" : "+x"(xv[i]));
    }
#pragma GCC unroll 2
    for (int j = 0; j < J; ++j) {
      const float* p = w + j * ldw + 8 * h;
      __m256 wv = Masked ? _mm256_maskload_ps(p, lanes[h]) : _mm256_loadu_ps(p);
      asm("" : "+x"(wv));
#pragma GCC unroll 3
      for (int i = 0; i < I; ++i) a[h][i + 3 * j] = _mm256_fmadd_ps(xv[i], wv, a[h][i + 3 * j]);
    }
  }
}

// I ≤ 3 input rows against J ≤ 2 weight rows, every sum in the AVX-512 loop's 16 lanes: a low
// and a high accumulator of 8 each.
template <int I, int J>
CORLITH_AVX2 inline void fewInputsBlock256(const float* x, std::size_t ldx, const float* w,
                                           std::size_t ldw, std::size_t depth, float* out,
                                           std::size_t ldo, bool add) {
  __m256 a[2][6];
#pragma GCC unroll 6
  for (int v = 0; v < 6; ++v) a[0][v] = a[1][v] = _mm256_setzero_ps();
  const __m256i all[2] = {_mm256_set1_epi32(-1), _mm256_set1_epi32(-1)};
  std::size_t k = 0;
  for (; k + 16 <= depth; k += 16) fewInputsStep256<I, J, false>(x + k, ldx, w + k, ldw, all, a);
  if (k < depth) {
    // The last lanes read as zeros, which leave their partial sums as they are.
    const int left = static_cast<int>(depth - k);
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i lanes[2] = {_mm256_cmpgt_epi32(_mm256_set1_epi32(left), index),
                              _mm256_cmpgt_epi32(_mm256_set1_epi32(left - 8), index)};
    fewInputsStep256<I, J, true>(x + k, ldx, w + k, ldw, lanes, a);
  }
  // Each sum's halves added (its fold of 16 to 8), in the vector foldEight sends to lane
  // 4(i mod 2) + 2(i / 2) + j, so input i's sums sit side by side; the rest zero.
  __m256 halves[8];
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) halves[v] = _mm256_setzero_ps();
#pragma GCC unroll 3
  for (int i = 0; i < I; ++i)
#pragma GCC unroll 2
    for (int j = 0; j < J; ++j)
      halves[(i & 1) + 2 * j + 4 * (i >> 1)] = _mm256_add_ps(a[0][i + 3 * j], a[1][i + 3 * j]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, foldEight(halves));
#pragma GCC unroll 3
  for (int i = 0; i < I; ++i)
#pragma GCC unroll 2
    for (int j = 0; j < J; ++j) {
      float* o = out + i * ldo + j;
      const float sum = lanes[4 * (i & 1) + j + 2 * (i >> 1)];
      *o = add ? *o + sum : sum;
    }
}

// 8 weights from element `at` of w as float32 lanes.
template <PlainElement E>
CORLITH_AVX2 __attribute__((always_inline)) inline __m256 plainLanes(const void* w, std::size_t at) {
  if constexpr (E == PlainElement::float32) {
    return _mm256_loadu_ps(static_cast<const float*>(w) + at);
  } else {
    const __m128i h =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const unsigned short*>(w) + at));
    if constexpr (E == PlainElement::float16) return _mm256_cvtph_ps(h);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

// Plain rows are read this far ahead (from 1,024 to 8,192 bytes made no difference through the
// noise; without it a 9 × 3,072 × 576 product of half weights from memory took 30 % longer).
constexpr std::size_t plainPrefetchDistance = 4096;

template <PlainElement E>
CORLITH_AVX2 inline const char* plainBytes(const void* w, std::size_t at) {
  return static_cast<const char*>(w) + at * (E == PlainElement::float32 ? 4 : 2);
}

// The first n < 8 of them, the rest zero: nothing past the row is read.
template <PlainElement E>
CORLITH_AVX2 inline __m256 plainLanesPartial(const void* w, std::size_t at, int n, __m256i lanes) {
  if constexpr (E == PlainElement::float32) {
    return _mm256_maskload_ps(static_cast<const float*>(w) + at, lanes);
  } else {
    alignas(16) unsigned short h[8] = {};
    const unsigned short* from = static_cast<const unsigned short*>(w) + at;
    for (int l = 0; l < n; ++l) h[l] = from[l];
    return plainLanes<E>(h, 0);
  }
}

// I ≤ 6 input rows against J ≤ 2 weight rows read in place. The low 8 lanes of every 16-lane
// sum run over the whole depth first, then the high 8: each accumulator takes the multiply-adds
// of fewInputsBlock256's in the same order, and one register a sum leaves room for six inputs
// to share each widened weight vector.
template <PlainElement E, int I, int J>
CORLITH_AVX2 void plainBlock(const float* x, std::size_t ldx, const void* w, std::size_t first,
                             std::size_t ldw, std::size_t depth, float* out, std::size_t ldo,
                             bool add) {
  constexpr int pairs = I * J;
  alignas(32) float low[pairs][8];
  __m256 both[pairs];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    __m256 a[pairs];
#pragma GCC unroll 12
    for (int q = 0; q < pairs; ++q) a[q] = _mm256_setzero_ps();
    std::size_t k = 8 * h;
    for (; k + 8 <= depth; k += 16) {
      __m256 wv[J];
#pragma GCC unroll 2
      for (int j = 0; j < J; ++j) {
        wv[j] = plainLanes<E>(w, first + j * ldw + k);
        // The rows come from memory once, in the first pass; the hardware prefetcher stops at
        // each page's end.
        if (h == 0)
          _mm_prefetch(plainBytes<E>(w, first + j * ldw + k) + plainPrefetchDistance, _MM_HINT_T0);
      }
#pragma GCC unroll 6
      for (int i = 0; i < I; ++i) {
        __m256 xv = _mm256_loadu_ps(x + i * ldx + k);
        asm("" : "+x"(xv));  // one load, not one folded into each multiply-add
#pragma GCC unroll 2
        for (int j = 0; j < J; ++j) a[i * J + j] = _mm256_fmadd_ps(xv, wv[j], a[i * J + j]);
      }
    }
    if (k < depth) {
      // The last lanes read as zeros, which leave their partial sums as they are.
      const int left = static_cast<int>(depth - k);
      const __m256i lanes =
          _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      __m256 wv[J];
#pragma GCC unroll 2
      for (int j = 0; j < J; ++j) wv[j] = plainLanesPartial<E>(w, first + j * ldw + k, left, lanes);
#pragma GCC unroll 6
      for (int i = 0; i < I; ++i) {
        const __m256 xv = _mm256_maskload_ps(x + i * ldx + k, lanes);
#pragma GCC unroll 2
        for (int j = 0; j < J; ++j) a[i * J + j] = _mm256_fmadd_ps(xv, wv[j], a[i * J + j]);
      }
    }
#pragma GCC unroll 12
    for (int q = 0; q < pairs; ++q) {
      if (h == 0) _mm256_store_ps(low[q], a[q]);
      else both[q] = _mm256_add_ps(_mm256_load_ps(low[q]), a[q]);
    }
  }
  // Eight sums a fold: foldEight sends v[q] to lane 4(q mod 2) + q / 2.
#pragma GCC unroll 2
  for (int g = 0; g < pairs; g += 8) {
    __m256 v[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) v[q] = g + q < pairs ? both[g + q] : _mm256_setzero_ps();
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, foldEight(v));
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      if (g + q >= pairs) break;
      float* o = out + ((g + q) / J) * ldo + (g + q) % J;
      const float sum = lanes[4 * (q & 1) + q / 2];
      *o = add ? *o + sum : sum;
    }
  }
}

template <PlainElement E>
CORLITH_AVX2 void plainRows(const float* x, std::size_t ldx, std::size_t inputs, const void* w,
                            std::size_t first, std::size_t ldw, std::size_t weights,
                            std::size_t depth, float* out, std::size_t ldo, bool add) {
  constexpr std::size_t mostInputs = 6;
  for (std::size_t j = 0; j < weights; j += 2) {
    const bool pair = weights - j >= 2;
    const std::size_t wj = first + j * ldw;
    // Blocks of inputs as even as they go, each at most six.
    std::size_t blocks = (inputs + mostInputs - 1) / mostInputs;
    for (std::size_t m = 0; m < inputs; --blocks) {
      const std::size_t rows = (inputs - m + blocks - 1) / blocks;
      const float* xm = x + m * ldx;
      float* o = out + m * ldo + j;
      switch (rows * 2 + (pair ? 1 : 0)) {
        case 2: plainBlock<E, 1, 1>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 3: plainBlock<E, 1, 2>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 4: plainBlock<E, 2, 1>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 5: plainBlock<E, 2, 2>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 6: plainBlock<E, 3, 1>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 7: plainBlock<E, 3, 2>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 8: plainBlock<E, 4, 1>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 9: plainBlock<E, 4, 2>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 10: plainBlock<E, 5, 1>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 11: plainBlock<E, 5, 2>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        case 12: plainBlock<E, 6, 1>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
        default: plainBlock<E, 6, 2>(xm, ldx, w, wj, ldw, depth, o, ldo, add); break;
      }
      m += rows;
    }
  }
}

}  // namespace

CORLITH_AVX2 void fewInputsKernelAvx2(const float* x, std::size_t ldx, std::size_t inputs,
                                      const float* w, std::size_t ldw, std::size_t weights,
                                      std::size_t depth, float* out, std::size_t ldo, bool add) {
  for (std::size_t j = 0; j < weights; j += 2) {
    const bool pair = weights - j >= 2;
    const float* wj = w + j * ldw;
    // Blocks of inputs as even as they go, each at most three.
    std::size_t blocks = (inputs + 2) / 3;
    for (std::size_t m = 0; m < inputs; --blocks) {
      const std::size_t rows = (inputs - m + blocks - 1) / blocks;
      const float* xm = x + m * ldx;
      float* o = out + m * ldo + j;
      switch (rows * 2 + (pair ? 1 : 0)) {
        case 2: fewInputsBlock256<1, 1>(xm, ldx, wj, ldw, depth, o, ldo, add); break;
        case 3: fewInputsBlock256<1, 2>(xm, ldx, wj, ldw, depth, o, ldo, add); break;
        case 4: fewInputsBlock256<2, 1>(xm, ldx, wj, ldw, depth, o, ldo, add); break;
        case 5: fewInputsBlock256<2, 2>(xm, ldx, wj, ldw, depth, o, ldo, add); break;
        case 6: fewInputsBlock256<3, 1>(xm, ldx, wj, ldw, depth, o, ldo, add); break;
        default: fewInputsBlock256<3, 2>(xm, ldx, wj, ldw, depth, o, ldo, add); break;
      }
      m += rows;
    }
  }
}

CORLITH_AVX2 void fewInputsInPlaceAvx2(const float* x, std::size_t ldx, std::size_t inputs,
                                      const void* w, PlainElement element, std::size_t first,
                                      std::size_t ldw, std::size_t weights, std::size_t depth,
                                      float* out, std::size_t ldo, bool add) {
  switch (element) {
    case PlainElement::float32:
      return plainRows<PlainElement::float32>(x, ldx, inputs, w, first, ldw, weights, depth, out, ldo, add);
    case PlainElement::float16:
      return plainRows<PlainElement::float16>(x, ldx, inputs, w, first, ldw, weights, depth, out, ldo, add);
    case PlainElement::bfloat16:
      return plainRows<PlainElement::bfloat16>(x, ldx, inputs, w, first, ldw, weights, depth, out, ldo, add);
  }
}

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
                                 float* tile, const float* /*prefetch*/) {
  switch ((inputs + 7) / 8) {
    case 1: return weightRows256<1>(x, depth, w, ldw, weights, tile);
    case 2: return weightRows256<2>(x, depth, w, ldw, weights, tile);
    case 3: return weightRows256<3>(x, depth, w, ldw, weights, tile);
    default: return weightRows256<4>(x, depth, w, ldw, weights, tile);
  }
}

}  // namespace corlith::nn::detail
