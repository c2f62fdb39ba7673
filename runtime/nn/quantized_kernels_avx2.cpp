// AVX2 + FMA loops; see quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/avx2_helpers.h"
#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/stored_scale_x86.h"

#define CORLITH_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace corlith::nn::detail {

namespace {

// See the AVX-512 loops: the hardware prefetcher stops at page boundaries.
constexpr int prefetchDistance = 4096;
// The decode passes: further ahead and into L2 only, as in the AVX-512 loops.
constexpr int decodePrefetchDistance = 8192;

// Up to 8 consecutive scales (or biases) from element i as float32 lanes, the rest zero.
// Whole: all 8 elements from i on lie in the array (later rows follow), so a part chunk loads
// them at once and masks the lanes past n.
template <StoredScale S, bool Whole>
CORLITH_AVX2 inline __m256 storedScales(const void* p, std::size_t i, int n) {
  if constexpr (S == StoredScale::float32) {
    const float* f = static_cast<const float*>(p) + i;
    if (n == 8) return _mm256_loadu_ps(f);
    const __m256i lanes =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_maskload_ps(f, lanes);
  } else {
    const std::uint16_t* h = static_cast<const std::uint16_t*>(p) + i;
    __m128i v;
    if (n == 8) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    } else if constexpr (Whole) {
      // The lanes past n hold later rows' values: masked to zero, whatever they are.
      v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)),
                        _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<short>(n)),
                                        _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    } else {
      // Lane by lane (a run's last row: the array may end with it). Halves written to the stack
      // and read back as one vector wait for the stores to retire.
      v = _mm_setzero_si128();
      switch (n) {
        case 7:
          v = _mm_insert_epi16(v, h[6], 6);
          [[fallthrough]];
        case 6:
          v = _mm_insert_epi16(v, h[5], 5);
          [[fallthrough]];
        case 5:
          v = _mm_insert_epi16(v, h[4], 4);
          [[fallthrough]];
        case 4:
          v = _mm_insert_epi16(v, h[3], 3);
          [[fallthrough]];
        case 3:
          v = _mm_insert_epi16(v, h[2], 2);
          [[fallthrough]];
        case 2:
          v = _mm_insert_epi16(v, h[1], 1);
          [[fallthrough]];
        default:
          v = _mm_insert_epi16(v, h[0], 0);
      }
    }
    if constexpr (S == StoredScale::float16) return _mm256_cvtph_ps(v);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
  }
}

