// AVX2 loops for products on 8-bit activations; see byte_activations_isa.h for why only C
// headers.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/byte_activations_isa.h"
#include "runtime/nn/stored_scale_x86.h"

// Enables these instruction sets function by function, so the rest of the build needs no such
// flags; a caller must have checked that the CPU has AVX2, FMA and F16C before entering a function
// marked with it.
#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// The sums of four accumulators' lanes, each ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)),
// plus the input rows' bias terms (`biasTerms`, by input row), stored to rows [r0, r0 + R) of
// the output at n.
template <int R>
CORLITH_AVX2 inline void storeRows(const __m256* acc, const float* biasTerms, const ByteInputs& in,
                                   int r0, std::size_t n) {
  // More than four rows are split, since one horizontal sum serves four accumulators: R = 7 stores
  // four rows, then three.
  if constexpr (R > 4) {
    storeRows<4>(acc, biasTerms, in, r0, n);
    storeRows<R - 4>(acc + 4, biasTerms, in, r0 + 4, n);
  } else {
    // Absent rows take a zero accumulator, so the same additions run for each R from 1 to 4 and a
    // row's result does not depend on how many rows share its pass.
    const __m256 zero = _mm256_setzero_ps();
    const __m256 a0 = acc[0], a1 = R > 1 ? acc[1] : zero;
    const __m256 a2 = R > 2 ? acc[2] : zero, a3 = R > 3 ? acc[3] : zero;
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    // Four bias terms are read even when R is 1, up to three past the last row; biasTermsOf has
    // filled that room, and the surplus lanes are not stored.
    const __m128 sums =
        _mm_add_ps(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)),
                   _mm_loadu_ps(biasTerms + r0));
    in.out[r0][n] = _mm_cvtss_f32(sums);
    if constexpr (R > 1) in.out[r0 + 1][n] = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 1));
    if constexpr (R > 2) in.out[r0 + 2][n] = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 2));
    if constexpr (R > 3) in.out[r0 + 3][n] = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 3));
  }
}

// Σ_g bias[g]·groupSum[g][r] (in order of g) for every input row r, 8 rows at a time.
CORLITH_AVX2 inline void biasTermsOf(const float* bias, const ByteInputs& in, float* terms) {
  // The last step may run up to seven rows past in.rows: 9 rows read sums and write terms for 16,
  // so groupSumByInput and `terms` both need that padding.
  for (int r = 0; r < in.rows; r += 8) {
    __m256 t = _mm256_setzero_ps();
    const float* g = in.groupSumByInput + r;
    for (std::size_t j = 0; j < in.groups; ++j)
      t = _mm256_fmadd_ps(_mm256_broadcast_ss(bias + j), _mm256_loadu_ps(g + j * in.inputStride),
                          t);
    _mm256_storeu_ps(terms + r, t);
  }
}

// Input rows [r0, r0 + R): accumulators zeroed, each row's codes and paired steps.
template <int R, class Code>
CORLITH_AVX2 inline void startRows(const Code* codes, const ByteInputs& in, int r0, __m256* acc,
                                   const Code** q, const float** pairedSteps) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    q[r] = codes + static_cast<std::size_t>(r0 + r) * in.K;
    // The stride is eight floats per 64 values for both weight widths, although the 4-bit loops
    // read just four of them per chunk, packed at the front of the row's share.
    pairedSteps[r] = in.pairedStep + static_cast<std::size_t>(r0 + r) * (in.K / 64) * 8;
  }
}

