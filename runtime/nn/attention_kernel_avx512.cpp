// AVX-512 loops of the attention kernel; see attention_kernel_isa.h.
#include <immintrin.h>

#include "runtime/nn/attention_kernel_isa.h"
#include "runtime/nn/avx512_helpers.h"

// Supplies the AVX-512 arithmetic for float32 attention: dot products of query rows with key rows,
// the maximum and shifted exponential that turn scores into unnormalized weights, the weighted sum
// of value rows, and the unpacking of quantized rows. The two matrix loops cut their rows into
// tiles of four, with a smaller tile for the remainder, and hand each to a template whose
// accumulators stay in registers. Widths that are not a multiple of 16 go through lane masks
// instead of scalar loops. No state is shared between calls; results go to the caller's buffers,
// and dividing by the exponentials' sum is left to the caller. The processor must have the
// extensions named in the target attribute before any of these functions is called.
#define CORLITH_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,fma")))
// Loops over the registers of a tile: unrolled, so the tile stays in registers.
#define CORLITH_UNROLL _Pragma("GCC unroll 4")

namespace corlith::nn::detail {

namespace {

// The sums of a, b, c and d, each folded by the same tree: 128-bit blocks 0 + 2 and 1 + 3,
// those two added, then the block's lanes as (0 + 2) + (1 + 3).
CORLITH_AVX512 inline __m128 sumsOfFour(__m512 a, __m512 b, __m512 c, __m512 d) {
  // Selector 0x44 takes blocks 0 and 1 of both inputs and 0xEE blocks 2 and 3, so ab holds a0+a2,
  // a1+a3, b0+b2, b1+b3.
  const __m512 ab =
      _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
  const __m512 cd =
      _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
  // 0x88 picks the even blocks and 0xDD the odd ones; their sum leaves one block per input, in the
  // order a, b, c, d.
  const __m512 all =
      _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
  const __m512 pairs = _mm512_add_ps(all, _mm512_permute_ps(all, 0x4E));
  const __m512 sums = _mm512_add_ps(pairs, _mm512_permute_ps(pairs, 0xB1));
  // After the two in-block folds every lane of a block holds that input's total, so lanes 0, 4, 8
  // and 12 are the four sums.
  const __m512i firstLanes = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_castps512_ps128(_mm512_permutexvar_ps(firstLanes, sums));
}

// Scores of R rows against four keys (the last ones repeated when fewer are left); `count`
// of them are stored.
template <int R>
CORLITH_AVX512 inline void dotsTile(const float* q, std::int64_t qStride, const float* const* k,
                                    int width, float* out, std::int64_t outStride, int count) {
  // With R = 4 this is 16 accumulators, plus four keys and one query vector: 21 of the 32
  // registers, so nothing has to spill.
  __m512 acc[R][4];
  CORLITH_UNROLL for (int r = 0; r < R; ++r) {
    CORLITH_UNROLL for (int j = 0; j < 4; ++j) acc[r][j] = _mm512_setzero_ps();
  }
  // The last pass may be partial: width 40 runs d = 0, 16, 32, the last with 8 lanes. Masked-off
  // lanes are not read from memory and load as zero, so they add nothing to the sums.
  for (int d = 0; d < width; d += 16) {
    const __mmask16 m = tailMask(width - d);
    __m512 key[4];
    CORLITH_UNROLL for (int j = 0; j < 4; ++j) key[j] = _mm512_maskz_loadu_ps(m, k[j] + d);
    CORLITH_UNROLL for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_maskz_loadu_ps(m, q + r * qStride + d);
      CORLITH_UNROLL for (int j = 0; j < 4; ++j) acc[r][j] = _mm512_fmadd_ps(x, key[j], acc[r][j]);
    }
  }
  CORLITH_UNROLL for (int r = 0; r < R; ++r) {
    const __m128 s = sumsOfFour(acc[r][0], acc[r][1], acc[r][2], acc[r][3]);
    float* o = out + r * outStride;
    // A full four-float store in a short last pass would write beyond the row's n scores, so the
    // sums go through a temporary and only `count` are copied.
    if (count == 4) {
      _mm_storeu_ps(o, s);
    } else {
      alignas(16) float t[4];
      _mm_store_ps(t, s);
      for (int j = 0; j < count; ++j) o[j] = t[j];
    }
  }
}

// Rows `width` floats wide, prefetched this many rows ahead of their use.
constexpr int prefetchRows = 8;

CORLITH_AVX512 inline void prefetchRow(const float* row, int width) {
  // Sixteen floats are 64 bytes, one cache line, hence one prefetch per step.
  for (int d = 0; d < width; d += 16)
    _mm_prefetch(reinterpret_cast<const char*>(row + d), _MM_HINT_T0);
}

// acc_r += Σ_j p_r[j] · v_j for R rows.
template <int R>
CORLITH_AVX512 inline void weightedTile(const float* p, std::int64_t pStride, const float* v,
                                        std::int64_t vStride, int n, int width, float* acc,
                                        std::int64_t accStride, bool prefetch) {
  // The width is handled in vertical strips, each running over all n value rows before its sums
  // are stored. Width 100 gives one strip of 64, then strips of 16, 16 and 4.
  int d = 0;
  // 64 output values per row held in four registers over all n value rows.
  for (; d + 64 <= width; d += 64) {
    __m512 a[R][4];
    CORLITH_UNROLL for (int r = 0; r < R; ++r) {
      CORLITH_UNROLL for (int c = 0; c < 4; ++c) a[r][c] =
          _mm512_loadu_ps(acc + r * accStride + d + 16 * c);
    }
    for (int j = 0; j < n; ++j) {
      const float* row = v + j * vStride + d;
      // Only this strip's 64 floats are fetched ahead; the next strip prefetches its own part of
      // the rows.
      if (prefetch && j + prefetchRows < n) prefetchRow(row + prefetchRows * vStride, 64);
      __m512 value[4];
      CORLITH_UNROLL for (int c = 0; c < 4; ++c) value[c] = _mm512_loadu_ps(row + 16 * c);
      CORLITH_UNROLL for (int r = 0; r < R; ++r) {
        const float w = p[r * pStride + j];
        // Skipping is not just a saving: zero times an infinite or NaN value would put NaN into
        // the sum.
        if (w == 0.0f) continue;
        const __m512 x = _mm512_set1_ps(w);
        CORLITH_UNROLL for (int c = 0; c < 4; ++c) a[r][c] = _mm512_fmadd_ps(x, value[c], a[r][c]);
      }
    }
    CORLITH_UNROLL for (int r = 0; r < R; ++r) {
      CORLITH_UNROLL for (int c = 0; c < 4; ++c)
          _mm512_storeu_ps(acc + r * accStride + d + 16 * c, a[r][c]);
    }
  }
  for (; d < width; d += 16) {
    const __mmask16 m = tailMask(width - d);
    __m512 a[R];
    CORLITH_UNROLL for (int r = 0; r < R; ++r) a[r] =
        _mm512_maskz_loadu_ps(m, acc + r * accStride + d);
    for (int j = 0; j < n; ++j) {
      const __m512 value = _mm512_maskz_loadu_ps(m, v + j * vStride + d);
      CORLITH_UNROLL for (int r = 0; r < R; ++r) {
        const float w = p[r * pStride + j];
        if (w != 0.0f) a[r] = _mm512_fmadd_ps(_mm512_set1_ps(w), value, a[r]);
      }
    }
    // The masked store keeps whatever lies behind the row's `width` floats in acc unchanged.
    CORLITH_UNROLL for (int r = 0; r < R; ++r)
        _mm512_mask_storeu_ps(acc + r * accStride + d, m, a[r]);
  }
}

}  // namespace