CORLITH_AVX2 inline __m256 firstLanes(const float* p, int n) {
  if (n == 8) return _mm256_loadu_ps(p);
  return _mm256_maskload_ps(
      p, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

struct PassRows {
  const std::uint8_t* w;
  const void* scales;
  const void* biases;
  std::size_t first;
};

// The products scale·step of each (weight row, input row, group) are made for up to this many
// groups at once, 8 to a vector, and kept on the stack for the groups' multiply-adds: the group
// loop itself then holds only the integer products and one multiply-add per group and pair.
constexpr int groupChunk = 8;

// group(jg) for the chunk's groups; a whole chunk of one input row's groups unrolled: the loop's
// own branches and index arithmetic otherwise take issue slots from the stream.
template <int R, class Group>
__attribute__((always_inline)) CORLITH_AVX2 inline void eachGroup(int inChunk, Group& group) {
  if (R == 1 && inChunk == groupChunk) {
#pragma GCC unroll 8
    for (int jg = 0; jg < groupChunk; ++jg) group(jg);
  } else {
    for (int jg = 0; jg < inChunk; ++jg) group(jg);
  }
}

// For the groups [c0, c0 + inChunk) of each (weight row, input row) pair: scale·step stored,
// and bias·groupSum added lane by lane into the pair's bias lanes (a partial chunk's missing
// lanes are zero on both sides).
template <StoredScale S, bool Whole, int W, int R>
__attribute__((always_inline)) CORLITH_AVX2 inline void fillScaleSteps(
    const WeightRun& run, const PassRows& p, const RoundedInputs& in, int c0, int inChunk,
    float (&scaleSteps)[W][R][groupChunk], __m256 (&biasLanes)[W][R]) {
  __m256 steps[R], sums[R] = {};  // read only with biases, which gcc cannot follow
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    steps[r] = firstLanes(in.groupStep[r] + c0, inChunk);
    if (p.biases) sums[r] = firstLanes(in.groupSum[r] + c0, inChunk);
  }
#pragma GCC unroll 8
  for (int i = 0; i < W; ++i) {
    const std::size_t at = (p.first + i) * run.groupsPerRow + c0;
    const __m256 scales = storedScales<S, Whole>(p.scales, at, inChunk);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm256_store_ps(scaleSteps[i][r], _mm256_mul_ps(scales, steps[r]));
    if (p.biases) {
      const __m256 biases = storedScales<S, Whole>(p.biases, at, inChunk);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        biasLanes[i][r] = _mm256_fmadd_ps(biases, sums[r], biasLanes[i][r]);
    }
  }
}

// The lane sums of four vectors, each summed the same way whatever its place.
CORLITH_AVX2 inline __m128 horizontalSums4(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// Every pair's result: its scaled lanes and its bias lanes added, then the lanes summed, four
// pairs at a time.
template <int W, int R>
__attribute__((always_inline)) CORLITH_AVX2 inline void storeSums(const RoundedInputs& in,
                                                                  const __m256 (&acc)[W][R],
                                                                  const __m256 (&biasLanes)[W][R],
                                                                  std::size_t n0) {
  constexpr int pairs = W * R, padded = (pairs + 3) / 4 * 4;
  __m256 v[padded];
#pragma GCC unroll 8
  for (int k = 0; k < padded; ++k)
    v[k] =
        k < pairs ? _mm256_add_ps(acc[k / R][k % R], biasLanes[k / R][k % R]) : _mm256_setzero_ps();
  alignas(16) float sums[padded];
#pragma GCC unroll 8
  for (int k = 0; k < padded; k += 4)
    _mm_store_ps(sums + k, horizontalSums4(v[k], v[k + 1], v[k + 2], v[k + 3]));
#pragma GCC unroll 8
  for (int k = 0; k < pairs; ++k) in.out[k % R][n0 + k / R] = sums[k];
}

// W weight rows and R input rows, Blocks blocks of 32 weights a group; 16-bit products summed in
// pairs (no saturation), the integer sums of a group kept in int32 and converted once per group,
// then scaled by scale·step into 8 float lanes per pair. The bias terms gather in 8 lanes of
// their own, added to the scaled lanes before the lanes are summed. Every pair takes the same
// operations in the same order whatever W and R are.
template <int Bits, StoredScale S, bool Whole, int W, int R, int Blocks>
CORLITH_AVX2 void pass(const WeightRun& run, const PassRows& p, const RoundedInputs& in,
                       std::size_t n0) {
  const __m256i lowNibbles = _mm256_set1_epi16(0x0F);
  const int groups = run.K / run.groupSize;
  // Blocks per 64-byte cache line: a prefetch for the first block of each.
  constexpr int blocksPerLine = Bits == 4 ? 4 : 2;
  __m256 acc[W][R], biasLanes[W][R];
#pragma GCC unroll 8
  for (int i = 0; i < W; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[i][r] = biasLanes[i][r] = _mm256_setzero_ps();
  alignas(32) float scaleSteps[W][R][groupChunk];
  for (int c0 = 0; c0 < groups; c0 += groupChunk) {
    const int inChunk = groups - c0 < groupChunk ? groups - c0 : groupChunk;
    fillScaleSteps<S, Whole, W, R>(run, p, in, c0, inChunk, scaleSteps, biasLanes);
    auto group = [&](int jg) __attribute__((always_inline)) CORLITH_AVX2 {
      const std::size_t g = static_cast<std::size_t>(c0) + jg;
      __m256i dot[W][R];
#pragma GCC unroll 8
      for (int i = 0; i < W; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) dot[i][r] = _mm256_setzero_si256();
      auto block = [&](int j) __attribute__((always_inline)) CORLITH_AVX2 {
        const std::size_t b = g * Blocks + j;
#pragma GCC unroll 8
        for (int i = 0; i < W; ++i) {
          const std::uint8_t* wi = p.w + i * run.rowBytes + b * (Bits * 4);
          if ((jg * Blocks + j) % blocksPerLine == 0)  // c0 is a multiple of 8
            _mm_prefetch(reinterpret_cast<const char*>(wi + decodePrefetchDistance), _MM_HINT_T1);
          __m256i first, second;  // the values paired with x's first and second 16
          if constexpr (Bits == 4) {
            __m256i wide =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wi)));
            first = _mm256_and_si256(wide, lowNibbles);
            second = _mm256_srli_epi16(wide, 4);
          } else {
            first = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wi)));
            second =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wi + 16)));
          }
