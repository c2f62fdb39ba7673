// AVX2 + FMA loops of the attention kernel; see attention_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/attention_kernel_isa.h"
#include "runtime/nn/avx2_helpers.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))
// Loops over the registers of a tile: unrolled, so the tile stays in registers.
#define CORLITH_UNROLL _Pragma("GCC unroll 4")

namespace corlith::nn::detail {

namespace {

// Lanes [0, left) set, for maskload and maskstore.
CORLITH_AVX2 inline __m256i tailMask(int left) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(left), lane);
}

// The sums of a, b, c and d, each folded by the same tree.
CORLITH_AVX2 inline __m128 sumsOfFour(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 all = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(all), _mm256_extractf128_ps(all, 1));
}

// Key j of a tile of J, the last one standing in for those past it.
constexpr int keyAt(int j, int J) { return j < J ? j : J - 1; }

// Scores of R rows against J keys (the last ones repeated when fewer are left); `count` of
// them are stored. R·J accumulators: enough independent chains to keep both multiply-add pipes
// busy, few enough for the sixteen registers. Each (row, key) score is the same chain of
// multiply-adds over the width and the same lane tree whatever R and J are.
template <int R, int J>
CORLITH_AVX2 inline void dotsTile(const float* q, std::int64_t qStride, const float* const* k,
                                  int width, float* out, std::int64_t outStride, int count) {
  static_assert(J <= 8, "at most two groups of four keys");
  __m256 acc[R][J];
  CORLITH_UNROLL for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) acc[r][j] = _mm256_setzero_ps();
  }
  int d = 0;
  for (; d + 8 <= width; d += 8) {
    __m256 x[R];
    CORLITH_UNROLL for (int r = 0; r < R; ++r) x[r] = _mm256_loadu_ps(q + r * qStride + d);
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) {
      const __m256 key = _mm256_loadu_ps(k[j] + d);
      CORLITH_UNROLL for (int r = 0; r < R; ++r) acc[r][j] = _mm256_fmadd_ps(x[r], key, acc[r][j]);
    }
  }
  if (d < width) {
    const __m256i m = tailMask(width - d);
    __m256 x[R];
    CORLITH_UNROLL for (int r = 0; r < R; ++r) x[r] = _mm256_maskload_ps(q + r * qStride + d, m);
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) {
      const __m256 key = _mm256_maskload_ps(k[j] + d, m);
      CORLITH_UNROLL for (int r = 0; r < R; ++r) acc[r][j] = _mm256_fmadd_ps(x[r], key, acc[r][j]);
    }
  }
  CORLITH_UNROLL for (int r = 0; r < R; ++r) {
    float* o = out + r * outStride;
    // Four keys' sums at a time; a key's tree does not depend on the keys beside it.
    CORLITH_UNROLL for (int j0 = 0; j0 < J; j0 += 4) {
      const __m128 s = sumsOfFour(acc[r][keyAt(j0, J)], acc[r][keyAt(j0 + 1, J)],
                                  acc[r][keyAt(j0 + 2, J)], acc[r][keyAt(j0 + 3, J)]);
      const int here = count - j0 < 4 ? count - j0 : 4;
      if (here == 4) {
        _mm_storeu_ps(o + j0, s);
      } else if (here > 0) {
        alignas(16) float t[4];
        _mm_store_ps(t, s);
        for (int j = 0; j < here; ++j) o[j0 + j] = t[j];
      }
    }
  }
}

// Rows ahead that the loops prefetch: a cache's far rows come from memory, and a row takes a
// few dozen cycles, so nearer than this the prefetch arrives late.
constexpr int prefetchRows = 32;

CORLITH_AVX2 inline void prefetchRow(const float* row, int width) {
  for (int d = 0; d < width; d += 16)
    _mm_prefetch(reinterpret_cast<const char*>(row + d), _MM_HINT_T0);
}

