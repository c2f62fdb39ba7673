#include "runtime/nn/quantized_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>
#include <tuple>

#include "runtime/nn/byte_activations.h"
#include "runtime/nn/byte_activations_isa.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/job_prefetch.h"
#include "runtime/nn/kernel_table.h"
#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/rounded_activations.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product.h"

#if CORLITH_HAS_CBLAS
#include <cblas.h>
#endif

namespace corlith::nn {

namespace detail {

float dotScalar(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void dotRowsScalar(const float* w, const float* x, std::size_t xStride, int rows, std::size_t n,
                   float* out) {
  for (int r = 0; r < rows; ++r) out[r] = dotScalar(w, x + r * xStride, n);
}

void axpyScalar(float a, const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace detail

namespace {

// ---- scales and codes -----------------------------------------------------------------------

float bitsToFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

float halfToFloat(std::uint16_t h) {
  std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ffu;
  if (exponent == 0x1f) return bitsToFloat(sign | 0x7f800000u | (mantissa << 13));
  if (exponent == 0) {
    float v = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -v : v;
  }
  return bitsToFloat(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

float e4m3ToFloat(std::uint8_t v) {
  int exponent = (v >> 3) & 0xf, mantissa = v & 7;
  float magnitude;
  if (exponent == 0xf && mantissa == 7) {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -9);
  } else {
    magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
  }
  return (v & 0x80) ? -magnitude : magnitude;
}

float e8m0ToFloat(std::uint8_t v) {
  if (v == 0xff) return std::numeric_limits<float>::quiet_NaN();
  return std::ldexp(1.0f, static_cast<int>(v) - 127);
}

struct Tables {
  float e4m3[256];
  float e8m0[256];
  float fp4[16];
  Tables() {
    for (int i = 0; i < 256; ++i) {
      e4m3[i] = e4m3ToFloat(static_cast<std::uint8_t>(i));
      e8m0[i] = e8m0ToFloat(static_cast<std::uint8_t>(i));
    }
    const float magnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
    for (int i = 0; i < 16; ++i) fp4[i] = (i & 8) ? -magnitudes[i & 7] : magnitudes[i & 7];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

float scaleAt(ScaleType type, const void* p, std::size_t i) {
  switch (type) {
    case ScaleType::float32:
      return static_cast<const float*>(p)[i];
    case ScaleType::float16:
      return halfToFloat(static_cast<const std::uint16_t*>(p)[i]);
    case ScaleType::bfloat16:
      return bitsToFloat(static_cast<std::uint32_t>(static_cast<const std::uint16_t*>(p)[i]) << 16);
    case ScaleType::e8m0:
      return tables().e8m0[static_cast<const std::uint8_t*>(p)[i]];
    case ScaleType::e4m3:
      return tables().e4m3[static_cast<const std::uint8_t*>(p)[i]];
  }
  return 0.0f;
}

// The n codes of one group starting at byte `p` (groups start on byte boundaries).
void unpackCodes(const std::uint8_t* p, int bits, int n, std::uint8_t* codes) {
  switch (bits) {
    case 8:
      std::memcpy(codes, p, n);
      return;
    case 4:
      for (int i = 0; i < n / 2; ++i) {
        codes[2 * i] = p[i] & 0xf;
        codes[2 * i + 1] = p[i] >> 4;
      }
      return;
    case 2:
      for (int i = 0; i < n / 4; ++i)
        for (int j = 0; j < 4; ++j) codes[4 * i + j] = (p[i] >> (2 * j)) & 3;
      return;
    default: {
      const unsigned mask = (1u << bits) - 1;
      for (int i = 0; i < n; ++i) {
        int bit = i * bits, byte = bit >> 3, shift = bit & 7;
        unsigned v = p[byte];
        if (shift + bits > 8) v |= static_cast<unsigned>(p[byte + 1]) << 8;
        codes[i] = static_cast<std::uint8_t>((v >> shift) & mask);
      }
    }
  }
}

std::size_t packedBytes(std::size_t values, int bits) { return values * bits / 8; }

// ---- rounded activations -----------------------------------------------------------------------

using detail::roundedBlock;
using detail::roundedMax;

// Rounded input row i as row r of `in`, its results at `out`.
void putRow(const RoundedRows& rounded, std::size_t i, int r, float* out,
            detail::RoundedInputs& in) {
  const std::size_t blocks = rounded.blocksPadded();
  in.q[r] = rounded.q.data() + i * rounded.paddedK;
  in.step[r] = rounded.step.data() + i * blocks;
  in.stepWide[r] = rounded.stepWide.data() + i * blocks * 8;
  in.groupStep[r] = rounded.groupStep.data() + i * rounded.groups;
  in.groupSum[r] = rounded.groupSum.data() + i * rounded.groups;
  in.out[r] = out;
}

// ---- per-path float helpers -----------------------------------------------------------------

using DotFunction = float (*)(const float*, const float*, std::size_t);
using DotRowsFunction = void (*)(const float*, const float*, std::size_t, int, std::size_t, float*);
using AxpyFunction = void (*)(float, const float*, float*, std::size_t);

DotFunction dotFor(KernelPath path) { return kernelTable(path).dot; }
DotRowsFunction dotRowsFor(KernelPath path) { return kernelTable(path).dotRows; }
AxpyFunction axpyFor(KernelPath path) { return kernelTable(path).axpy; }

// ---- geometry -------------------------------------------------------------------------------

struct Geometry {
  std::size_t wRows, rowLength, rowBytes, groupsPerRow;
  std::size_t wMatrixBytes, wMatrixGroups, xMatrix, outMatrix;
};

Geometry geometryOf(const QuantizedProduct& p) {
  Geometry g;
  g.wRows = p.transpose ? p.N : p.K;
  g.rowLength = p.transpose ? p.K : p.N;
  g.rowBytes = packedBytes(g.rowLength, p.format.bits);
  g.groupsPerRow = g.rowLength / p.format.groupSize;
  g.wMatrixBytes = g.wRows * g.rowBytes;
  g.wMatrixGroups = g.wRows * g.groupsPerRow;
  g.xMatrix = static_cast<std::size_t>(p.M) * p.K;
  g.outMatrix = static_cast<std::size_t>(p.M) * p.N;
  return g;
}

std::size_t scaleBytes(ScaleType t) {
  switch (t) {
    case ScaleType::float32:
      return 4;
    case ScaleType::float16:
    case ScaleType::bfloat16:
      return 2;
    default:
      return 1;
  }
}

const void* offsetBytes(const void* p, std::size_t bytes) {
  return p ? static_cast<const std::uint8_t*>(p) + bytes : nullptr;
}

// Where X_i starts, in floats.
std::size_t xStart(const QuantizedProduct& p, const Geometry& g, std::size_t i) {
  return p.xOffsets ? static_cast<std::size_t>(p.xOffsets[i]) : i * g.xMatrix;
}

// Row `row` of W_i: packed bytes, scales, biases.
struct RowView {
  const std::uint8_t* packed;
  const void* scales;
  const void* biases;
};

RowView rowOf(const QuantizedProduct& p, const Geometry& g, std::size_t i, std::size_t row) {
  std::size_t sb = scaleBytes(p.format.scaleType);
  std::size_t w = p.wOffsets ? p.wOffsets[i] : i * g.wMatrixBytes;
  std::size_t s = p.scaleOffsets ? p.scaleOffsets[i] : i * g.wMatrixGroups;
  std::size_t b = p.biasOffsets ? p.biasOffsets[i] : i * g.wMatrixGroups;
  std::size_t inRow = row * g.groupsPerRow;
  return {p.w + w + row * g.rowBytes, offsetBytes(p.scales, (s + inRow) * sb),
          offsetBytes(p.biases, (b + inRow) * sb)};
}

// Where row m of out_i starts, and the distance between its rows, in floats.
float* outRow(const QuantizedProduct& p, const Geometry& g, std::size_t i, int m) {
  if (p.outOffsets)
    return p.out + p.outOffsets[i] + static_cast<std::int64_t>(m) * p.outRowStrides[i];
  return p.out + i * g.outMatrix + static_cast<std::size_t>(m) * p.N;
}
std::size_t outStride(const QuantizedProduct& p, std::size_t i) {
  return p.outOffsets ? static_cast<std::size_t>(p.outRowStrides[i])
                      : static_cast<std::size_t>(p.N);
}

std::vector<float>& scratch(int which, std::size_t size) {
  thread_local std::vector<float> buffers[1];
  auto& b = buffers[which];
  if (b.size() < size) b.resize(size);
  return b;
}

// The float scale types, as the vector loops read them.
detail::StoredScale storedScaleOf(ScaleType t) {
  switch (t) {
    case ScaleType::float16:
      return detail::StoredScale::float16;
    case ScaleType::bfloat16:
      return detail::StoredScale::bfloat16;
    default:
      return detail::StoredScale::float32;
  }
}

bool hasFloatScales(const QuantizedFormat& f) {
  return f.scaleType == ScaleType::float32 || f.scaleType == ScaleType::float16 ||
         f.scaleType == ScaleType::bfloat16;
}

// ---- few rows, W transposed -----------------------------------------------------------------

// Rows per run of a few-rows product: runs never cross a matrix and hold whole passes of four
// rows. About 16 KiB of packed weights each, unless runs of another length share out evenly
// over the threads: a decode step's products take each thread one or two runs, and 11 runs of
// 56 rows on 8 threads kept the job waiting for the three threads with two. One thread has
// nothing to share out: about 64 KiB a run, a quarter of the runs' own cost (decode steps
// 1.00-1.03 times as fast on SmolLM2, the 1B model and the large vocabulary, 4-bit).
std::size_t balancedRunRows(std::size_t N, std::size_t matrices, std::size_t rowBytes,
                            std::size_t multiple) {
  rowBytes = std::max<std::size_t>(rowBytes, 1);
  // Whole passes of four rows, whole multiples of `multiple`.
  const std::size_t step = std::lcm<std::size_t>(4, std::max<std::size_t>(multiple, 1));
  auto rounded = [&](std::size_t rows) { return std::max(step, rows / step * step); };
  const std::size_t usual = rounded(16384 / rowBytes);
  const auto threads = static_cast<std::size_t>(cpuThreadCount());
  if (threads <= 1) return rounded(65536 / rowBytes);
  if (N <= step) return usual;
  // A run's own cost (claiming it, setting up its rows) in rows of weights.
  const std::size_t overhead = (1536 + rowBytes - 1) / rowBytes;
  // The rows the busiest thread takes, a run a chunk.
  auto cost = [&](std::size_t rows) {
    const std::size_t runs = matrices * ((N + rows - 1) / rows);
    return (runs + threads - 1) / threads * (rows + overhead);
  };
  std::size_t best = usual, bestCost = cost(usual);
  const std::size_t lowest = rounded(4096 / rowBytes);
  const std::size_t highest = std::max(lowest, std::min(usual * 2, (N + step - 1) / step * step));
  for (std::size_t rows = highest; rows >= lowest; rows -= step) {
    const std::size_t c = cost(rows);
    if (c < bestCost) {
      best = rows;
      bestCost = c;
    }
    if (rows < 2 * step) break;
  }
  return best;
}

// Input rows that share a weight matrix are taken up to 8 at a time, so each run of weights
// is read once for all of them: a product's M rows, and in a gather the tokens that picked
// the same expert.
void layOut(const QuantizedProduct& p, const Geometry& g, FewRowsLayout& layout) {
  layout.xCount = 0;
  for (std::size_t i = 0; i < p.batches; ++i)
    layout.xCount = std::max<std::size_t>(layout.xCount, xStart(p, g, i) / g.xMatrix + 1);
  auto& inputs = layout.inputs;
  inputs.clear();
  for (std::size_t batch = 0; batch < p.batches; ++batch) {
    std::size_t xm = xStart(p, g, batch) / g.xMatrix;
    for (int m = 0; m < p.M; ++m)
      inputs.push_back({batch, xm * p.M + m, p.out ? outRow(p, g, batch, m) : nullptr});
  }
  // Where each batch's weights are: equal places are the same matrix.
  using Place = std::tuple<const std::uint8_t*, const void*, const void*>;
  thread_local std::vector<Place> places;
  places.resize(p.batches);
  for (std::size_t batch = 0; batch < p.batches; ++batch) {
    RowView v = rowOf(p, g, batch, 0);
    places[batch] = {v.packed, v.scales, v.biases};
  }
  if (p.batches > 1) {
    std::stable_sort(inputs.begin(), inputs.end(),
                     [&](const FewRowsLayout::InputRow& a, const FewRowsLayout::InputRow& b) {
                       return places[a.matrix] < places[b.matrix];
                     });
  }
  auto& sets = layout.sets;
  sets.clear();
  for (std::size_t i = 0; i < inputs.size();) {
    std::size_t j = i + 1;
    while (j < inputs.size() && j - i < fewRowsLimit &&
           places[inputs[j].matrix] == places[inputs[i].matrix])
      ++j;
    sets.emplace_back(i, j);
    i = j;
  }
  // Runs hand their rows over where each set is all of one batch's rows (two batches on the
  // same weights share a set, and then the batch's rows are final only after the job).
  bool oneBatchASet = sets.size() == p.batches;
  for (const auto& [first, last] : sets) {
    oneBatchASet = oneBatchASet && last - first == static_cast<std::size_t>(p.M);
    for (std::size_t i = first + 1; i < last && oneBatchASet; ++i)
      oneBatchASet = inputs[i].matrix == inputs[first].matrix;
  }
  layout.hooked = p.afterRun && oneBatchASet && p.N % std::max<std::size_t>(p.runMultiple, 1) == 0;
  layout.runRows = balancedRunRows(p.N, sets.size(), g.rowBytes, layout.hooked ? p.runMultiple : 1);
  layout.runsPerMatrix = (p.N + layout.runRows - 1) / layout.runRows;
}

// A pool thread's buffer for one run's values of its input rows.
float* pickValues(std::size_t floats) {
  thread_local std::vector<float> values;
  if (values.size() < floats) values.resize(floats);
  return values.data();
}

// Returns whether its runs handed their rows to p.afterRun. `given`: p's layout, laid out ahead.
// With `picks` (the rounded path, one set of input rows) the runs' values go there, not to out.
bool fewRowsTransposed(const QuantizedProduct& p, KernelPath path,
                       const FewRowsLayout* given = nullptr, RowArgmaxSink* picks = nullptr) {
  const Geometry g = geometryOf(p);
  const bool rounded = usesRoundedActivations(p, path);
  const DotFunction dot = dotFor(path);
  if (!rounded) {
    const std::size_t grain =
        std::max<std::size_t>(1, 16384 / std::max<std::size_t>(g.rowBytes, 1));
    parallelFor(p.batches * p.N, grain, [&](std::size_t begin, std::size_t end) {
      auto& row = scratch(0, g.rowLength);
      for (std::size_t t = begin; t < end; ++t) {
        std::size_t batch = t / p.N, n = t % p.N;
        std::size_t xm = xStart(p, g, batch) / g.xMatrix;
        RowView v = rowOf(p, g, batch, n);
        dequantizeGroups(path, p.format, v.packed, v.scales, v.biases, 0, g.groupsPerRow,
                         row.data());
        const float* x = p.x + xm * g.xMatrix;
        for (int m = 0; m < p.M; ++m) outRow(p, g, batch, m)[n] = dot(x + m * p.K, row.data(), p.K);
      }
    });
    return false;
  }
  // Kept per calling thread: a decode step makes hundreds of these products. The pool's
  // threads reach them through these references (a lambda naming a thread_local directly would
  // get its own thread's).
  thread_local FewRowsLayout ownLayout;
  if (!given) layOut(p, g, ownLayout);
  const FewRowsLayout& layout = given ? *given : ownLayout;
  const auto& inputs = layout.inputs;
  const auto& sets = layout.sets;
  const std::size_t xCount = layout.xCount, runRows = layout.runRows;
  const std::size_t runsPerMatrix = layout.runsPerMatrix;
  const bool hooked = layout.hooked;
  thread_local RoundedRows preparedStorage;
  const bool pre = p.preRounded && p.preRounded->rows == xCount * p.M &&
                   p.preRounded->K == static_cast<std::size_t>(p.K);
  const RoundedRows& prepared = pre ? *p.preRounded : preparedStorage;
  if (!pre)
    roundActivationRows(
        p.x, xCount * p.M, p.K, p.format.bits, p.format.groupSize,
        detail::decodeCodeOrder(path == KernelPath::avx512, p.format.bits, p.format.groupSize),
        path, preparedStorage);
  const detail::StoredScale stored = storedScaleOf(p.format.scaleType);
  const std::size_t units = sets.size() * runsPerMatrix;
  // Picks: one unit per chunk of runs, the runs' values gathered into pieces of at least
  // fusedPieceRows weight rows before they are handed over (picked run by run, a 262,144-row
  // head at one thread made some 5,000 picks of 48 values).
  const std::size_t runsPerChunk = parallelChunkSize(units, 1);
  const std::size_t pieceRows = std::max(fusedPieceRows, runRows);
  if (picks) picks->reset((units + runsPerChunk - 1) / runsPerChunk, inputs.size());
  noteJobStarts(
      {rowOf(p, g, inputs[sets[0].first].matrix, 0).packed, units, static_cast<std::size_t>(p.N),
       static_cast<std::size_t>(p.K), inputs.size()},
      [&](JobFootprint& f) {
        // Each thread's first runs: their codes, then their scales, then their biases (an eighth of
        // the budget each: a group's scale is at most an eighth of its codes' bytes).
        const std::size_t sb = scaleBytes(p.format.scaleType);
        fillFootprint(
            f, units, picks ? 1 : 0,
            [&](std::size_t begin, std::size_t end, JobFootprint::Range& r) {
              for (int part = 0; part < 3; ++part) {
                std::size_t budget = footprintBytesPerThread >> (part ? 3 : 0);
                for (std::size_t t = begin; t < end && budget > 0; ++t) {
                  const std::size_t n0 = (t % runsPerMatrix) * runRows;
                  const std::size_t count = std::min(runRows, p.N - n0);
                  const RowView v = rowOf(p, g, inputs[sets[t / runsPerMatrix].first].matrix, n0);
                  const void* at = part == 0   ? static_cast<const void*>(v.packed)
                                   : part == 1 ? v.scales
                                               : v.biases;
                  if (!at) break;
                  const std::size_t bytes = std::min(
                      budget, part == 0 ? count * g.rowBytes : count * g.groupsPerRow * sb);
                  if (!r.add(at, bytes)) break;
                  budget -= bytes;
                }
              }
            });
      });
  // VNNI's dot products where the CPU has them: the same sums.
  static const auto avx512Rows =
      cpuFeatures().avx512Vnni ? detail::decodeRowsAvx512Vnni : detail::decodeRowsAvx512;
  auto body = [&](std::size_t begin, std::size_t end) {
    // Picks: the piece's values, input row r's at values + r·pieceRows, from weight row pieceFirst.
    float* values = picks ? pickValues(pieceRows * inputs.size()) : nullptr;
    std::size_t pieceFirst = 0, filled = 0;
    for (std::size_t t = begin; t < end; ++t) {
      auto [first, last] = sets[t / runsPerMatrix];
      std::size_t n0 = (t % runsPerMatrix) * runRows;
      std::size_t count = std::min(runRows, p.N - n0);
      RowView v = rowOf(p, g, inputs[first].matrix, n0);
      detail::WeightRun run{v.packed, v.scales,      v.biases,           g.rowBytes, g.groupsPerRow,
                            stored,   p.format.bits, p.format.groupSize, p.K};
      // Not zeroed: the loops read only the first `rows` entries, each set below (zeroing all
      // 49 words once a run, with the copy the loops made of them, took 2-3 % of a decode step).
      detail::RoundedInputs in;
      in.rows = static_cast<int>(last - first);
      if (filled == 0) pieceFirst = n0;
      for (std::size_t i = first; i < last; ++i) {
        const int r = static_cast<int>(i - first);
        putRow(prepared, inputs[i].row, r,
               picks ? values + r * pieceRows + filled : inputs[i].out + n0, in);
      }
      if (path == KernelPath::avx512) {
        avx512Rows(run, count, in);
      } else {
        detail::decodeRowsAvx2(run, count, in);
      }
      if (picks) {
        filled += count;
        // One set of input rows: the next run continues this one's weight rows.
        if (t + 1 == end || filled + runRows > pieceRows ||
            n0 + count == static_cast<std::size_t>(p.N)) {
          for (int r = 0; r < in.rows; ++r)
            picks->take(begin / runsPerChunk, r, values + r * pieceRows, pieceFirst, filled);
          filled = 0;
        }
      }
      if (hooked) p.afterRun(p.afterRunContext, inputs[first].matrix, n0, count);
    }
  };
  // A run is one chunk: the job ends at most one run after its first thread runs out of work.
  // (Picks keep the chunks of several runs that their pieces are made of.)
  if (picks) {
    parallelFor(units, 1, body);
  } else {
    parallelForEach(units, body);
  }
  return hooked;
}

// ---- few rows, W not transposed -------------------------------------------------------------

void fewRowsPlain(const QuantizedProduct& p, KernelPath path) {
  const Geometry g = geometryOf(p);
  const AxpyFunction axpy = axpyFor(path);
  // Column slices of whole groups, enough of them to share out.
  const std::size_t gs = p.format.groupSize;
  std::size_t sliceGroups = std::max<std::size_t>(1, 256 / gs);
  std::size_t slices = (g.groupsPerRow + sliceGroups - 1) / sliceGroups;
  parallelFor(p.batches * slices, 1, [&](std::size_t begin, std::size_t end) {
    auto& row = scratch(0, sliceGroups * gs);
    for (std::size_t t = begin; t < end; ++t) {
      std::size_t batch = t / slices, slice = t % slices;
      std::size_t g0 = slice * sliceGroups, groups = std::min(sliceGroups, g.groupsPerRow - g0);
      std::size_t c0 = g0 * gs, width = groups * gs;
      const float* x = p.x + xStart(p, g, batch);
      for (int m = 0; m < p.M; ++m) std::fill_n(outRow(p, g, batch, m) + c0, width, 0.0f);
      for (int k = 0; k < p.K; ++k) {
        RowView v = rowOf(p, g, batch, k);
        dequantizeGroups(path, p.format, v.packed, v.scales, v.biases, g0, groups, row.data());
        for (int m = 0; m < p.M; ++m)
          axpy(x[m * p.K + k], row.data(), outRow(p, g, batch, m) + c0, width);
      }
    }
  });
}

// ---- many rows: dequantize a slab of W once, multiply it with every row ----------------------

void multiplySlab(const float* x, int M, int K, int ldx, const float* slab, int rows, int cols,
                  bool transpose, float* out, int ldo, bool accumulate, KernelPath path) {
#if CORLITH_HAS_CBLAS
  (void)path;
  if (transpose) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, rows, K, 1.0f, x, ldx, slab, K,
                accumulate ? 1.0f : 0.0f, out, ldo);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, cols, rows, 1.0f, x, ldx, slab, cols,
                accumulate ? 1.0f : 0.0f, out, ldo);
  }
#else
  const DotFunction dot = dotFor(path);
  const AxpyFunction axpy = axpyFor(path);
  parallelFor(M, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      float* o = out + m * ldo;
      if (transpose) {
        for (int n = 0; n < rows; ++n)
          o[n] = (accumulate ? o[n] : 0.0f) +
                 dot(x + m * ldx, slab + static_cast<std::size_t>(n) * K, K);
      } else {
        if (!accumulate) std::fill(o, o + cols, 0.0f);
        for (int k = 0; k < rows; ++k)
          axpy(x[m * ldx + k], slab + static_cast<std::size_t>(k) * cols, o, cols);
      }
    }
  });
#endif
}

// Batches [batch, ...) of the product as one run of weight rows: row r is row r % N of batch
// batch + r / N.
struct TileSource {
  const QuantizedProduct* p;
  const Geometry* g;
  std::size_t batch;
  KernelPath path;
};

void tileWeightRows(const void* context, std::size_t firstRow, std::size_t rows,
                    std::size_t firstColumn, std::size_t columns, float* out, std::size_t ldOut) {
  const auto& s = *static_cast<const TileSource*>(context);
  const std::size_t gs = s.p->format.groupSize, N = static_cast<std::size_t>(s.p->N);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t row = firstRow + r;
    RowView v = rowOf(*s.p, *s.g, s.batch + row / N, row % N);
    dequantizeGroups(s.path, s.p->format, v.packed, v.scales, v.biases, firstColumn / gs,
                     columns / gs, out + r * ldOut);
  }
}

// The tiled product of M input rows from batch `batch`'s, against N weight rows from its matrix
// on, into its output rows; `source` (for tileWeightRows) must outlive the product's run.
TiledProduct tiledProductAt(const QuantizedProduct& p, const Geometry& g, std::size_t batch,
                            std::size_t M, std::size_t N, const TileSource& source) {
  TiledProduct t;
  t.x = p.x + xStart(p, g, batch);
  t.ldx = static_cast<std::size_t>(p.K);
  t.out = outRow(p, g, batch, 0);
  t.ldo = outStride(p, batch);
  t.M = M;
  t.N = N;
  t.K = static_cast<std::size_t>(p.K);
  t.weightRows = tileWeightRows;
  t.context = &source;
  t.columnAlignment = p.format.groupSize;
  return t;
}

// Many rows times transposed weights on the pool's tiled product: each thread unpacks its own
// weight rows and multiplies them with every input row while they are in its cache.
// CORLITH_QUANTIZED_PREFILL=sgemm keeps the slab-and-sgemm route.
bool useTiledProduct(const QuantizedProduct& p) { return p.transpose && quantizedManyRowsTiled(); }

void manyRows(const QuantizedProduct& p, KernelPath path) {
  const Geometry g = geometryOf(p);
  if (useTiledProduct(p)) {
    // Batches whose outputs continue one another on one input (a layer in equal batches, layers
    // side by side) are one product; the products of one input share a pool job.
    std::vector<TileSource> sources;
    std::vector<TiledProduct> products;
    sources.reserve(p.batches);
    products.reserve(p.batches);
    const std::size_t N = static_cast<std::size_t>(p.N);
    for (std::size_t batch = 0; batch < p.batches;) {
      std::size_t end = batch + 1;
      while (end < p.batches && xStart(p, g, end) == xStart(p, g, batch) &&
             outStride(p, end) == outStride(p, batch) &&
             outRow(p, g, end, 0) == outRow(p, g, end - 1, 0) + N)
        ++end;
      sources.push_back({&p, &g, batch, path});
      products.push_back(tiledProductAt(p, g, batch, static_cast<std::size_t>(p.M),
                                        (end - batch) * N, sources.back()));
      batch = end;
    }
    for (std::size_t i = 0; i < products.size();) {
      std::size_t end = i + 1;
      while (end < products.size() && products[end].x == products[i].x) ++end;
      runTiledProducts(products.data() + i, end - i);
      i = end;
    }
    return;
  }
  // Up to 32 MiB of float32 weights per slab: most layers in one piece, so the pool's
  // dequantizing and OpenBLAS's threads take turns rarely; a bounded scratch for large ones.
  std::size_t slabRows =
      std::min(std::max<std::size_t>((std::size_t{8} << 20) / g.rowLength, 16), g.wRows);
  // Every value is written before it is read: no zeroing.
  std::unique_ptr<float[]> slab(new float[slabRows * g.rowLength]);
  for (std::size_t batch = 0; batch < p.batches; ++batch) {
    const float* x = p.x + xStart(p, g, batch);
    float* out = outRow(p, g, batch, 0);
    const int ldo = static_cast<int>(outStride(p, batch));
    for (std::size_t r0 = 0; r0 < g.wRows; r0 += slabRows) {
      std::size_t rows = std::min(slabRows, g.wRows - r0);
      parallelFor(rows, 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          RowView v = rowOf(p, g, batch, r0 + r);
          dequantizeGroups(path, p.format, v.packed, v.scales, v.biases, 0, g.groupsPerRow,
                           slab.get() + r * g.rowLength);
        }
      });
      if (p.transpose) {
        multiplySlab(x, p.M, p.K, p.K, slab.get(), static_cast<int>(rows), p.K, true, out + r0, ldo,
                     false, path);
      } else {
        multiplySlab(x + r0, p.M, p.K, p.K, slab.get(), static_cast<int>(rows), p.N, false, out,
                     ldo, r0 > 0, path);
      }
    }
  }
}