#pragma GCC unroll 8
          for (int r = 0; r < R; ++r) {
            const std::int16_t* xr = in.q[r] + b * 32;
            dot[i][r] = _mm256_add_epi32(
                dot[i][r],
                _mm256_add_epi32(
                    _mm256_madd_epi16(first,
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr))),
                    _mm256_madd_epi16(
                        second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr + 16)))));
          }
        }
      };
      // Several input rows fill the registers: their blocks are not unrolled.
      if constexpr (R >= 4) {
#pragma GCC unroll 1
        for (int j = 0; j < Blocks; ++j) block(j);
      } else {
#pragma GCC unroll 4
        for (int j = 0; j < Blocks; ++j) block(j);
      }
#pragma GCC unroll 8
      for (int i = 0; i < W; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          acc[i][r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[i][r]),
                                      _mm256_broadcast_ss(scaleSteps[i][r] + jg), acc[i][r]);
    };
    eachGroup<R>(inChunk, group);
  }
  storeSums<W, R>(in, acc, biasLanes, n0);
}

// 4-bit weights in groups of 64 or 128, codes in chunk quarters: 32 bytes of a row, read as 16
// lanes of 16 bits, hold four nibbles a lane, and the codes each nibble meets sit in that lane
// of the chunk's quarters. The nibbles are shifted and masked out in place, so a chunk of 64
// weights takes one load, three shifts and three masks per weight row, and per input row four
// 16-bit multiply-adds summed in int32 (whole groups, converted once each, as in `pass`).
template <StoredScale S, bool Whole, int W, int R, int Chunks>
CORLITH_AVX2 void passQuarters(const WeightRun& run, const PassRows& p, const RoundedInputs& in,
                               std::size_t n0) {
  const __m256i lowNibbles = _mm256_set1_epi16(0x0F);
  const int groups = run.K / run.groupSize;
  __m256 acc[W][R], biasLanes[W][R];
#pragma GCC unroll 8
  for (int i = 0; i < W; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[i][r] = biasLanes[i][r] = _mm256_setzero_ps();
  alignas(32) float scaleSteps[W][R][groupChunk];
  for (int c0 = 0; c0 < groups; c0 += groupChunk) {
    const int inChunk = groups - c0 < groupChunk ? groups - c0 : groupChunk;
    fillScaleSteps<S, Whole, W, R>(run, p, in, c0, inChunk, scaleSteps, biasLanes);
    auto group = [&](int jg) __attribute__((always_inline)) CORLITH_AVX2 {
      const std::size_t g = static_cast<std::size_t>(c0) + jg;
#pragma GCC unroll 8
      for (int i = 0; i < W; ++i) {
        __m256i dot[R];
#pragma GCC unroll 4
        for (int k = 0; k < Chunks; ++k) {
          const std::size_t c = g * Chunks + k;
          const std::uint8_t* wi = p.w + i * run.rowBytes + c * 32;
          if ((jg * Chunks + k) % 2 == 0)  // once per 64-byte line (c0 is a multiple of 8)
            _mm_prefetch(reinterpret_cast<const char*>(wi + decodePrefetchDistance), _MM_HINT_T1);
          const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wi));
          const __m256i n[4] = {_mm256_and_si256(v, lowNibbles),
                                _mm256_and_si256(_mm256_srli_epi16(v, 4), lowNibbles),
                                _mm256_and_si256(_mm256_srli_epi16(v, 8), lowNibbles),
                                _mm256_srli_epi16(v, 12)};
#pragma GCC unroll 8
          for (int r = 0; r < R; ++r) {
            const __m256i* xr = reinterpret_cast<const __m256i*>(in.q[r] + c * 64);
            const __m256i sum = _mm256_add_epi32(
                _mm256_add_epi32(_mm256_madd_epi16(n[0], _mm256_loadu_si256(xr)),
                                 _mm256_madd_epi16(n[1], _mm256_loadu_si256(xr + 1))),
                _mm256_add_epi32(_mm256_madd_epi16(n[2], _mm256_loadu_si256(xr + 2)),
                                 _mm256_madd_epi16(n[3], _mm256_loadu_si256(xr + 3))));
            dot[r] = k == 0 ? sum : _mm256_add_epi32(dot[r], sum);
            // Scaled as soon as the group is whole: a row's integer sums are dead before the
            // next row's begin, so three or four input rows keep their accumulators in
            // registers.
            if (k == Chunks - 1)
              acc[i][r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[r]),
                                          _mm256_broadcast_ss(scaleSteps[i][r] + jg), acc[i][r]);
          }
        }
      }
    };
    eachGroup<R>(inChunk, group);
  }
  storeSums<W, R>(in, acc, biasLanes, n0);
}

