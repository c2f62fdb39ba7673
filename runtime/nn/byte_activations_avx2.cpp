// AVX2 loops for products on 8-bit activations; see byte_activations_isa.h for why only C
// headers.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/byte_activations_isa.h"
#include "runtime/nn/stored_scale_x86.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

CORLITH_AVX2 inline float biasTerm(const float* bias, const float* groupSum, std::size_t groups) {
  __m256 s = _mm256_setzero_ps();
  std::size_t g = 0;
  for (; g + 8 <= groups; g += 8)
    s = _mm256_fmadd_ps(_mm256_loadu_ps(bias + g), _mm256_loadu_ps(groupSum + g), s);
  float t = horizontalSum(s);
  for (; g < groups; ++g) t += bias[g] * groupSum[g];
  return t;
}

// One 4-bit weight row (its scales per 64 values as 8 lanes in `pairedScale`) against input rows
// [r0, r0 + R).
template <int R>
CORLITH_AVX2 inline void fourBitRows(const std::uint8_t* w, const float* pairedScale,
                                     const float* bias, const ByteInputs& in, int r0,
                                     std::size_t n) {
  const std::size_t chunks = in.K / 64;
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[R];
  const std::int8_t* q[R];
  const float* st[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    q[r] = in.codes + static_cast<std::size_t>(r0 + r) * in.K;
    st[r] = in.pairedStep + static_cast<std::size_t>(r0 + r) * (in.K / 8);
  }
  for (std::size_t c = 0; c < chunks; ++c) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32));
    const __m256i lo = _mm256_and_si256(v, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
    const __m256 ws = _mm256_loadu_ps(pairedScale + c * 8);
    for (int r = 0; r < R; ++r) {
      const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[r] + c * 64));
      const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[r] + c * 64 + 32));
      const __m256i s =
          _mm256_add_epi16(_mm256_maddubs_epi16(lo, xe), _mm256_maddubs_epi16(hi, xo));
      const __m256 f = _mm256_cvtepi32_ps(_mm256_madd_epi16(s, ones));
      acc[r] = _mm256_fmadd_ps(f, _mm256_mul_ps(ws, _mm256_loadu_ps(st[r] + c * 8)), acc[r]);
    }
  }
  for (int r = 0; r < R; ++r)
    in.out[r0 + r][n] = horizontalSum(acc[r]) +
                        biasTerm(bias, in.groupSum + static_cast<std::size_t>(r0 + r) * in.groups,
                                 in.groups);
}

// One 8-bit weight row (codes less 128 as signed bytes; its biases with 128 scales added)
// against input rows [r0, r0 + R). |code - 128|·|q| pairs stay within int16: 2·128·127.
template <int R>
CORLITH_AVX2 inline void eightBitRows(const std::uint8_t* w, const float* scale, int shift,
                                      const float* bias, const ByteInputs& in, int r0,
                                      std::size_t n) {
  const std::size_t blocks = in.K / 32;
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[R];
  const std::int8_t* q[R];
  const float* st[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    q[r] = in.codes + static_cast<std::size_t>(r0 + r) * in.K;
    st[r] = in.step + static_cast<std::size_t>(r0 + r) * blocks;
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m256i c = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 32)), flip);
    const __m256i a = _mm256_abs_epi8(c);
    const __m256 ws = _mm256_broadcast_ss(scale + (b >> shift));
    for (int r = 0; r < R; ++r) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[r] + b * 32));
      const __m256i p = _mm256_maddubs_epi16(a, _mm256_sign_epi8(x, c));
      const __m256 f = _mm256_cvtepi32_ps(_mm256_madd_epi16(p, ones));
      acc[r] = _mm256_fmadd_ps(f, _mm256_mul_ps(ws, _mm256_broadcast_ss(st[r] + b)), acc[r]);
    }
  }
  for (int r = 0; r < R; ++r)
    in.out[r0 + r][n] = horizontalSum(acc[r]) +
                        biasTerm(bias, in.groupSum + static_cast<std::size_t>(r0 + r) * in.groups,
                                 in.groups);
}