// ---- gathers sorted by matrix: long runs on the tiled product --------------------------------

// Batches [first, last) on one matrix whose input rows, and output rows, follow one another:
// one product of (last - first) · M rows. A prompt's tokens sorted by expert come so.
struct BatchRun {
  std::size_t first, last;
};

bool continuesRun(const QuantizedProduct& p, const Geometry& g, std::size_t first, std::size_t b) {
  const RowView a = rowOf(p, g, first, 0), v = rowOf(p, g, b, 0);
  const std::size_t rows = (b - first) * static_cast<std::size_t>(p.M);
  const std::size_t ldo = outStride(p, first);
  return v.packed == a.packed && v.scales == a.scales && v.biases == a.biases &&
         xStart(p, g, b) == xStart(p, g, first) + rows * static_cast<std::size_t>(p.K) &&
         outStride(p, b) == ldo && outRow(p, g, b, 0) == outRow(p, g, first, 0) + rows * ldo;
}

bool longRun(const QuantizedProduct& p, const BatchRun& r) {
  return (r.last - r.first) * static_cast<std::size_t>(p.M) >=
         static_cast<std::size_t>(tiledRunRows);
}

// The product's runs, where at least one is long; else none. The long ones go to the tiled
// product, all in one pool job: the decode loops read and unpack an expert's weights again for
// every set of fewRowsLimit rows, and their sums convert and scale every group of every row.
// Shorter runs stay there: a tile holds 32 inputs, and runs of 33-40 rows (a 512-token prompt
// over 128 experts, 8 a token) filled two at half, which lost to the decode loops.
std::vector<BatchRun> tiledRuns(const QuantizedProduct& p, const Geometry& g) {
  std::vector<BatchRun> runs;
  // A decode step's products (a token's experts, say) return here.
  if (p.batches < 2 ||
      p.batches * static_cast<std::size_t>(p.M) < static_cast<std::size_t>(tiledRunRows) ||
      !p.transpose || p.afterRun || p.preRounded || !useTiledProduct(p))
    return runs;
  for (std::size_t b = 0; b < p.batches;) {
    std::size_t e = b + 1;
    while (e < p.batches && continuesRun(p, g, b, e)) ++e;
    runs.push_back({b, e});
    b = e;
  }
  if (std::none_of(runs.begin(), runs.end(), [&](const BatchRun& r) { return longRun(p, r); }))
    runs.clear();
  return runs;
}