// Fewer rows per pass than AVX-512: 16 vector registers. 8-bit weights one row a pass: four
// rows walked side by side ran faster from L2 but read 11 GB/s from memory where one row's plain
// stream read 16-18 (Zen 3, one thread; two input rows 13.6 against 12.4 with two weight rows).
template <int R, int Bits>
constexpr int rowsPerPass = Bits == 8 ? 1
                            : R == 1  ? 4
                            : R <= 2  ? 2
                                      : 1;

// Whether a pass of W rows from row n can read its part chunk's scales 8 at a time: later rows of
// the run hold the elements past its last row's.
template <int W>
inline bool wholeReads(const WeightRun& run, std::size_t n, std::size_t count) {
  const std::size_t part = run.groupsPerRow % groupChunk;
  return part == 0 || (n + W) * run.groupsPerRow + groupChunk - part <= count * run.groupsPerRow;
}

template <int R, StoredScale S, int Bits, int Blocks>
CORLITH_AVX2 void walkRunBlocks(const WeightRun& run, std::size_t count, const RoundedInputs& in) {
  constexpr int W = rowsPerPass<R, Bits>;
  std::size_t n = 0;
  for (; n + W <= count; n += W) {
    const PassRows rows{run.w + n * run.rowBytes, run.scales, run.biases, n};
    if (wholeReads<W>(run, n, count))
      pass<Bits, S, true, W, R, Blocks>(run, rows, in, n);
    else
      pass<Bits, S, false, W, R, Blocks>(run, rows, in, n);
  }
  for (; n < count; ++n)
    pass<Bits, S, false, 1, R, Blocks>(run, {run.w + n * run.rowBytes, run.scales, run.biases, n},
                                       in, n);
}

template <int W, int R, StoredScale S, int Chunks>
CORLITH_AVX2 void walkQuartersBy(const WeightRun& run, std::size_t count, const RoundedInputs& in) {
  std::size_t n = 0;
  for (; n + W <= count; n += W) {
    const PassRows rows{run.w + n * run.rowBytes, run.scales, run.biases, n};
    if (wholeReads<W>(run, n, count))
      passQuarters<S, true, W, R, Chunks>(run, rows, in, n);
    else
      passQuarters<S, false, W, R, Chunks>(run, rows, in, n);
  }
  for (; n < count; ++n)
    passQuarters<S, false, 1, R, Chunks>(run, {run.w + n * run.rowBytes, run.scales, run.biases, n},
                                         in, n);
}

// The quarter passes keep fewer registers per pair: two weight rows for up to four input rows.
// One input row takes two weight rows a pass where rows are short and one where they hold 1,024
// weights or more: from memory one row's plain stream read 15-16 GB/s at 1,536-8,192 weights
// against 12-15 for four side by side. Short rows share each pass's fixed work: at 576 one row
// a pass read 10 GB/s where four read 15, and two a pass made the decode steps of SmolLM2 and of
// a 640-wide model with a 262,144-row head 1.02-1.09 times as fast as four (Zen 3, 1, 2 and 8
// threads).
template <int R, StoredScale S, int Chunks>
CORLITH_AVX2 void walkRunQuarters(const WeightRun& run, std::size_t count,
                                  const RoundedInputs& in) {
  if constexpr (R == 1)
    if (run.K >= 1024) return walkQuartersBy<1, R, S, Chunks>(run, count, in);
  return walkQuartersBy < R <= 4 ? 2 : 1, R, S, Chunks > (run, count, in);
}