CORLITH_AVX512 void rowsDotsAvx512(const float* q, std::int64_t qStride, int rows, const float* k,
                                   std::int64_t kStride, int n, int width, float* out,
                                   std::int64_t outStride) {
  // Keys form the outer loop, so the same four key rows are reused by every query tile while they
  // are still in cache. With n = 10 the last pass has j = 8 and count = 2 and points at keys 8, 9,
  // 9, 9, which keeps all four pointers inside the n rows.
  for (int j = 0; j < n; j += 4) {
    const int count = n - j < 4 ? n - j : 4;
    const float* keys[4];
    CORLITH_UNROLL for (int i = 0; i < 4; ++i) keys[i] =
        k + (j + (i < count ? i : count - 1)) * kStride;
    // Each pass moves on four keys, so it prefetches the four that are used two passes later.
    for (int i = 0; i < 4 && j + prefetchRows + i < n; ++i)
      prefetchRow(k + (j + prefetchRows + i) * kStride, width);
    float* o = out + j;
    int r = 0;
    for (; r + 4 <= rows; r += 4)
      dotsTile<4>(q + r * qStride, qStride, keys, width, o + r * outStride, outStride, count);
    // The tile height is a template argument, so the one to three rows left need their own
    // instantiations; 7 rows run as 4 + 3. Each score has its own accumulator, so the tile height
    // does not change its bits.
    switch (rows - r) {
      case 3:
        dotsTile<3>(q + r * qStride, qStride, keys, width, o + r * outStride, outStride, count);
        break;
      case 2:
        dotsTile<2>(q + r * qStride, qStride, keys, width, o + r * outStride, outStride, count);
        break;
      case 1:
        dotsTile<1>(q + r * qStride, qStride, keys, width, o + r * outStride, outStride, count);
        break;
      default:
        break;
    }
  }
}