// The long runs as tiled products in one pool job; the other batches together on the few-rows
// path.
void runInRuns(const QuantizedProduct& p, const Geometry& g, const std::vector<BatchRun>& runs,
               KernelPath path) {
  std::vector<std::int64_t> xo, wo, so, bo, oo, os;
  for (const BatchRun& r : runs) {
    if (longRun(p, r)) continue;
    for (std::size_t b = r.first; b < r.last; ++b) {
      xo.push_back(static_cast<std::int64_t>(xStart(p, g, b)));
      wo.push_back(p.wOffsets ? p.wOffsets[b] : static_cast<std::int64_t>(b * g.wMatrixBytes));
      so.push_back(p.scaleOffsets ? p.scaleOffsets[b]
                                  : static_cast<std::int64_t>(b * g.wMatrixGroups));
      bo.push_back(p.biasOffsets ? p.biasOffsets[b]
                                 : static_cast<std::int64_t>(b * g.wMatrixGroups));
      oo.push_back(outRow(p, g, b, 0) - p.out);
      os.push_back(static_cast<std::int64_t>(outStride(p, b)));
    }
  }
  if (!xo.empty()) {
    QuantizedProduct rest = p;
    rest.batches = xo.size();
    rest.xOffsets = xo.data();
    rest.wOffsets = wo.data();
    rest.scaleOffsets = so.data();
    rest.biasOffsets = bo.data();
    rest.outOffsets = oo.data();
    rest.outRowStrides = os.data();
    fewRowsTransposed(rest, path);
  }
  std::vector<TileSource> sources;
  std::vector<TiledProduct> products;
  sources.reserve(runs.size());
  for (const BatchRun& r : runs) {
    if (!longRun(p, r)) continue;
    sources.push_back({&p, &g, r.first, path});
    const std::size_t rows = (r.last - r.first) * static_cast<std::size_t>(p.M);
    products.push_back(
        tiledProductAt(p, g, r.first, rows, static_cast<std::size_t>(p.N), sources.back()));
  }
  runSeparateTiledProducts(products.data(), products.size());
}