template <int R, StoredScale S, int Bits>
CORLITH_AVX2 void walkRun(const WeightRun& run, std::size_t count, const RoundedInputs& in) {
  // The codes' order comes from decodeCodeOrder: 4-bit groups of 64 or more in chunk quarters.
  if constexpr (Bits == 4) {
    switch (run.groupSize) {
      case 32:
        return walkRunBlocks<R, S, Bits, 1>(run, count, in);
      case 64:
        return walkRunQuarters<R, S, 1>(run, count, in);
      default:
        return walkRunQuarters<R, S, 2>(run, count, in);
    }
  }
  switch (run.groupSize) {
    case 32:
      return walkRunBlocks<R, S, Bits, 1>(run, count, in);
    case 64:
      return walkRunBlocks<R, S, Bits, 2>(run, count, in);
    default:
      return walkRunBlocks<R, S, Bits, 4>(run, count, in);
  }
}

template <int R>
CORLITH_AVX2 void walkRunRows(const WeightRun& run, std::size_t count, const RoundedInputs& in) {
  const bool eight = run.bits == 8;
  switch (run.scaleType) {
    case StoredScale::float32:
      return eight ? walkRun<R, StoredScale::float32, 8>(run, count, in)
                   : walkRun<R, StoredScale::float32, 4>(run, count, in);
    case StoredScale::float16:
      return eight ? walkRun<R, StoredScale::float16, 8>(run, count, in)
                   : walkRun<R, StoredScale::float16, 4>(run, count, in);
    case StoredScale::bfloat16:
      return eight ? walkRun<R, StoredScale::bfloat16, 8>(run, count, in)
                   : walkRun<R, StoredScale::bfloat16, 4>(run, count, in);
  }
}

}  // namespace

// More than four input rows run as walks of three or four over the same run (16-64 KiB, so
// the later walks read it from L1 or L2): with more rows a pass no longer keeps its sums in the
// 16 registers. Each pair's operations do not depend on the rows walked with it.
CORLITH_AVX2 void decodeRowsAvx2(const WeightRun& run, std::size_t count, const RoundedInputs& in) {
  auto walk = [&](const RoundedInputs& rows) CORLITH_AVX2 {
    switch (rows.rows) {
      case 1:
        return walkRunRows<1>(run, count, rows);
      case 2:
        return walkRunRows<2>(run, count, rows);
      case 3:
        return walkRunRows<3>(run, count, rows);
      case 4:
        return walkRunRows<4>(run, count, rows);
      default:
        return;  // no rows
    }
  };
  // Up to four rows as given, not copied: a decode step makes tens of thousands of these calls.
  if (in.rows <= 4) return walk(in);
  for (int r0 = 0; r0 < in.rows;) {
    const int left = in.rows - r0;
    const int take = left <= 4 ? left : left <= 6 ? 3 : 4;
    RoundedInputs part{};
    part.rows = take;
    for (int r = 0; r < take; ++r) {
      part.q[r] = in.q[r0 + r];
      part.step[r] = in.step[r0 + r];
      part.stepWide[r] = in.stepWide[r0 + r];
      part.groupStep[r] = in.groupStep[r0 + r];
      part.groupSum[r] = in.groupSum[r0 + r];
      part.out[r] = in.out[r0 + r];
    }
    walk(part);
    r0 += take;
  }
}