// acc_r += Σ_j p_r[j] · v_j for R rows, C vectors of each row a pass. Each lane is one chain of
// multiply-adds over the keys in order, whatever R and C are.
template <int R, int C>
CORLITH_AVX2 inline void weightedTile(const float* p, std::int64_t pStride, const float* v,
                                      std::int64_t vStride, int n, int width, float* acc,
                                      std::int64_t accStride, bool prefetch) {
  int d = 0;
  for (; d + 8 * C <= width; d += 8 * C) {
    __m256 a[R][C];
    CORLITH_UNROLL for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) a[r][c] = _mm256_loadu_ps(acc + r * accStride + d + 8 * c);
    }
    for (int j = 0; j < n; ++j) {
      const float* row = v + j * vStride + d;
      // The whole row on the first pass: the later passes find it in L1.
      if (prefetch && d == 0 && j + prefetchRows < n)
        prefetchRow(row + prefetchRows * vStride, width);
      float w[R];
      bool all = true;
      CORLITH_UNROLL for (int r = 0; r < R; ++r) {
        w[r] = p[r * pStride + j];
        all = all && w[r] != 0.0f;
      }
      if (all) {
        __m256 x[R];
        CORLITH_UNROLL for (int r = 0; r < R; ++r) x[r] = _mm256_set1_ps(w[r]);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
          const __m256 value = _mm256_loadu_ps(row + 8 * c);
          CORLITH_UNROLL for (int r = 0; r < R; ++r) a[r][c] =
              _mm256_fmadd_ps(x[r], value, a[r][c]);
        }
        continue;
      }
      // A zero weight (past a causal row's last key) leaves its row untouched.
      CORLITH_UNROLL for (int r = 0; r < R; ++r) {
        if (w[r] == 0.0f) continue;
        const __m256 x = _mm256_set1_ps(w[r]);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c)
          a[r][c] = _mm256_fmadd_ps(x, _mm256_loadu_ps(row + 8 * c), a[r][c]);
      }
    }
    CORLITH_UNROLL for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) _mm256_storeu_ps(acc + r * accStride + d + 8 * c, a[r][c]);
    }
  }
  for (; d < width; d += 8) {
    const __m256i m = tailMask(width - d);
    __m256 a[R];
    CORLITH_UNROLL for (int r = 0; r < R; ++r) a[r] =
        _mm256_maskload_ps(acc + r * accStride + d, m);
    for (int j = 0; j < n; ++j) {
      const __m256 value = _mm256_maskload_ps(v + j * vStride + d, m);
      CORLITH_UNROLL for (int r = 0; r < R; ++r) {
        const float w = p[r * pStride + j];
        if (w != 0.0f) a[r] = _mm256_fmadd_ps(_mm256_set1_ps(w), value, a[r]);
      }
    }
    CORLITH_UNROLL for (int r = 0; r < R; ++r)
        _mm256_maskstore_ps(acc + r * accStride + d, m, a[r]);
  }
}

// Keys J at a time for tiles of R rows from row r0 on, rows [r0, rows) in tiles of R.
template <int R, int J>
CORLITH_AVX2 void dotsRowTiles(const float* q, std::int64_t qStride, int rows, const float* k,
                               std::int64_t kStride, int n, int width, float* out,
                               std::int64_t outStride) {
  for (int j = 0; j < n; j += J) {
    const int count = n - j < J ? n - j : J;
    const float* keys[J];
#pragma GCC unroll 8
    for (int i = 0; i < J; ++i) keys[i] = k + (j + (i < count ? i : count - 1)) * kStride;
    for (int i = 0; i < J && j + prefetchRows + i < n; ++i)
      prefetchRow(k + (j + prefetchRows + i) * kStride, width);
    float* o = out + j;
    int r = 0;
    for (; r + R <= rows; r += R)
      dotsTile<R, J>(q + r * qStride, qStride, keys, width, o + r * outStride, outStride, count);
    if (r < rows)  // only for R = 2: one row left
      dotsTile<1, J>(q + r * qStride, qStride, keys, width, o + r * outStride, outStride, count);
  }
}

}  // namespace