// ---- short prompts on 8-bit activations (byte_activations.h) -----------------------------------

// Whether every batch's input starts on a whole matrix of p.x, so the rounded rows of p.x serve
// them all.
bool inputsOnWholeMatrices(const QuantizedProduct& p, const Geometry& g) {
  for (std::size_t i = 0; i < p.batches; ++i)
    if (xStart(p, g, i) % g.xMatrix != 0) return false;
  return true;
}

void byteActivationProduct(const QuantizedProduct& p, KernelPath path) {
  const Geometry g = geometryOf(p);
  std::size_t xCount = 0;
  for (std::size_t i = 0; i < p.batches; ++i)
    xCount = std::max<std::size_t>(xCount, xStart(p, g, i) / g.xMatrix + 1);
  const std::size_t M = static_cast<std::size_t>(p.M), K = static_cast<std::size_t>(p.K);
  const std::size_t N = static_cast<std::size_t>(p.N);
  thread_local ByteRows storage;
  ByteRows& rounded = storage;
  roundRowsToBytes(p.x, xCount * M, K, p.format.groupSize, p.format.bits,
                   promptActivations() == PromptActivations::bytes, path, rounded);
  const detail::StoredScale stored = storedScaleOf(p.format.scaleType);
  // Tasks of consecutive weight rows (crossing batches), about 32 KiB of weights at most, at
  // least three a thread where the product has that many rows.
  const std::size_t total = p.batches * N;
  const auto threads = static_cast<std::size_t>(cpuThreadCount());
  const std::size_t most = std::max<std::size_t>(8, 32768 / std::max<std::size_t>(g.rowBytes, 1));
  const std::size_t taskRows = std::clamp<std::size_t>(total / (3 * threads), 8, most);
  parallelFor((total + taskRows - 1) / taskRows, 1, [&](std::size_t begin, std::size_t end) {
    thread_local std::vector<float> scratch;
    scratch.resize(K / 8 + 2 * g.groupsPerRow + M + 8);
    float* outs[byteActivationRowsLimit];
    for (std::size_t t = begin; t < end; ++t) {
      std::size_t row = t * taskRows;
      const std::size_t last = std::min(total, row + taskRows);
      while (row < last) {
        const std::size_t batch = row / N, n0 = row % N;
        const std::size_t count = std::min(last - row, N - n0);
        const RowView v = rowOf(p, g, batch, n0);
        const detail::WeightRun run{v.packed,      v.scales,           v.biases,
                                    g.rowBytes,    g.groupsPerRow,     stored,
                                    p.format.bits, p.format.groupSize, p.K};
        const std::size_t first = xStart(p, g, batch) / g.xMatrix * M;
        for (std::size_t m = 0; m < M; ++m) outs[m] = outRow(p, g, batch, static_cast<int>(m)) + n0;
        const detail::ByteInputs in{
            p.M,
            K,
            rounded.groups,
            rounded.codes.empty() ? nullptr : rounded.codes.data() + first * K,
            rounded.wide.empty() ? nullptr : rounded.wide.data() + first * K,
            rounded.step.data() + first * (K / 32),
            rounded.pairedStep.data() + first * (K / 64) * 8,
            rounded.groupSumByInput.data() + first,
            rounded.inputStride,
            outs};
        detail::byteRowsAvx2(run, count, in, scratch.data());
        row += count;
      }
    }
  });
}

}  // namespace