// One 4-bit weight row against input rows [r0, r0 + R). Two chunks of 64 at a time: their
// sums share one vector (each block's four lanes summed in pairs), so one conversion and one
// scaling serve both; `pairedScale` holds each pair's scales in those lanes (blocks 0, 0, 2, 2,
// 1, 1, 3, 3), a last chunk alone its two blocks' four times each.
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
  // acc[r] gathers row r's scaled sums over the whole weight row; storeRows folds its eight lanes
  // at the end.
  startRows<R>(in.codes, in, r0, acc, q, st);
  std::size_t c = 0;
  for (; c + 2 <= chunks; c += 2) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32 + 32));
    const __m256i lo0 = _mm256_and_si256(v0, mask);
    // AVX2 has no byte shift, so the 16-bit shift drags bits of the neighbouring byte in; the mask
    // removes them.
    const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi16(v0, 4), mask);
    const __m256i lo1 = _mm256_and_si256(v1, mask);
    const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(v1, 4), mask);
    const __m256 ws = _mm256_loadu_ps(pairedScale + c * 4);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::int8_t* x = q[r] + c * 64;
      // maddubs takes its first operand as unsigned and its second as signed, hence nibbles first
      // and codes second. With nibbles up to 15 and codes within ±127 a pair reaches 3810 and the
      // sum of both halves 7620, so the 16-bit lanes do not saturate.
      const __m256i s0 = _mm256_add_epi16(
          _mm256_maddubs_epi16(lo0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))),
          _mm256_maddubs_epi16(hi0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32))));
      const __m256i s1 = _mm256_add_epi16(
          _mm256_maddubs_epi16(lo1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 64))),
          _mm256_maddubs_epi16(hi1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 96))));
      // Multiplying by ones adds neighbouring 16-bit sums into 32-bit lanes: in i0 lanes 0 to 3
      // belong to the chunk's first block and 4 to 7 to its second.
      const __m256i i0 = _mm256_madd_epi16(s0, ones), i1 = _mm256_madd_epi16(s1, ones);
      // Adds lanes 0 and 2, and 1 and 3, within each 128-bit half, giving blocks 0, 0, 2, 2 in the
      // low half and 1, 1, 3, 3 in the high one. pairedScale and the paired steps must use this
      // same order, or sums would be scaled by another block's factors.
      const __m256i u =
          _mm256_add_epi32(_mm256_unpacklo_epi64(i0, i1), _mm256_unpackhi_epi64(i0, i1));
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(u),
                               _mm256_mul_ps(ws, _mm256_loadu_ps(st[r] + c * 4)), acc[r]);
    }
  }
  // An odd chunk count leaves one chunk with no partner. Its eight lanes stay unfolded, four per
  // block, which is why its scales and steps are stored four times each.
  if (c < chunks) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32));
    const __m256i lo = _mm256_and_si256(v, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
    const __m256 ws = _mm256_loadu_ps(pairedScale + c * 4);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[r] + c * 64));
      const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[r] + c * 64 + 32));
      const __m256i s =
          _mm256_add_epi16(_mm256_maddubs_epi16(lo, xe), _mm256_maddubs_epi16(hi, xo));
      const __m256 f = _mm256_cvtepi32_ps(_mm256_madd_epi16(s, ones));
      acc[r] = _mm256_fmadd_ps(f, _mm256_mul_ps(ws, _mm256_loadu_ps(st[r] + c * 4)), acc[r]);
    }
  }
  // `bias` here holds finished terms per input row, not per weight group, so each is added once,
  // after all chunks.
  storeRows<R>(acc, bias, in, r0, n);
}

CORLITH_AVX2 inline __m256i words(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// One chunk's quarters of 16 weights against its 64 int16 codes: 8 lanes of sums.
CORLITH_AVX2 inline __m256i quarterSums(const __m256i* part, const std::int16_t* x) {
  // Each lane adds eight products of a nibble and a code, at most 8·15·32767 = 3932040 in size.
  // Even after two lanes are folded together the sum stays below 2^24, so its conversion to float
  // is exact.
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(part[0], words(x)),
                                           _mm256_madd_epi16(part[1], words(x + 16))),
                          _mm256_add_epi32(_mm256_madd_epi16(part[2], words(x + 32)),
                                           _mm256_madd_epi16(part[3], words(x + 48))));
}

