// AVX2 inner loop of the tiled product; C headers only (see tile_product_isa.h).
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/tile_product_isa.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// V vectors of 8 input rows per weight row (four for a full block, fewer for a block of few
// inputs), R weight rows: up to 12 accumulators, started from zero or from the tile (a later
// stretch of k: the sums go on in the same order).
template <int R, int V>
CORLITH_AVX2 inline void weights256(const float* x, std::size_t depth, const float* w,
                                    std::size_t ldw, float* tile, bool resume) {
  __m256 a[R][V];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j)
      a[r][j] = resume ? _mm256_loadu_ps(tile + r * tileInputs + 8 * j) : _mm256_setzero_ps();
  for (std::size_t k = 0; k < depth; ++k) {
    const float* xk = x + k * tileInputs;
    __m256 xv[V];
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) xv[j] = _mm256_load_ps(xk + 8 * j);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m256 wv = _mm256_broadcast_ss(w + r * ldw + k);
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) a[r][j] = _mm256_fmadd_ps(wv, xv[j], a[r][j]);
    }
  }
  // Unrolled like the loops above: a rolled loop indexes the accumulators, which then live in
  // memory and are stored back on every step of k.
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) _mm256_storeu_ps(tile + r * tileInputs + 8 * j, a[r][j]);
}

// Lines of k per stretch: 32 inputs 128 deep are 16 KiB, which stay in L1 while every weight
// row of the call passes over them. Over the whole depth at once each pass of three rows read
// the block's inputs from L2 again, two lines a step, near what L2 delivers.
constexpr std::size_t stretchDepth = 128;

// Weight rows a pass for V vectors of inputs: 12 accumulators (3, 4, 6 and 12 rows for 4, 3, 2
// and 1 vectors), all but a full block's three ahead of their own chains: with three rows, a
// block of 8 inputs held three accumulators, each waiting on its last multiply-add.
template <int V>
constexpr int passRows = 12 / V;

template <int V>
CORLITH_AVX2 void weightRows256(const float* x, std::size_t depth, const float* w, std::size_t ldw,
                                std::size_t weights, float* tile) {
  constexpr int R = passRows<V>;
  for (std::size_t k0 = 0; k0 < depth; k0 += stretchDepth) {
    const std::size_t d = depth - k0 < stretchDepth ? depth - k0 : stretchDepth;
    const float* xs = x + k0 * tileInputs;
    const bool resume = k0 > 0;
    for (std::size_t r = 0; r < weights; r += R) {
      const float* wr = w + r * ldw + k0;
      float* t = tile + r * tileInputs;
      const std::size_t left = weights - r;
      if (left >= static_cast<std::size_t>(R)) {
        weights256<R, V>(xs, d, wr, ldw, t, resume);
        continue;
      }
      // The last rows of a block: in passes of at most three, then one or two.
      for (std::size_t q = 0; q < left; q += 3) {
        switch (left - q) {
          case 1:
            weights256<1, V>(xs, d, wr + q * ldw, ldw, t + q * tileInputs, resume);
            break;
          case 2:
            weights256<2, V>(xs, d, wr + q * ldw, ldw, t + q * tileInputs, resume);
            break;
          default:
            weights256<3, V>(xs, d, wr + q * ldw, ldw, t + q * tileInputs, resume);
            break;
        }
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
    return widened8<E>(h, 0);
  }
}

// One step of 16 values of k for fewInputsBlock256 (only the first `left` where `Masked`, the
// rest read as zeros), the low 8 and then the high 8: 2·I·J accumulators, I inputs and one
// weight vector at a time. The weights are w's elements from `at`, rows `ldw` apart; with
// `Prefetch`, the lines 4 KiB on are asked for as each is read.
template <PlainElement E, int I, int J, bool Masked, bool Prefetch>
CORLITH_AVX2 __attribute__((always_inline)) inline void fewInputsStep256(
    const float* x, std::size_t ldx, const void* w, std::size_t at, std::size_t ldw, int left,
    __m256 (&a)[2][6]) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const int inHalf = left - 8 * h < 0 ? 0 : left - 8 * h > 8 ? 8 : left - 8 * h;
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(inHalf), index);
    __m256 xv[I];
#pragma GCC unroll 3
    for (int i = 0; i < I; ++i) {
      const float* p = x + i * ldx + 8 * h;
      xv[i] = Masked ? _mm256_maskload_ps(p, lanes) : _mm256_loadu_ps(p);
      // In registers: folded into each multiply-add as a memory operand, every use is a load.
      asm("" : "+x"(xv[i]));
    }
#pragma GCC unroll 2
    for (int j = 0; j < J; ++j) {
      const std::size_t from = at + j * ldw + 8 * h;
      if (Prefetch && (E == PlainElement::float32 || h == 0))
        _mm_prefetch(plainBytes<E>(w, from) + plainPrefetchDistance, _MM_HINT_T0);
      __m256 wv = Masked ? plainLanesPartial<E>(w, from, inHalf, lanes) : widened8<E>(w, from);
      asm("" : "+x"(wv));
#pragma GCC unroll 3
      for (int i = 0; i < I; ++i) a[h][i + 3 * j] = _mm256_fmadd_ps(xv[i], wv, a[h][i + 3 * j]);
    }
  }
}