bool quantizedManyRowsTiled() {
  static const bool allowed = [] {
    const char* text = std::getenv("CORLITH_QUANTIZED_PREFILL");
    return !(text && std::string_view(text) == "sgemm");
  }();
  return allowed && tiledProductAvailable();
}

bool manyRowsSameOnEveryPath() {
#if CORLITH_HAS_CBLAS
  return true;
#else
  return tiledProductAvailable();
#endif
}

bool usesRoundedActivations(const QuantizedProduct& p, KernelPath path) {
  return p.roundActivations && path != KernelPath::scalar && p.transpose && p.M <= fewRowsLimit &&
         p.format.mode == QuantizedMode::affine && (p.format.bits == 4 || p.format.bits == 8) &&
         p.K % roundedBlock == 0 && p.format.groupSize % roundedBlock == 0 &&
         p.format.groupSize <= 128 && hasFloatScales(p.format);
}

void dequantizeGroups(const QuantizedFormat& f, const std::uint8_t* packedRow,
                      const void* rowScales, const void* rowBiases, std::size_t firstGroup,
                      std::size_t groups, float* out) {
  const int gs = f.groupSize;
  std::uint8_t codes[128];
  const Tables& t = tables();
  for (std::size_t j = 0; j < groups; ++j) {
    std::size_t group = firstGroup + j;
    unpackCodes(packedRow + packedBytes(group * gs, f.bits), f.bits, gs, codes);
    float s = scaleAt(f.scaleType, rowScales, group);
    float* o = out + j * gs;
    switch (f.mode) {
      case QuantizedMode::affine: {
        float b = rowBiases ? scaleAt(f.scaleType, rowBiases, group) : 0.0f;
        for (int i = 0; i < gs; ++i) o[i] = s * static_cast<float>(codes[i]) + b;
        break;
      }
      case QuantizedMode::mxfp4:
      case QuantizedMode::nvfp4:
        for (int i = 0; i < gs; ++i) o[i] = s * t.fp4[codes[i] & 15];
        break;
      case QuantizedMode::mxfp8:
        for (int i = 0; i < gs; ++i) o[i] = s * t.e4m3[codes[i]];
        break;
    }
  }
}