// One 4-bit weight row against input rows [r0, r0 + R) of int16 codes (fourBitWords): each
// 16-bit lane of weight bytes holds four nibbles, shifted out in place to meet the codes at
// indices 0, 1, 2 and 3 mod 4. Two chunks of 64 at a time, as fourBitRows.
template <int R>
CORLITH_AVX2 inline void fourBitWordRows(const std::uint8_t* w, const float* pairedScale,
                                         const float* bias, const ByteInputs& in, int r0,
                                         std::size_t n) {
  const std::size_t chunks = in.K / 64;
  const __m256i mask = _mm256_set1_epi16(0x0f);
  __m256 acc[R];
  const std::int16_t* q[R];
  const float* st[R];
  startRows<R>(in.wide, in, r0, acc, q, st);
  // The lambda's body is a function of its own, so it has to carry the target attribute itself to
  // use AVX2 intrinsics.
  auto quarters = [&](std::size_t c, __m256i* part) CORLITH_AVX2 {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32));
    part[0] = _mm256_and_si256(v, mask);
    part[1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
    part[2] = _mm256_and_si256(_mm256_srli_epi16(v, 8), mask);
    // The logical shift by 12 leaves just the top nibble, so no mask is needed: a lane of 0x4321
    // yields 1, 2, 3 and 4 for parts 0 to 3.
    part[3] = _mm256_srli_epi16(v, 12);
  };
  std::size_t c = 0;
  for (; c + 2 <= chunks; c += 2) {
    __m256i a[4], b[4];
    // The nibbles are unpacked once here, outside the row loop, and shared by all R input rows of
    // the pass.
    quarters(c, a);
    quarters(c + 1, b);
    const __m256 ws = _mm256_loadu_ps(pairedScale + c * 4);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::int16_t* x = q[r] + c * 64;
      const __m256i i0 = quarterSums(a, x), i1 = quarterSums(b, x + 64);
      // The 16-bit lanes 0 to 7 of a chunk cover values 0 to 31, so the block order after this
      // fold is the one fourBitRows gets, and both loops can share one layout of scales and steps.
      const __m256i u =
          _mm256_add_epi32(_mm256_unpacklo_epi64(i0, i1), _mm256_unpackhi_epi64(i0, i1));
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(u),
                               _mm256_mul_ps(ws, _mm256_loadu_ps(st[r] + c * 4)), acc[r]);
    }
  }
  // As in fourBitRows, the unpaired chunk keeps four lanes per block and uses the layout with each
  // factor repeated four times.
  if (c < chunks) {
    __m256i a[4];
    quarters(c, a);
    const __m256 ws = _mm256_loadu_ps(pairedScale + c * 4);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::int16_t* x = q[r] + c * 64;
      const __m256i i0 = quarterSums(a, x);
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0),
                               _mm256_mul_ps(ws, _mm256_loadu_ps(st[r] + c * 4)), acc[r]);
    }
  }
  storeRows<R>(acc, bias, in, r0, n);
}

// One 8-bit weight row (codes widened to int16) against input rows [r0, r0 + R) of int16
// codes: pairs of code·q stay within int32 (2·255·32767). Two blocks at a time: their sums share
// one vector (hadd: lanes b, b, b + 1, b + 1 in each half), so one conversion and one scaling
// serve both; a last odd block alone.
template <int R>
CORLITH_AVX2 inline void eightBitRows(const std::uint8_t* w, const float* pairedScale,
                                      const float* scale, int shift, const float* bias,
                                      const ByteInputs& in, int r0, std::size_t n) {
  const std::size_t blocks = in.K / 32;
  __m256 acc[R];
  const std::int16_t* q[R];
  const float* ps[R];
  startRows<R>(in.wide, in, r0, acc, q, ps);
  const float* st[R];
#pragma GCC unroll 8
  // Plain steps per block are needed besides the paired ones because pairedStep has no entry for a
  // last odd block.
  for (int r = 0; r < R; ++r) st[r] = in.step + static_cast<std::size_t>(r0 + r) * blocks;
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 32));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 32 + 32));
    // Weight codes are unsigned, 0 to 255, so they are zero-extended; sign extension would turn
    // codes from 128 up into negative numbers.
    const __m256i w00 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v0));
    const __m256i w01 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v0, 1));
    const __m256i w10 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v1));
    const __m256i w11 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v1, 1));
    const __m256 ws = _mm256_loadu_ps(pairedScale + b * 4);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::int16_t* x = q[r] + b * 32;
      const __m256i s0 =
          _mm256_add_epi32(_mm256_madd_epi16(w00, words(x)), _mm256_madd_epi16(w01, words(x + 16)));
      const __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(w10, words(x + 32)),
                                          _mm256_madd_epi16(w11, words(x + 48)));
      // After the horizontal add a lane holds eight products, at most 8·255·32767 = 66844680 in
      // size, well within int32. The lane order differs from the 4-bit loops', so their paired
      // factors cannot be used here.
      const __m256 f = _mm256_cvtepi32_ps(_mm256_hadd_epi32(s0, s1));
      acc[r] = _mm256_fmadd_ps(f, _mm256_mul_ps(ws, _mm256_loadu_ps(ps[r] + b * 4)), acc[r]);
    }
  }
  // Reached when K is an odd multiple of 32: K = 96 gives three blocks, of which b = 2 remains.
  // Its scale comes straight from its weight group and its step from the row's plain steps, each
  // broadcast to all lanes.
  if (b < blocks) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 32));
    const __m256i w0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
    const __m256i w1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
    const __m256 ws = _mm256_broadcast_ss(scale + (b >> shift));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::int16_t* x = q[r] + b * 32;
      const __m256i s =
          _mm256_add_epi32(_mm256_madd_epi16(w0, words(x)), _mm256_madd_epi16(w1, words(x + 16)));
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s),
                               _mm256_mul_ps(ws, _mm256_broadcast_ss(st[r] + b)), acc[r]);
    }
  }
  storeRows<R>(acc, bias, in, r0, n);
}