namespace {
template <StoredScale S>
CORLITH_AVX2 void dequantize256(int bits, int groupSize, const std::uint8_t* packedRow,
                                const void* rowScales, const void* rowBiases,
                                std::size_t firstGroup, std::size_t groups, float* out) {
  const __m128i lowNibbles = _mm_set1_epi8(0x0F);
  for (std::size_t j = 0; j < groups; ++j) {
    const std::size_t group = firstGroup + j;
    const __m256 s = _mm256_broadcastss_ps(storedScale<S>(rowScales, group));
    const __m256 b =
        rowBiases ? _mm256_broadcastss_ps(storedScale<S>(rowBiases, group)) : _mm256_setzero_ps();
    const std::uint8_t* p = packedRow + group * groupSize * bits / 8;
    float* o = out + j * groupSize;
    auto put = [&](float* to, __m128i codes) CORLITH_AVX2 {
      __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes));
      // Rounded after the product, as the scalar loop does: the empty asm keeps the compiler
      // from fusing the product and the sum.
      __m256 product = _mm256_mul_ps(s, v);
      asm("" : "+v"(product));
      _mm256_storeu_ps(to, _mm256_add_ps(product, b));
    };
    if (bits == 8) {
      for (int i = 0; i < groupSize; i += 8)
        put(o + i, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)));
    } else {
      // 32 codes a load: every load checks the queued stores of the floats for a match in its
      // address's low 12 bits and waits on one, and the fewer loads the fewer waits (hot, one
      // row of 576 at a time, eight placements of the output, three rounds: 96 against 108 ns
      // a row on average).
      for (int i = 0; i < groupSize; i += 32) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i / 2));
        const __m128i lo = _mm_and_si128(raw, lowNibbles);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(raw, 4), lowNibbles);
        const __m128i first = _mm_unpacklo_epi8(lo, hi), second = _mm_unpackhi_epi8(lo, hi);
        put(o + i, first);
        put(o + i + 8, _mm_srli_si128(first, 8));
        put(o + i + 16, second);
        put(o + i + 24, _mm_srli_si128(second, 8));
      }
    }
  }
}
}  // namespace

CORLITH_AVX2 void dequantizeAffineAvx2(int bits, int groupSize, StoredScale type,
                                       const std::uint8_t* packedRow, const void* rowScales,
                                       const void* rowBiases, std::size_t firstGroup,
                                       std::size_t groups, float* out) {
  switch (type) {
    case StoredScale::float32:
      return dequantize256<StoredScale::float32>(bits, groupSize, packedRow, rowScales, rowBiases,
                                                 firstGroup, groups, out);
    case StoredScale::float16:
      return dequantize256<StoredScale::float16>(bits, groupSize, packedRow, rowScales, rowBiases,
                                                 firstGroup, groups, out);
    case StoredScale::bfloat16:
      return dequantize256<StoredScale::bfloat16>(bits, groupSize, packedRow, rowScales, rowBiases,
                                                  firstGroup, groups, out);
  }
}

namespace {
// The float weights 4 KiB ahead of the 64 bytes being read.
CORLITH_AVX2 inline void prefetchAhead(const float* w) {
  _mm_prefetch(reinterpret_cast<const char*>(w) + prefetchDistance, _MM_HINT_T0);
}
}  // namespace

CORLITH_AVX2 float dotAvx2(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    prefetchAhead(a + i);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = horizontalSum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

namespace {
// dotAvx2 of one weight row with R input rows at once, each row summed in dotAvx2's order.
template <int R>
CORLITH_AVX2 void dotRows256(const float* w, const float* x, std::size_t xStride, std::size_t n,
                             float* out) {
  __m256 s0[R], s1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) s0[r] = s1[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    prefetchAhead(w + i);
    const __m256 w0 = _mm256_loadu_ps(w + i), w1 = _mm256_loadu_ps(w + i + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
      s1[r] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + r * xStride + i + 8), s1[r]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 w0 = _mm256_loadu_ps(w + i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      s0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * xStride + i), s0[r]);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const float* xr = x + r * xStride;
    float s = horizontalSum(_mm256_add_ps(s0[r], s1[r]));
    for (std::size_t j = i; j < n; ++j) s += w[j] * xr[j];
    out[r] = s;
  }
}
}  // namespace

CORLITH_AVX2 void dotRowsAvx2(const float* w, const float* x, std::size_t xStride, int rows,
                              std::size_t n, float* out) {
  CORLITH_FOR_ROW_COUNT(dotRows256, rows, w, x, xStride, n, out);
}

CORLITH_AVX2 void axpyAvx2(float a, const float* x, float* y, std::size_t n) {
  const __m256 av = _mm256_set1_ps(a);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

}  // namespace corlith::nn::detail