void dequantizeGroups(KernelPath path, const QuantizedFormat& f, const std::uint8_t* packedRow,
                      const void* rowScales, const void* rowBiases, std::size_t firstGroup,
                      std::size_t groups, float* out) {
  const bool vector = path != KernelPath::scalar && f.mode == QuantizedMode::affine &&
                      (f.bits == 4 || f.bits == 8) && f.groupSize % 32 == 0 && hasFloatScales(f);
  if (!vector) return dequantizeGroups(f, packedRow, rowScales, rowBiases, firstGroup, groups, out);
  if (path == KernelPath::avx512) {
    detail::dequantizeAffineAvx512(f.bits, f.groupSize, storedScaleOf(f.scaleType), packedRow,
                                   rowScales, rowBiases, firstGroup, groups, out);
  } else {
    detail::dequantizeAffineAvx2(f.bits, f.groupSize, storedScaleOf(f.scaleType), packedRow,
                                 rowScales, rowBiases, firstGroup, groups, out);
  }
}

void unpackGroupCodes(const QuantizedFormat& f, const std::uint8_t* packedRow,
                      std::size_t firstGroup, std::size_t groups, std::uint8_t* codes) {
  const int gs = f.groupSize;
  for (std::size_t j = 0; j < groups; ++j)
    unpackCodes(packedRow + packedBytes((firstGroup + j) * gs, f.bits), f.bits, gs, codes + j * gs);
}