// Input rows a pass over a weight row.
#ifndef CORLITH_BYTE_ROWS_A_PASS
#define CORLITH_BYTE_ROWS_A_PASS 4
#endif
// Must lie between 1 and 8: the switch in byteRows handles at most seven leftover rows, so a
// larger pass could leave output rows unwritten.
constexpr int rowsAPass = CORLITH_BYTE_ROWS_A_PASS;

// Handles each weight row in turn: decodes its scales and biases, spreads the scales over the
// loops' lanes, computes the bias terms for all input rows, then runs over the input rows in
// passes. Everything in scratch is rewritten for the next weight row, so concurrent calls need
// separate scratch buffers.
template <StoredScale S>
CORLITH_AVX2 void byteRows(const WeightRun& run, std::size_t count, const ByteInputs& in,
                           float* scratch) {
  const std::size_t groups = run.groupsPerRow;
  const std::size_t K = static_cast<std::size_t>(run.K);
  // Scratch is cut into K / 8 paired scales, one scale and one bias per group, then the bias
  // terms. Those come last because biasTermsOf rounds their count up to a multiple of eight.
  float* paired = scratch;
  float* scale = scratch + K / 8;
  float* bias = scale + groups;
  float* terms = bias + groups;
  // Turns a block index into its group index by a shift, which requires groupSize to be 32 times a
  // power of two. Groups of 128 give shift 2, so block 5 falls in group 1.
  int shift = 0;
  while ((32 << shift) < run.groupSize) ++shift;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* w = run.w + i * run.rowBytes;
    // Scales and biases of all weight rows lie end to end, so row i's begin at i·groups.
    const std::size_t first = i * groups;
    for (std::size_t g = 0; g < groups; ++g) {
      scale[g] = _mm_cvtss_f32(storedScale<S>(run.scales, first + g));
      // A null `biases` gives zero for every group, which lets weights without biases take the
      // same path.
      const float b = run.biases ? _mm_cvtss_f32(storedScale<S>(run.biases, first + g)) : 0.0f;
      bias[g] = b;
    }
    // Each block's scale in the lanes the loops' sums of it take.
    const std::size_t chunks = K / 64;
    // The two widths need different lane orders because eightBitRows folds by a horizontal add and
    // the 4-bit loops by unpacking. K / 64 rounds down, so a last odd 8-bit block gets no entry
    // here.
    if (run.bits == 8) {
      for (std::size_t c = 0; c < chunks; ++c) {
        const float s0 = scale[(2 * c) >> shift], s1 = scale[(2 * c + 1) >> shift];
        _mm256_storeu_ps(paired + c * 8, _mm256_setr_ps(s0, s0, s1, s1, s0, s0, s1, s1));
      }
    } else {
      std::size_t c = 0;
      // With groups of 64, shift is 1 and blocks 0 to 3 map to groups 0, 0, 1, 1, so the vector
      // holds the scales of groups 0, 0, 1, 1, 0, 0, 1, 1.
      for (; c + 2 <= chunks; c += 2) {
        const float s0 = scale[(2 * c) >> shift], s1 = scale[(2 * c + 1) >> shift];
        const float s2 = scale[(2 * c + 2) >> shift], s3 = scale[(2 * c + 3) >> shift];
        _mm256_storeu_ps(paired + c * 4, _mm256_setr_ps(s0, s0, s2, s2, s1, s1, s3, s3));
      }
      // The offset c·4 still starts a fresh vector of eight, as c is even here; with one chunk it
      // fills exactly the K / 8 = 8 floats reserved.
      if (c < chunks) {
        const float s0 = scale[(2 * c) >> shift], s1 = scale[(2 * c + 1) >> shift];
        _mm256_storeu_ps(paired + c * 4, _mm256_setr_ps(s0, s0, s0, s0, s1, s1, s1, s1));
      }
    }
    // Has to precede the passes, since each adds its slice of `terms` in storeRows.
    biasTermsOf(bias, in, terms);
    int r = 0;
    // Each pass rereads the weight row against the next rowsAPass input rows; 9 rows at 4 a pass
    // take two passes and leave one row for the switch.
    for (; r + rowsAPass <= in.rows; r += rowsAPass) {
      // For 4-bit weights a null in.codes is what selects the int16 loop, so a caller with int16
      // codes must leave that pointer null and set `wide`.
      if (run.bits == 4 && !in.codes)
        fourBitWordRows<rowsAPass>(w, paired, terms, in, r, i);
      else if (run.bits == 4)
        fourBitRows<rowsAPass>(w, paired, terms, in, r, i);
      else
        eightBitRows<rowsAPass>(w, paired, scale, shift, terms, in, r, i);
    }
    switch (in.rows - r) {
#define CORLITH_BYTE_ROWS(k)                                       \
  case k:                                                          \
    if constexpr (k < rowsAPass) {                                 \
      if (run.bits == 4 && !in.codes)                              \
        fourBitWordRows<k>(w, paired, terms, in, r, i);            \
      else if (run.bits == 4)                                      \
        fourBitRows<k>(w, paired, terms, in, r, i);                \
      else                                                         \
        eightBitRows<k>(w, paired, scale, shift, terms, in, r, i); \
    }                                                              \
    break;
      // Cases not below rowsAPass have empty bodies, as the loop above leaves fewer rows than
      // that; at 4 a pass just 3, 2 and 1 do work.
      CORLITH_BYTE_ROWS(7)
      CORLITH_BYTE_ROWS(6)
      CORLITH_BYTE_ROWS(5)
      CORLITH_BYTE_ROWS(4)
      CORLITH_BYTE_ROWS(3)
      CORLITH_BYTE_ROWS(2)
      CORLITH_BYTE_ROWS(1)
#undef CORLITH_BYTE_ROWS
      default:
        // No rows are left over when in.rows is a multiple of rowsAPass.
        break;
    }
  }
}

}  // namespace