namespace corlith::nn::detail {

namespace {
// As roundedCodes in the AVX-512 loops: int32 lanes holding the scalar loop's int16 codes.
CORLITH_AVX2 inline __m256i roundedCodes(__m256 x, __m256 inverse) {
  const __m256 shifter = _mm256_set1_ps(12582912.0f);  // 1.5·2^23
  __m256 product = _mm256_mul_ps(x, inverse);
  asm("" : "+x"(product));  // no fused multiply-add: the product is rounded first
  __m256 rounded = _mm256_sub_ps(_mm256_add_ps(product, shifter), shifter);
  rounded = _mm256_min_ps(_mm256_set1_ps(roundedMax),
                          _mm256_max_ps(_mm256_set1_ps(-roundedMax), rounded));
  __m256i codes = _mm256_cvttps_epi32(rounded);
  return _mm256_srai_epi32(_mm256_slli_epi32(codes, 16), 16);
}

// 16 int32 lanes (a, then b) as 16 int16 values in order; they fit, so packing saturates nothing.
CORLITH_AVX2 inline void storeCodes(std::int16_t* to, __m256i a, __m256i b) {
  __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), packed);
}

// Lanes 0, 2, ..., 14 (odd = false) or 1, 3, ..., 15 of the 16 int32 lanes a, b.
CORLITH_AVX2 inline __m256i everyOther(__m256i a, __m256i b, bool odd) {
  __m256 s = odd ? _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD)
                 : _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88);
  return _mm256_permute4x64_epi64(_mm256_castps_si256(s), 0xD8);
}
// 8 int32 lanes as 8 int16 values in order at `to`.
CORLITH_AVX2 inline void storeEightCodes(std::int16_t* to, __m256i a) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}
}  // namespace

CORLITH_AVX2 void roundRowAvx2(const float* x, int K, int groupSize, int bits, CodeOrder order,
                               std::int16_t* q, float* step, float* stepWide, float* groupSum) {
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const int blocksPerGroup = groupSize / roundedBlock;
  for (int g = 0; g < K / groupSize; ++g) {
    const float* xg = x + g * groupSize;
    // max(|x|, m) keeps m when x is NaN, as std::max(m, |x|) does.
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < groupSize; i += 8)
      m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(xg + i), absMask), m);
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    const float amax = _mm_cvtss_f32(h);
    const float d = amax / roundedMax;
    const __m256 inverse = _mm256_set1_ps(amax > 0.0f ? roundedMax / amax : 0.0f);
    float sum = 0.0f;
    for (int j = 0; j < blocksPerGroup; ++j) {
      const int b = g * blocksPerGroup + j;
      const float* xb = xg + j * 32;
      __m256i c[4];
      for (int k = 0; k < 4; ++k) c[k] = roundedCodes(_mm256_loadu_ps(xb + 8 * k), inverse);
      if (bits == 4 && order == CodeOrder::chunkQuarters) {
        // Code i of the block is at its chunk's quarter i mod 4, from place (b mod 2)·8 + i/4.
        const __m256i evens[2] = {everyOther(c[0], c[1], false), everyOther(c[2], c[3], false)};
        const __m256i odds[2] = {everyOther(c[0], c[1], true), everyOther(c[2], c[3], true)};
        std::int16_t* at = q + (b / 2) * 64 + (b % 2) * 8;
        storeEightCodes(at, everyOther(evens[0], evens[1], false));
        storeEightCodes(at + 16, everyOther(odds[0], odds[1], false));
        storeEightCodes(at + 32, everyOther(evens[0], evens[1], true));
        storeEightCodes(at + 48, everyOther(odds[0], odds[1], true));
      } else if (bits == 4) {
        const bool pairs = order == CodeOrder::blockPairs;
        std::int16_t* evens = pairs ? q + (b / 2) * 64 + (b % 2) * 16 : q + b * 32;
        std::int16_t* odds = pairs ? evens + 32 : evens + 16;
        storeCodes(evens, everyOther(c[0], c[1], false), everyOther(c[2], c[3], false));
        storeCodes(odds, everyOther(c[0], c[1], true), everyOther(c[2], c[3], true));
      } else {
        storeCodes(q + b * 32, c[0], c[1]);
        storeCodes(q + b * 32 + 16, c[2], c[3]);
      }
      __m256i s = _mm256_add_epi32(_mm256_add_epi32(c[0], c[1]), _mm256_add_epi32(c[2], c[3]));
      __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
      float term = d * static_cast<float>(_mm_cvtsi128_si32(s4));
      asm("" : "+x"(term));  // rounded before the sum, as in the scalar loop
      sum += term;
      step[b] = d;
      _mm256_storeu_ps(stepWide + b * 8, _mm256_set1_ps(d));
    }
    groupSum[g] = sum;
  }
}

}  // namespace corlith::nn::detail