namespace {
void runProduct(const QuantizedProduct& p, KernelPath path, const FewRowsLayout* layout) {
  if (p.batches == 0 || p.M == 0 || p.N == 0) return;
  bool handedOver = false;
  if (p.K == 0) {
    const Geometry g = geometryOf(p);
    for (std::size_t batch = 0; batch < p.batches; ++batch)
      for (int m = 0; m < p.M; ++m) std::fill_n(outRow(p, g, batch, m), p.N, 0.0f);
  } else if (p.transpose && p.M <= fewRowsLimit) {
    const Geometry g = geometryOf(p);
    const std::vector<BatchRun> runs = layout ? std::vector<BatchRun>{} : tiledRuns(p, g);
    if (runs.empty())
      handedOver = fewRowsTransposed(p, path, layout);
    else
      runInRuns(p, g, runs, path);
  } else if (usesByteActivations(p, path) && inputsOnWholeMatrices(p, geometryOf(p))) {
    byteActivationProduct(p, path);
  } else if (p.M > fewRowsLimit) {
    manyRows(p, path);
  } else {
    fewRowsPlain(p, path);
  }
  if (p.afterRun && !handedOver)
    for (std::size_t batch = 0; batch < p.batches; ++batch)
      p.afterRun(p.afterRunContext, batch, 0, p.N);
}
}  // namespace