// One row: eight keys a pass. Rows in threes (a decode step's query heads of one key/value
// head, mostly): four keys each, all sixteen registers (each key loaded once for three rows,
// and the lane trees four keys at a time: 1.3-1.5 times as fast as three keys on Zen 3).
// Otherwise two rows and four keys, the last row alone.
CORLITH_AVX2 void rowsDotsAvx2(const float* q, std::int64_t qStride, int rows, const float* k,
                               std::int64_t kStride, int n, int width, float* out,
                               std::int64_t outStride) {
  if (rows == 1) return dotsRowTiles<1, 8>(q, qStride, rows, k, kStride, n, width, out, outStride);
  if (rows % 3 == 0)
    return dotsRowTiles<3, 4>(q, qStride, rows, k, kStride, n, width, out, outStride);
  dotsRowTiles<2, 4>(q, qStride, rows, k, kStride, n, width, out, outStride);
}

// One row: 64 values a pass where the width is whole passes; rows in threes: three rows of 32
// values; otherwise two rows of 32, the last row alone.
CORLITH_AVX2 void weightedRowsSumAvx2(const float* p, std::int64_t pStride, int rows,
                                      const float* v, std::int64_t vStride, int n, int width,
                                      float* acc, std::int64_t accStride) {
  if (rows == 1 && width % 64 == 0)
    return weightedTile<1, 8>(p, pStride, v, vStride, n, width, acc, accStride, true);
  int r = 0;
  if (rows % 3 == 0) {
    for (; r < rows; r += 3)
      weightedTile<3, 4>(p + r * pStride, pStride, v, vStride, n, width, acc + r * accStride,
                         accStride, r == 0);
    return;
  }
  for (; r + 2 <= rows; r += 2)
    weightedTile<2, 4>(p + r * pStride, pStride, v, vStride, n, width, acc + r * accStride,
                       accStride, r == 0);
  if (r < rows)
    weightedTile<1, 4>(p + r * pStride, pStride, v, vStride, n, width, acc + r * accStride,
                       accStride, r == 0);
}

CORLITH_AVX2 void halfToFloatAvx2(const std::uint16_t* src, int n, float* out) {
  int j = 0;
  for (; j + 8 <= n; j += 8)
    _mm256_storeu_ps(out + j,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j))));
  if (j < n) {
    std::uint16_t tail[8] = {};
    for (int i = 0; i < n - j; ++i) tail[i] = src[j + i];
    _mm256_maskstore_ps(out + j, tailMask(n - j),
                        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail))));
  }
}

CORLITH_AVX2 void bfloatToFloatAvx2(const std::uint16_t* src, int n, float* out) {
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i wide =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j)));
    _mm256_storeu_ps(out + j, _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16)));
  }
  for (; j < n; ++j) {
    const std::uint32_t bits = static_cast<std::uint32_t>(src[j]) << 16;
    out[j] = __builtin_bit_cast(float, bits);
  }
}

CORLITH_AVX2 float maxOfAvx2(const float* x, int n) {
  const __m256 lowest = _mm256_set1_ps(-__builtin_inff());
  __m256 m = lowest;
  int j = 0;
  for (; j + 8 <= n; j += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + j));
  if (j < n) {
    const __m256i lanes = tailMask(n - j);
    m = _mm256_max_ps(
        m, _mm256_blendv_ps(lowest, _mm256_maskload_ps(x + j, lanes), _mm256_castsi256_ps(lanes)));
  }
  const __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  const __m128 q = _mm_max_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_max_ss(q, _mm_shuffle_ps(q, q, 1)));
}

CORLITH_AVX2 float expShiftedAvx2(float* x, int n, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 sum = _mm256_setzero_ps();
  int j = 0;
  // AMD's masked loads and stores are slow: full vectors without them.
  for (; j + 8 <= n; j += 8) {
    const __m256 e = expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(x + j), s));
    _mm256_storeu_ps(x + j, e);
    sum = _mm256_add_ps(sum, e);
  }
  if (j < n) {
    // The tail as a vector too (missing lanes -inf, so 0): x[j] lands in lane j mod 8
    // whatever n is.
    const __m256i m = tailMask(n - j);
    const __m256 in = _mm256_blendv_ps(_mm256_set1_ps(-__builtin_inff()),
                                       _mm256_maskload_ps(x + j, m), _mm256_castsi256_ps(m));
    const __m256 e = expNonPositive(_mm256_sub_ps(in, s));
    _mm256_maskstore_ps(x + j, m, e);
    sum = _mm256_add_ps(sum, e);
  }
  return horizontalSum(sum);
}

}  // namespace corlith::nn::detail