// Picks the scale format once for the whole run, so decoding each group's scale involves no test
// of the type.
CORLITH_AVX2 void byteRowsAvx2(const WeightRun& run, std::size_t count, const ByteInputs& in,
                               float* scratch) {
  switch (run.scaleType) {
    case StoredScale::float32:
      return byteRows<StoredScale::float32>(run, count, in, scratch);
    case StoredScale::float16:
      return byteRows<StoredScale::float16>(run, count, in, scratch);
    case StoredScale::bfloat16:
      return byteRows<StoredScale::bfloat16>(run, count, in, scratch);
  }
}

// Works in two stages: each block of 32 is rounded to codes in natural order with its step and
// sum, then codes and steps are rearranged for the loop that `layout` names. The second stage
// reads the first's output in place, so the order matters.
CORLITH_AVX2 void roundBytesAvx2(const float* x, std::size_t K, RoundedLayout layout,
                                 std::int8_t* codes, std::int16_t* wide, float* step,
                                 float* pairedStep, std::int32_t* blockSum) {
  const bool split = layout == RoundedLayout::fourBitBytes;
  const bool fourBit = layout != RoundedLayout::eightBitWords;
  const float most = split ? byteRoundedMax : roundedMax;
  // Negative zero has just the sign bit set, so andnot with it yields absolute values.
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // Undoes the two packs below: they leave each vector's low four codes in the first half and its
  // high four in the second, and this order brings them back together.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t b = 0; b < K / 32; ++b) {
    const float* p = x + b * 32;
    const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8);
    const __m256 v2 = _mm256_loadu_ps(p + 16), v3 = _mm256_loadu_ps(p + 24);
    const __m256 m =
        _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                      _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
    // Folds the eight maxima to four, then two, then one.
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float amax = _mm_cvtss_f32(h);
    step[b] = amax / most;
    // An all-zero block would divide by zero, so its inverse is set to 0: codes and step all
    // become 0. Otherwise, with a largest value of 12.7 and byte codes up to 127, the step is 0.1
    // and 3.14 becomes code 31, standing for 3.1.
    const __m256 inverse = _mm256_set1_ps(amax > 0.0f ? most / amax : 0.0f);
    // Rounds by the processor's current mode, to nearest with ties to even by default. Scaled
    // values stay within the code range, so the saturating packs below do not clip them.
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, inverse));
    const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, inverse));
    const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(v2, inverse));
    const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(v3, inverse));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3));
    // Adds the eight lanes by folding halves, then pairs. The sum is taken before any reordering,
    // so it does not depend on the layout.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    blockSum[b] = _mm_cvtsi128_si32(s);
    if (split) {
      const __m256i bytes = _mm256_permutevar8x32_epi32(
          _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3)), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + b * 32), bytes);
    } else {
      // packs interleaves the halves of 128 bits: put them back in order.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + b * 32),
                          _mm256_permute4x64_epi64(_mm256_packs_epi32(i0, i1), 0xd8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + b * 32 + 16),
                          _mm256_permute4x64_epi64(_mm256_packs_epi32(i2, i3), 0xd8));
    }
  }
  if (layout == RoundedLayout::fourBitWords) {
    // Per 64 codes those at indices 0 mod 4, then 1, 2 and 3 mod 4.
    for (std::size_t c = 0; c < K / 64; ++c) {
      std::int16_t* at = wide + c * 64;
      // The codes are copied out first because the permutation writes over positions it has yet to
      // read. Code 5, for example, goes to 16 + 1 = 17, where it meets the second nibble of 16-bit
      // lane 1.
      std::int16_t ordered[64];
      for (int i = 0; i < 64; ++i) ordered[i] = at[i];
      for (int i = 0; i < 64; ++i) at[(i % 4) * 16 + i / 4] = ordered[i];
    }
  }
  // Must return here: the paired steps written further down follow the 4-bit loops' order and
  // would overwrite these.
  if (!fourBit) {
    for (std::size_t c = 0; c < K / 64; ++c) {
      const float s0 = step[2 * c], s1 = step[2 * c + 1];
      _mm256_storeu_ps(pairedStep + c * 8, _mm256_setr_ps(s0, s0, s1, s1, s0, s0, s1, s1));
    }
    return;
  }
  // The int16 layout skips this, having been reordered above, but shares the paired steps that
  // follow.
  if (split) {
    // Per 64 codes: evens then odds (each lane's evens to its low half, then the halves joined).
    const __m256i halves = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0,
                                            2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (std::size_t c = 0; c < K / 64; ++c) {
      __m256i* at = reinterpret_cast<__m256i*>(codes + c * 64);
      const __m256i a =
          _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(at), halves), 0xd8);
      const __m256i b =
          _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(at + 1), halves), 0xd8);
      // Both vectors were loaded before the first store, so working in place loses nothing. The
      // evens of values 0 to 31 fill the low 128 bits and those of 32 to 63 the high, keeping each
      // block in its own half.
      _mm256_storeu_si256(at, _mm256_permute2x128_si256(a, b, 0x20));
      _mm256_storeu_si256(at + 1, _mm256_permute2x128_si256(a, b, 0x31));
    }
  }
  // Per pair of chunks the lanes fourBitRows sums them in: blocks 0, 0, 2, 2, 1, 1, 3, 3.
  const std::size_t chunks = K / 64;
  for (std::size_t c = 0; c + 2 <= chunks; c += 2) {
    const float* d = step + 2 * c;
    // c / 2 · 8 equals c · 4 for even c, the offset at which the 4-bit loops read.
    _mm256_storeu_ps(pairedStep + c / 2 * 8,
                     _mm256_setr_ps(d[0], d[0], d[2], d[2], d[1], d[1], d[3], d[3]));
  }
  // The unpaired chunk's two steps are repeated four times each, matching its unfolded sums.
  if (chunks % 2) {
    const float* d = step + 2 * (chunks - 1);
    _mm256_storeu_ps(pairedStep + (chunks - 1) / 2 * 8,
                     _mm256_setr_ps(d[0], d[0], d[0], d[0], d[1], d[1], d[1], d[1]));
  }
}

}  // namespace corlith::nn::detail