void runQuantizedProduct(const QuantizedProduct& p, KernelPath path) {
  runProduct(p, path, nullptr);
}

bool quantizedProductPicks(const QuantizedProduct& p, KernelPath path, RowArgmaxSink& picks) {
  if (p.batches != 1 || p.M == 0 || p.N == 0 || p.K == 0 || !usesRoundedActivations(p, path))
    return false;
  fewRowsTransposed(p, path, nullptr, &picks);
  return true;
}

bool layOutFewRows(const QuantizedProduct& p, KernelPath path, FewRowsLayout& layout) {
  if (p.batches == 0 || p.M == 0 || p.N == 0 || p.K == 0 || !p.transpose || p.M > fewRowsLimit ||
      !usesRoundedActivations(p, path))
    return false;
  const Geometry g = geometryOf(p);
  if (!tiledRuns(p, g).empty()) return false;
  layOut(p, g, layout);
  return true;
}

void runQuantizedProduct(const QuantizedProduct& p, KernelPath path, const FewRowsLayout& layout) {
  runProduct(p, path, &layout);
}

void matrixVectorProduct(const float* w, std::size_t N, std::size_t K, const float* x, float* out) {
  matrixRowsProduct(w, N, K, x, 1, out);
}

void matrixRowsProduct(const float* w, std::size_t N, std::size_t K, const float* x, std::size_t M,
                       float* out) {
  const KernelPath path = kernelPath();
  const DotFunction dot = dotFor(path);
  const DotRowsFunction dotRows = dotRowsFor(path);
  // Chunks of about 64 KiB of weights: one thread streams them while the others take theirs.
  // Each weight row is loaded once for up to fewRowsLimit input rows.
  std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(K, 1));
  parallelFor(N, grain, [&](std::size_t begin, std::size_t end) {
    float results[fewRowsLimit];
    for (std::size_t n = begin; n < end; ++n) {
      if (M == 1) {
        out[n] = dot(w + n * K, x, K);
        continue;
      }
      for (std::size_t m0 = 0; m0 < M; m0 += fewRowsLimit) {
        int rows = static_cast<int>(std::min<std::size_t>(fewRowsLimit, M - m0));
        dotRows(w + n * K, x + m0 * K, K, rows, K, results);
        for (int r = 0; r < rows; ++r) out[(m0 + r) * N + n] = results[r];
      }
    }
  });
}

double activationRoundingErrorBound(const float* x, const float* w, int K, int groupSize) {
  double bound = 0.0;
  for (int b = 0; b < K; b += groupSize) {
    float amax = 0.0f;
    int end = std::min(K, b + groupSize);
    for (int i = b; i < end; ++i) amax = std::max(amax, std::fabs(x[i]));
    double halfStep = amax / roundedMax / 2.0;
    for (int i = b; i < end; ++i) bound += std::fabs(w[i]) * halfStep;
  }
  return bound;
}

}  // namespace corlith::nn