template <StoredScale S>
CORLITH_AVX2 void byteRows(const WeightRun& run, std::size_t count, const ByteInputs& in,
                           float* scratch) {
  const std::size_t groups = run.groupsPerRow;
  const std::size_t K = static_cast<std::size_t>(run.K);
  float* paired = scratch;
  float* scale = scratch + K / 8;
  float* bias = scale + groups;
  int shift = 0;
  while ((32 << shift) < run.groupSize) ++shift;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* w = run.w + i * run.rowBytes;
    const std::size_t first = i * groups;
    for (std::size_t g = 0; g < groups; ++g) {
      scale[g] = _mm_cvtss_f32(storedScale<S>(run.scales, first + g));
      const float b = run.biases ? _mm_cvtss_f32(storedScale<S>(run.biases, first + g)) : 0.0f;
      bias[g] = run.bits == 8 ? b + 128.0f * scale[g] : b;
    }
    if (run.bits == 4) {
      for (std::size_t c = 0; c < K / 64; ++c) {
        const __m128 s0 = _mm_set1_ps(scale[(2 * c) >> shift]);
        const __m128 s1 = _mm_set1_ps(scale[(2 * c + 1) >> shift]);
        _mm256_storeu_ps(paired + c * 8, _mm256_set_m128(s1, s0));
      }
    }
    int r = 0;
    for (; r + 4 <= in.rows; r += 4) {
      if (run.bits == 4)
        fourBitRows<4>(w, paired, bias, in, r, i);
      else
        eightBitRows<4>(w, scale, shift, bias, in, r, i);
    }
    switch (in.rows - r) {
      case 3:
        if (run.bits == 4) fourBitRows<3>(w, paired, bias, in, r, i);
        else eightBitRows<3>(w, scale, shift, bias, in, r, i);
        break;
      case 2:
        if (run.bits == 4) fourBitRows<2>(w, paired, bias, in, r, i);
        else eightBitRows<2>(w, scale, shift, bias, in, r, i);
        break;
      case 1:
        if (run.bits == 4) fourBitRows<1>(w, paired, bias, in, r, i);
        else eightBitRows<1>(w, scale, shift, bias, in, r, i);
        break;
      default: break;
    }
  }
}

}  // namespace

CORLITH_AVX2 void byteRowsAvx2(const WeightRun& run, std::size_t count, const ByteInputs& in,
                               float* scratch) {
  switch (run.scaleType) {
    case StoredScale::float32: return byteRows<StoredScale::float32>(run, count, in, scratch);
    case StoredScale::float16: return byteRows<StoredScale::float16>(run, count, in, scratch);
    case StoredScale::bfloat16: return byteRows<StoredScale::bfloat16>(run, count, in, scratch);
  }
}

CORLITH_AVX2 void roundBytesAvx2(const float* x, std::size_t K, bool split, std::int8_t* codes,
                                 float* step, float* pairedStep, std::int32_t* blockSum) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t b = 0; b < K / 32; ++b) {
    const float* p = x + b * 32;
    const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8);
    const __m256 v2 = _mm256_loadu_ps(p + 16), v3 = _mm256_loadu_ps(p + 24);
    const __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                                   _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float amax = _mm_cvtss_f32(h);
    step[b] = amax / 127.0f;
    const __m256 inverse = _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, inverse));
    const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, inverse));
    const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(v2, inverse));
    const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(v3, inverse));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    blockSum[b] = _mm_cvtsi128_si32(s);
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3)), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + b * 32), bytes);
  }
  if (!split) return;
  // Per 64 codes: evens then odds (each lane's evens to its low half, then the halves joined).
  const __m256i halves = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                          0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (std::size_t c = 0; c < K / 64; ++c) {
    __m256i* at = reinterpret_cast<__m256i*>(codes + c * 64);
    const __m256i a = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm256_loadu_si256(at), halves), 0xd8);
    const __m256i b = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm256_loadu_si256(at + 1), halves), 0xd8);
    _mm256_storeu_si256(at, _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(at + 1, _mm256_permute2x128_si256(a, b, 0x31));
    const __m128 s0 = _mm_set1_ps(step[2 * c]), s1 = _mm_set1_ps(step[2 * c + 1]);
    _mm256_storeu_ps(pairedStep + c * 8, _mm256_set_m128(s1, s0));
  }
}

}  // namespace corlith::nn::detail