// I ≤ 3 input rows against J ≤ 2 weight rows, every sum in the AVX-512 loop's 16 lanes: a low
// and a high accumulator of 8 each. Inlined into the loop over rows read in place: as a call of
// its own, products of 9-20 input rows there ran 2-13 % slower (one thread).
template <PlainElement E, int I, int J, bool Prefetch>
CORLITH_AVX2 __attribute__((always_inline)) inline void fewInputsBlock256(
    const float* x, std::size_t ldx, const void* w, std::size_t at, std::size_t ldw,
    std::size_t depth, float* out, std::size_t ldo, bool add) {
  __m256 a[2][6];
#pragma GCC unroll 6
  for (int v = 0; v < 6; ++v) a[0][v] = a[1][v] = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 16 <= depth; k += 16)
    fewInputsStep256<E, I, J, false, Prefetch>(x + k, ldx, w, at + k, ldw, 16, a);
  // The last lanes read as zeros, which leave their partial sums as they are.
  if (k < depth)
    fewInputsStep256<E, I, J, true, false>(x + k, ldx, w, at + k, ldw, static_cast<int>(depth - k),
                                           a);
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

// fewInputsBlock256 on copied float32 rows (four at a time, runFewInputs), as a call of its
// own: those products gained nothing from inlining (0.97-0.99).
template <int I, int J>
CORLITH_AVX2 __attribute__((noinline)) void fewInputsCopiedBlock256(const float* x, std::size_t ldx,
                                                                    const void* w, std::size_t at,
                                                                    std::size_t ldw,
                                                                    std::size_t depth, float* out,
                                                                    std::size_t ldo, bool add) {
  fewInputsBlock256<PlainElement::float32, I, J, false>(x, ldx, w, at, ldw, depth, out, ldo, add);
}

// Pairs of weight rows against blocks of inputs as even as they go, each at most three. Where
// the weights come from memory the first block prefetches them.
template <PlainElement E, bool Prefetch>
CORLITH_AVX2 void fewInputsRows256(const float* x, std::size_t ldx, std::size_t inputs,
                                   const void* w, std::size_t first, std::size_t ldw,
                                   std::size_t weights, std::size_t depth, float* out,
                                   std::size_t ldo, bool add) {
  for (std::size_t j = 0; j < weights; j += 2) {
    const bool pair = weights - j >= 2;
    const std::size_t wj = first + j * ldw;
    std::size_t blocks = (inputs + 2) / 3;
    for (std::size_t m = 0; m < inputs; --blocks) {
      const std::size_t rows = (inputs - m + blocks - 1) / blocks;
      const float* xm = x + m * ldx;
      float* o = out + m * ldo + j;
      const bool fetch = Prefetch && m == 0;
      auto run = [&]<int I, int J>() CORLITH_AVX2 {
        if constexpr (!Prefetch) {
          static_assert(E == PlainElement::float32, "rows read in place are prefetched");
          fewInputsCopiedBlock256<I, J>(xm, ldx, w, wj, ldw, depth, o, ldo, add);
        } else {
          if (fetch)
            return fewInputsBlock256<E, I, J, true>(xm, ldx, w, wj, ldw, depth, o, ldo, add);
          fewInputsBlock256<E, I, J, false>(xm, ldx, w, wj, ldw, depth, o, ldo, add);
        }
      };
      switch (rows * 2 + (pair ? 1 : 0)) {
        case 2:
          run.template operator()<1, 1>();
          break;
        case 3:
          run.template operator()<1, 2>();
          break;
        case 4:
          run.template operator()<2, 1>();
          break;
        case 5:
          run.template operator()<2, 2>();
          break;
        case 6:
          run.template operator()<3, 1>();
          break;
        default:
          run.template operator()<3, 2>();
          break;
      }
      m += rows;
    }
  }
}

}  // namespace

CORLITH_AVX2 void fewInputsKernelAvx2(const float* x, std::size_t ldx, std::size_t inputs,
                                      const float* w, std::size_t ldw, std::size_t weights,
                                      std::size_t depth, float* out, std::size_t ldo, bool add) {
  fewInputsRows256<PlainElement::float32, false>(x, ldx, inputs, w, 0, ldw, weights, depth, out,
                                                 ldo, add);
}

CORLITH_AVX2 void fewInputsInPlaceAvx2(const float* x, std::size_t ldx, std::size_t inputs,
                                       const void* w, PlainElement element, std::size_t first,
                                       std::size_t ldw, std::size_t weights, std::size_t depth,
                                       float* out, std::size_t ldo, bool add) {
  switch (element) {
    case PlainElement::float32:
      return fewInputsRows256<PlainElement::float32, true>(x, ldx, inputs, w, first, ldw, weights,
                                                           depth, out, ldo, add);
    case PlainElement::float16:
      return fewInputsRows256<PlainElement::float16, true>(x, ldx, inputs, w, first, ldw, weights,
                                                           depth, out, ldo, add);
    case PlainElement::bfloat16:
      return fewInputsRows256<PlainElement::bfloat16, true>(x, ldx, inputs, w, first, ldw, weights,
                                                            depth, out, ldo, add);
  }
}

CORLITH_AVX2 void packInputsAvx2(const float* x, std::size_t ldx, std::size_t rows,
                                 std::size_t depth, float* lines) {
  std::size_t k = 0;
  for (; k + 8 <= depth; k += 8) {
    std::size_t i = 0;
    for (; i + 8 <= rows; i += 8)
      transpose8(x + i * ldx + k, ldx, lines + k * tileInputs + i, tileInputs);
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

CORLITH_AVX2 void tileKernelAvx2(const float* x, std::size_t depth, const float* w, std::size_t ldw,
                                 std::size_t weights, std::size_t inputs, float* tile,
                                 const float* /*prefetch*/) {
  switch ((inputs + 7) / 8) {
    case 1:
      return weightRows256<1>(x, depth, w, ldw, weights, tile);
    case 2:
      return weightRows256<2>(x, depth, w, ldw, weights, tile);
    case 3:
      return weightRows256<3>(x, depth, w, ldw, weights, tile);
    default:
      return weightRows256<4>(x, depth, w, ldw, weights, tile);
  }
}

}  // namespace corlith::nn::detail