CORLITH_AVX512 void weightedRowsSumAvx512(const float* p, std::int64_t pStride, int rows,
                                          const float* v, std::int64_t vStride, int n, int width,
                                          float* acc, std::int64_t accStride) {
  int r = 0;
  // Every tile walks all n value rows again, so only the first one prefetches them.
  for (; r + 4 <= rows; r += 4)
    weightedTile<4>(p + r * pStride, pStride, v, vStride, n, width, acc + r * accStride, accStride,
                    r == 0);
  switch (rows - r) {
    case 3:
      weightedTile<3>(p + r * pStride, pStride, v, vStride, n, width, acc + r * accStride,
                      accStride, r == 0);
      break;
    case 2:
      weightedTile<2>(p + r * pStride, pStride, v, vStride, n, width, acc + r * accStride,
                      accStride, r == 0);
      break;
    case 1:
      weightedTile<1>(p + r * pStride, pStride, v, vStride, n, width, acc + r * accStride,
                      accStride, r == 0);
      break;
    default:
      break;
  }
}

CORLITH_AVX512 void dequantizeRowAvx512(const std::uint32_t* words, int bits, int groupSize,
                                        int width, const float* scales, const float* biases,
                                        float* out) {
  const int perWord = 32 / bits;
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Lane i of a run of 16 codes: word i / perWord of the run, shifted by (i % perWord) · bits.
  const __m512i word = _mm512_srli_epi32(lane, __builtin_ctz(perWord));
  // With 4 bits a word holds 8 codes, so lane 11 reads word 11 >> 3 = 1 and shifts it by (11 & 7)
  // · 4 = 12.
  const __m512i shift = _mm512_mullo_epi32(_mm512_and_si512(lane, _mm512_set1_epi32(perWord - 1)),
                                           _mm512_set1_epi32(bits));
  const __m512i codeMask = _mm512_set1_epi32((1 << bits) - 1);
  // Sixteen codes fill 16 / perWord words: 1, 2 or 4 for 2, 4 or 8 bits. Loading just those keeps
  // the last run from reading past the row's words.
  const __mmask16 runWords = static_cast<__mmask16>((1u << (16 / perWord)) - 1u);
  for (int d = 0; d < width; d += 16) {
    const __m512i packed = _mm512_maskz_loadu_epi32(runWords, words + d / perWord);
    const __m512i codes = _mm512_and_si512(
        _mm512_srlv_epi32(_mm512_permutexvar_epi32(word, packed), shift), codeMask);
    // One scale and bias serve the whole vector because groupSize is a multiple of 16, so a run
    // never straddles two groups.
    const __m512 scale = _mm512_set1_ps(scales[d / groupSize]);
    const __m512 bias = _mm512_set1_ps(biases[d / groupSize]);
    // The product rounded on its own (an explicit rounding mode keeps the compiler from fusing
    // it with the sum), as the plain loop rounds it.
    const __m512 scaled = _mm512_mul_round_ps(scale, _mm512_cvtepi32_ps(codes),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // This store is unmasked, so `width` must be a multiple of 16 or it would write past the row.
    _mm512_storeu_ps(out + d, _mm512_add_ps(scaled, bias));
  }
}

CORLITH_AVX512 float maxOfAvx512(const float* x, int n) {
  const __m512 lowest = _mm512_set1_ps(-__builtin_inff());
  __m512 m = lowest;
  // Missing lanes take -inf rather than zero, since a zero would win over a row of negative
  // scores.
  for (int j = 0; j < n; j += 16)
    m = _mm512_max_ps(m, _mm512_mask_loadu_ps(lowest, tailMask(n - j), x + j));
  return _mm512_reduce_max_ps(m);
}

CORLITH_AVX512 float expShiftedAvx512(float* x, int n, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 sum = _mm512_setzero_ps();
  for (int j = 0; j < n; j += 16) {
    const __mmask16 m = tailMask(n - j);
    // Missing lanes load as zero and yield a meaningless exponential, so both the store and the
    // sum below must apply the mask. With n = 20 the second pass writes and adds four lanes.
    const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + j), s));
    _mm512_mask_storeu_ps(x + j, m, e);
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(m, e));
  }
  return _mm512_reduce_add_ps(sum);
}

}  // namespace corlith::nn::detail
