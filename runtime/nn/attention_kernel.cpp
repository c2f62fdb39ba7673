#include "runtime/nn/attention_kernel.h"

#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/nn/attention_kernel_isa.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/job_prefetch.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/kernel_table.h"
#include "runtime/nn/multi_projection.h"
#include "runtime/nn/rounded_activations.h"
#include "runtime/nn/row_contiguous.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
// Keys per pass of the online softmax: their scores and converted rows stay in L1/L2.
constexpr int keysPerPass = 128;
// Query rows (query heads of one group times positions) a work unit takes at once: each pass
// over keys and values serves all of them.
constexpr int rowsPerUnit = 32;
// A row sums its keys block by block, each block from a fresh softmax state, the blocks folded
// in order. The blocks sit at fixed positions, so a given key range is summed the same way
// whatever the cache length, the queries that follow and the thread count: a verified row
// of a multi-token forward equals its one-token step bit for bit.
// Blocks are also the units a decode step's cache is split into over the threads: one core
// streams a far cache at a fraction of the machine's bandwidth, so a few hundred keys go to
// several threads (blocks of 256 left a small model's step waiting on two or three cores).
constexpr int keysPerBlock = 64;
// Blocks fold into spans of this many (4,096 keys, also at fixed positions), the spans into the
// row: a split of a long cache keeps one state per span, not per block.
constexpr int blocksPerSpan = 64;
// Floats of per-block partial states a split may hold; past this it keeps one per span.
constexpr std::size_t maxBlockPartials = 1 << 18;
// Multiply-adds below which one thread does the whole attention. A decode step's keys and values
// come from far caches: even a few hundred keys read faster on a few threads than on one.
constexpr double minParallelWork = 1 << 15;

// The accumulator loops of the softmax states, four floats at a time: GCC's vectorizer at -O2
// leaves them scalar. Each lane takes the same single products and sums as a plain loop.
using Lanes = float __attribute__((vector_size(16)));

inline Lanes loadLanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storeLanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// into[d] = into[d]·a + from[d]·c for d < n.
void scaledSum(float* into, float a, const float* from, float c, int n) {
  int d = 0;
  for (; d + 4 <= n; d += 4)
    storeLanes(into + d, loadLanes(into + d) * a + loadLanes(from + d) * c);
  for (; d < n; ++d) into[d] = into[d] * a + from[d] * c;
}

// out[d] = x[d]·c for d < n (out may be x).
void scaledRow(const float* x, float c, float* out, int n) {
  int d = 0;
  for (; d + 4 <= n; d += 4) storeLanes(out + d, loadLanes(x + d) * c);
  for (; d < n; ++d) out[d] = x[d] * c;
}

}  // namespace

namespace detail {

void rowsDotsScalar(const float* q, std::int64_t qStride, int rows, const float* k,
                    std::int64_t kStride, int n, int width, float* out, std::int64_t outStride) {
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < n; ++j) {
      float s = 0.0f;
      for (int d = 0; d < width; ++d) s += q[r * qStride + d] * k[j * kStride + d];
      out[r * outStride + j] = s;
    }
}

void weightedRowsSumScalar(const float* p, std::int64_t pStride, int rows, const float* v,
                           std::int64_t vStride, int n, int width, float* acc,
                           std::int64_t accStride) {
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < n; ++j) {
      const float w = p[r * pStride + j];
      if (w == 0.0f) continue;
      for (int d = 0; d < width; ++d) acc[r * accStride + d] += w * v[j * vStride + d];
    }
}

float expShiftedScalar(float* x, int n, float shift) {
  float sum = 0.0f;
  for (int j = 0; j < n; ++j) {
    x[j] = x[j] == negativeInfinity ? 0.0f : std::exp(x[j] - shift);
    sum += x[j];
  }
  return sum;
}

float maxOfScalar(const float* x, int n) {
  float m = negativeInfinity;
  for (int j = 0; j < n; ++j) m = std::max(m, x[j]);
  return m;
}

}  // namespace detail

namespace {

// An evaluated input read through its strides (MLX's views: cache slices, broadcasts,
// transposes), as float32.
struct StridedInput {
  const void* data = nullptr;
  mx::Dtype dtype = mx::float32;
  std::int64_t stride[4] = {0, 0, 0, 0};

  static StridedInput of(const mx::array& a) {
    StridedInput s;
    s.data = a.data<void>();
    s.dtype = a.dtype();
    for (int i = 0; i < 4; ++i) s.stride[i] = a.strides()[i];
    return s;
  }

  std::int64_t at(int i0, int i1, int i2) const {
    return i0 * stride[0] + i1 * stride[1] + i2 * stride[2];
  }

  template <class T>
  void copyRow(std::int64_t offset, int width, float* out) const {
    const T* p = static_cast<const T*>(data) + offset;
    for (int d = 0; d < width; ++d) out[d] = static_cast<float>(p[d * stride[3]]);
  }

  // `width` values of row (i0, i1, i2) into `out`.
  void readRow(int i0, int i1, int i2, int width, float* out) const {
    std::int64_t offset = at(i0, i1, i2);
    switch (dtype) {
      case mx::float32:
        return copyRow<float>(offset, width, out);
      case mx::float16:
        return copyRow<mx::float16_t>(offset, width, out);
      case mx::bfloat16:
        return copyRow<mx::bfloat16_t>(offset, width, out);
      default:
        std::abort();  // excluded when the op is built
    }
  }

  // Rows i2 in [first, first + n) of (i0, i1) as float32 with `rowStride` between rows: in
  // place when they already are, else converted into `scratch`.
  const float* rows(int i0, int i1, int first, int n, int width, std::vector<float>& scratch,
                    std::int64_t& rowStride) const {
    if (dtype == mx::float32 && stride[3] == 1) {
      rowStride = stride[2];
      return static_cast<const float*>(data) + at(i0, i1, first);
    }
    scratch.resize(static_cast<std::size_t>(n) * width);
    rowStride = width;
    // Half-precision rows of a cache: widened eight at a time.
    if (stride[3] == 1 && (dtype == mx::float16 || dtype == mx::bfloat16) &&
        kernelPath() != KernelPath::scalar) {
      const auto widen = dtype == mx::float16 ? detail::halfToFloatAvx2 : detail::bfloatToFloatAvx2;
      const auto* half = static_cast<const std::uint16_t*>(data);
      for (int i = 0; i < n; ++i)
        widen(half + at(i0, i1, first + i), width, scratch.data() + i * width);
      return scratch.data();
    }
    for (int i = 0; i < n; ++i) readRow(i0, i1, first + i, width, scratch.data() + i * width);
    return scratch.data();
  }

  // Mask values (i0, i1, i2, [first, first + n)) as additive float32: -inf where a boolean
  // mask says no. MLX fills masked scores with the lowest finite value, so a row without any
  // visible key averages every value; the caller handles that case.
  void maskRow(int i0, int i1, int i2, int first, int n, float* out) const {
    std::int64_t offset = at(i0, i1, i2) + first * stride[3];
    switch (dtype) {
      case mx::bool_: {
        const bool* p = static_cast<const bool*>(data) + offset;
        for (int j = 0; j < n; ++j) out[j] = p[j * stride[3]] ? 0.0f : negativeInfinity;
        return;
      }
      case mx::float32: {
        const float* p = static_cast<const float*>(data) + offset;
        for (int j = 0; j < n; ++j) out[j] = p[j * stride[3]];
        return;
      }
      case mx::float16: {
        const mx::float16_t* p = static_cast<const mx::float16_t*>(data) + offset;
        for (int j = 0; j < n; ++j) out[j] = static_cast<float>(p[j * stride[3]]);
        return;
      }
      case mx::bfloat16: {
        const mx::bfloat16_t* p = static_cast<const mx::bfloat16_t*>(data) + offset;
        for (int j = 0; j < n; ++j) out[j] = static_cast<float>(p[j * stride[3]]);
        return;
      }
      default:
        std::abort();
    }
  }
};

// Keys or values: float rows, or affine-quantized rows (codes packed little-endian in uint32
// words, one scale and bias per group) dequantized a pass at a time.
struct RowSource {
  StridedInput plain;  // the float rows, or the packed words
  int bits = 0;        // 0: float rows
  int groupSize = 0;
  StridedInput scales, biases;

  const float* rows(int i0, int i1, int first, int n, int width, std::vector<float>& scratch,
                    std::int64_t& rowStride) const {
    if (bits == 0) return plain.rows(i0, i1, first, n, width, scratch, rowStride);
    scratch.resize(static_cast<std::size_t>(n) * width);
    switch (bits) {
      case 2:
        dequantize<2>(i0, i1, first, n, width, scratch.data());
        break;
      case 4:
        dequantize<4>(i0, i1, first, n, width, scratch.data());
        break;
      default:
        dequantize<8>(i0, i1, first, n, width, scratch.data());
        break;
    }
    rowStride = width;
    return scratch.data();
  }

  // Rows [first, first + n) into `out`, `width` apart. A word's codes all fall in one group
  // (a group spans whole words), so each word takes one scale and bias.
  template <int Bits>
  void dequantize(int i0, int i1, int first, int n, int width, float* out) const {
    constexpr int perWord = 32 / Bits;
    constexpr std::uint32_t codeMask = (1u << Bits) - 1u;
    const int groups = width / groupSize;
    thread_local std::vector<float> scaleRow, biasRow;
    scaleRow.resize(groups);
    biasRow.resize(groups);
    const bool vectorRows =
        plain.stride[3] == 1 && width % 16 == 0 && kernelPath() == KernelPath::avx512;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t* w =
          static_cast<const std::uint32_t*>(plain.data) + plain.at(i0, i1, first + i);
      scales.readRow(i0, i1, first + i, groups, scaleRow.data());
      biases.readRow(i0, i1, first + i, groups, biasRow.data());
      float* row = out + static_cast<std::size_t>(i) * width;
      if (vectorRows) {
        detail::dequantizeRowAvx512(w, Bits, groupSize, width, scaleRow.data(), biasRow.data(),
                                    row);
        continue;
      }
      for (int word = 0; word < width / perWord; ++word) {
        const std::uint32_t codes = w[word * plain.stride[3]];
        const float scale = scaleRow[word * perWord / groupSize];
        const float bias = biasRow[word * perWord / groupSize];
        float* o = row + word * perWord;
        for (int c = 0; c < perWord; ++c)
          o[c] = scale * static_cast<float>((codes >> (c * Bits)) & codeMask) + bias;
      }
    }
  }

  // One row, whatever the source, into `out`.
  void readRow(int i0, int i1, int i2, int width, float* out) const {
    std::vector<float> scratch;
    std::int64_t stride = 0;
    const float* row = rows(i0, i1, i2, 1, width, scratch, stride);
    std::copy(row, row + width, out);
  }
};

struct Shape {
  int B, Hq, Hkv, L, K, D, Dv;
  int group() const { return Hq / Hkv; }
};

// How the work is cut: units of (batch, key/value head, query tile, run of key blocks).
struct Plan {
  int tileL, tiles;
  int blocks, spans;      // key blocks and spans of the cache
  int parts;              // units per (batch, head, tile): 1 unless a long cache is split
  int perPart;            // blocks (byBlock) or spans a split unit runs
  bool byBlock = true;    // a split keeps one state per block, else one per span
  int slices = 1;         // query groups per key/value head: its query heads cut in as many sets
  std::size_t baseUnits;  // (batch, query group, tile) triples
  bool split() const { return parts > 1; }
  int slots() const { return byBlock ? blocks : spans; }  // partial states per row of a split
};

Plan makePlan(const Shape& s) {
  Plan p{};
  p.tileL = std::max(1, std::min(s.L, rowsPerUnit / s.group()));
  p.tiles = (s.L + p.tileL - 1) / p.tileL;
  p.baseUnits = static_cast<std::size_t>(s.B) * s.Hkv * p.tiles;
  p.blocks = (s.K + keysPerBlock - 1) / keysPerBlock;
  p.spans = (p.blocks + blocksPerSpan - 1) / blocksPerSpan;
  p.parts = 1;
  p.perPart = p.blocks;
  const int threads = cpuThreadCount();
  // About four units per thread, so a thread the OS pre-empts holds up little. The split
  // changes which thread runs a block, never how a row's blocks are summed.
  const std::size_t target = 4u * static_cast<std::size_t>(threads);
  if (threads > 1 && p.baseUnits < target && p.blocks > 1) {
    const int wanted = static_cast<int>((target + p.baseUnits - 1) / p.baseUnits);
    const std::size_t rows = static_cast<std::size_t>(s.group()) * p.tileL;
    p.byBlock = p.spans == 1 || p.baseUnits * p.blocks * rows * s.Dv <= maxBlockPartials;
    const int pieces = p.slots();
    p.parts = std::min(wanted, pieces);
    p.perPart = (pieces + p.parts - 1) / p.parts;
    p.parts = (pieces + p.perPart - 1) / p.perPart;
  }
  // A short cache has one block: instead of splitting keys, each key/value head's query heads go
  // to separate units (each unit reads the head's keys and values; a row's sums stay the same).
  if (threads > 1 && !p.split() && p.baseUnits < target && s.group() > 1) {
    const int wanted = static_cast<int>((target + p.baseUnits - 1) / p.baseUnits);
    for (int slices = std::min(wanted, s.group()); slices > 1; --slices)
      if (s.group() % slices == 0) {
        p.slices = slices;
        break;
      }
    p.baseUnits *= static_cast<std::size_t>(p.slices);
  }
  return p;
}

// A row's running softmax: max, sum of exponentials and the weighted sum of values.
struct RowState {
  float max = negativeInfinity;
  float sum = 0.0f;
  float* acc = nullptr;
};

// Empties `count` states, their accumulators zeroed.
void resetStates(RowState* states, std::size_t count, int width) {
  for (std::size_t i = 0; i < count; ++i) {
    states[i].max = negativeInfinity;
    states[i].sum = 0.0f;
    std::fill(states[i].acc, states[i].acc + width, 0.0f);
  }
}

// `count` empty states over the accumulators accs + i·width (zeroed).
void emptyStates(RowState* states, float* accs, std::size_t count, int width) {
  for (std::size_t i = 0; i < count; ++i)
    states[i] = RowState{negativeInfinity, 0.0f, accs + i * width};
  std::fill(accs, accs + count * width, 0.0f);
}

struct Kernel {
  Shape s;
  Plan plan;
  float scale;
  bool causal;
  bool hasMask, hasSinks;
  bool mergedHeads = false;  // result [B, L, Hq · Dv], else [B, Hq, L, Dv]
  StridedInput q, mask;
  RowSource k, v;
  const float* sinks = nullptr;  // [Hq]
  // Merged heads of a multiple of 64 values: each head rounded, as it is written, for the
  // quantized output projection that reads the rows.
  PieceRounding* rounding = nullptr;
  const KernelTable& loops = kernels();

  // The last key position query l may see (inclusive), or K - 1 without the causal rule.
  int lastVisible(int l) const { return causal ? s.K - s.L + l : s.K - 1; }

  // Query heads per unit, and the key/value head of query group g.
  int group() const { return s.group() / plan.slices; }
  int kvHead(int g) const { return g / plan.slices; }

  int rowsMax() const { return group() * plan.tileL; }

  // The tile's first position and its count.
  void tileRange(int tile, int& l0, int& nl) const {
    l0 = tile * plan.tileL;
    nl = std::min(s.L, l0 + plan.tileL) - l0;
  }

  // The blocks past the last one any row of the tile sees hold nothing for it.
  int blocksSeen(int tile) const {
    int l0, nl;
    tileRange(tile, l0, nl);
    return std::min(plan.blocks, lastVisible(l0 + nl - 1) / keysPerBlock + 1);
  }

  // The tile's scaled queries, r heads × nl positions (head-major), D floats each.
  void loadQueries(int b, int g, int tile, float* out) const {
    const int r = group();
    int l0, nl;
    tileRange(tile, l0, nl);
    for (int hh = 0; hh < r; ++hh)
      for (int l = 0; l < nl; ++l) {
        float* row = out + static_cast<std::size_t>(hh * nl + l) * s.D;
        q.readRow(b, g * r + hh, l0 + l, s.D, row);
        for (int d = 0; d < s.D; ++d) row[d] *= scale;
      }
  }

  // Key block `block` of tile (b, g, tile) into the empty states `rows` (contiguous
  // accumulators, Dv apart). Every pass scores its keys against all the tile's rows at once,
  // then adds its values into all of them.
  void runBlock(int b, int g, int tile, int block, const float* queries, RowState* rows) const {
    const int r = group();
    int l0, nl;
    tileRange(tile, l0, nl);
    const int nrows = r * nl;
    const int k0 = block * keysPerBlock, k1 = std::min(s.K, k0 + keysPerBlock);
    const int kEnd = std::min(k1, lastVisible(l0 + nl - 1) + 1);

    thread_local std::vector<float> scores, maskScratch, keyScratch, valueScratch;
    scores.resize(static_cast<std::size_t>(nrows) * keysPerPass);
    maskScratch.resize(keysPerPass);
    for (int j0 = k0; j0 < kEnd; j0 += keysPerPass) {
      const int n = std::min(keysPerPass, kEnd - j0);
      std::int64_t kStride = 0, vStride = 0;
      const float* keys = k.rows(b, kvHead(g), j0, n, s.D, keyScratch, kStride);
      loops.rowsDots(queries, s.D, nrows, keys, kStride, n, s.D, scores.data(), keysPerPass);
      for (int hh = 0; hh < r; ++hh) {
        const int h = g * r + hh;
        for (int l = l0; l < l0 + nl; ++l) {
          const int ri = hh * nl + l - l0;
          float* sc = scores.data() + static_cast<std::size_t>(ri) * keysPerPass;
          const int visible = std::clamp(lastVisible(l) - j0 + 1, 0, n);
          for (int j = visible; j < n; ++j) sc[j] = negativeInfinity;
          if (hasMask) {
            mask.maskRow(b, h, l, j0, visible, maskScratch.data());
            for (int j = 0; j < visible; ++j) sc[j] += maskScratch[j];
          }
          RowState& st = rows[ri];
          const float newMax = std::max(st.max, loops.maxOf(sc, n));
          if (newMax == negativeInfinity) {
            std::fill(sc, sc + n, 0.0f);
            continue;
          }
          if (newMax > st.max && st.sum > 0.0f) {
            const float c = std::exp(st.max - newMax);
            st.sum *= c;
            scaledRow(st.acc, c, st.acc, s.Dv);
          }
          st.max = newMax;
          st.sum += loops.expShifted(sc, n, newMax);
        }
      }
      const float* values = v.rows(b, kvHead(g), j0, n, s.Dv, valueScratch, vStride);
      loops.weightedRowsSum(scores.data(), keysPerPass, nrows, values, vStride, n, s.Dv,
                            rows[0].acc, s.Dv);
    }
  }

  // What runBlocks leaves: the row's folded states, one state per block, or one per span.
  enum class Keep { row, eachBlock, eachSpan };

  // Blocks [first, last) of tile (b, g, tile) in the one order every row is summed in: each
  // block from a fresh state, folded into its span's state, the spans folded into the row.
  // `states`: the row states (Keep::row, [first, last) then all the blocks), or the slots of
  // each block or span from `first` on, rowsMax() states apiece (a split unit; spans whole).
  // Slots of blocks no row of the tile sees stay as they are (empty).
  void runBlocks(int b, int g, int tile, int first, int last, RowState* states, Keep keep) const {
    const std::size_t rows = rowsMax();
    thread_local std::vector<float> queries, blockAccs, spanAccs;
    thread_local std::vector<RowState> block, span;
    queries.resize(rows * s.D);
    loadQueries(b, g, tile, queries.data());
    blockAccs.resize(rows * s.Dv);
    spanAccs.resize(rows * s.Dv);
    block.resize(rows);
    span.resize(rows);
    emptyStates(span.data(), spanAccs.data(), rows, s.Dv);
    last = std::min(last, blocksSeen(tile));
    for (int blk = first; blk < last; ++blk) {
      if (keep == Keep::eachBlock) {
        RowState* slot = states + (blk - first) * rows;
        resetStates(slot, rows, s.Dv);
        runBlock(b, g, tile, blk, queries.data(), slot);
        continue;
      }
      emptyStates(block.data(), blockAccs.data(), rows, s.Dv);
      runBlock(b, g, tile, blk, queries.data(), block.data());
      for (std::size_t i = 0; i < rows; ++i) merge(span[i], block[i]);
      if (blk + 1 < last && (blk + 1) % blocksPerSpan != 0) continue;
      // The span is complete (or no later block is seen): into the row or its own slot.
      RowState* into = states;
      if (keep == Keep::eachSpan) {
        into = states + (blk / blocksPerSpan - first / blocksPerSpan) * rows;
        resetStates(into, rows, s.Dv);
      }
      for (std::size_t i = 0; i < rows; ++i) merge(into[i], span[i]);
      resetStates(span.data(), rows, s.Dv);
    }
  }

  // Folds state `from` into `into`.
  void merge(RowState& into, const RowState& from) const {
    if (from.sum == 0.0f) return;
    if (into.sum == 0.0f) {
      into.max = from.max;
      into.sum = from.sum;
      std::copy(from.acc, from.acc + s.Dv, into.acc);
      return;
    }
    const float m = std::max(into.max, from.max);
    // One side holds the maximum: its factor is exp(0), exactly 1, without the call.
    const float a = into.max == m ? 1.0f : std::exp(into.max - m);
    const float c = from.max == m ? 1.0f : std::exp(from.max - m);
    into.sum = into.sum * a + from.sum * c;
    scaledSum(into.acc, a, from.acc, c, s.Dv);
    into.max = m;
  }

  // The normalized output of one row (with the head's sink) into `out` (Dv floats).
  void finish(const RowState& st, int b, int g, int h, float* out) const {
    if (hasSinks) {
      const float sink = sinks[h];
      const float m = std::max(st.max, sink);
      const float keep = st.sum > 0.0f ? std::exp(st.max - m) : 0.0f;
      const float total = st.sum * keep + std::exp(sink - m);
      for (int d = 0; d < s.Dv; ++d) out[d] = st.acc[d] * keep / total;
      return;
    }
    if (st.sum > 0.0f) {
      const float inv = 1.0f / st.sum;
      scaledRow(st.acc, inv, out, s.Dv);
      return;
    }
    // No visible key: every key scored alike, so the mean of the values.
    std::fill(out, out + s.Dv, 0.0f);
    std::vector<float> row(s.Dv);
    for (int j = 0; j < s.K; ++j) {
      v.readRow(b, kvHead(g), j, s.Dv, row.data());
      for (int d = 0; d < s.Dv; ++d) out[d] += row[d];
    }
    for (int d = 0; d < s.Dv; ++d) out[d] /= static_cast<float>(s.K);
  }

  template <class T>
  void writeRow(const float* row, int b, int h, int l, T* out) const {
    T* o = out + (mergedHeads ? (static_cast<std::size_t>(b) * s.L + l) * s.Hq + h
                              : (static_cast<std::size_t>(b) * s.Hq + h) * s.L + l) *
                     s.Dv;
    for (int d = 0; d < s.Dv; ++d) o[d] = static_cast<T>(row[d]);
    if constexpr (std::is_same_v<T, float>) {
      if (rounding)
        for (int p = 0; p < s.Dv; p += 64)
          rounding->round(o + p, static_cast<std::size_t>(b) * s.L + l,
                          static_cast<std::size_t>(h) * s.Dv + p,
                          static_cast<std::size_t>(std::min(64, s.Dv - p)));
    }
  }

  // A split job's keys and values, for the pool to prefetch while it waits for the job (the
  // float rows a cache holds in place; their key stays the same as the cache grows within a
  // block, so each thread's part is what it was when first seen, less the newest keys).
  void noteFootprint(std::size_t units, int unitBlocks) const {
    const auto inPlace = [&](const RowSource& r, int width) {
      return r.bits == 0 && r.plain.dtype == mx::float32 && r.plain.stride[3] == 1 &&
             r.plain.stride[2] == width;
    };
    if (!inPlace(k, s.D) || !inPlace(v, s.Dv)) return;
    noteJobStarts(
        {k.plain.data, units, static_cast<std::size_t>(s.D), static_cast<std::size_t>(s.L), 0},
        [&](JobFootprint& f) {
          fillFootprint(
              f, units, 1, [&](std::size_t begin, std::size_t end, JobFootprint::Range& r) {
                for (const RowSource* source : {&k, &v}) {
                  const int width = source == &k ? s.D : s.Dv;
                  for (std::size_t u = begin; u < end; ++u) {
                    int b, g, tile;
                    unitIndex(u / plan.parts, b, g, tile);
                    const int first = static_cast<int>(u % plan.parts) * unitBlocks;
                    const int k0 = first * keysPerBlock;
                    const int k1 =
                        std::min(s.K, std::min(plan.blocks, first + unitBlocks) * keysPerBlock);
                    if (k1 <= k0) continue;
                    const float* at = static_cast<const float*>(source->plain.data) +
                                      source->plain.at(b, kvHead(g), k0);
                    if (!r.add(at, static_cast<std::size_t>(k1 - k0) * width * sizeof(float)))
                      break;
                  }
                }
              });
        });
  }

  // The latest positions first: under the causal rule they see the most keys, and the pool deals
  // units out in order, so the last ones dealt are the lightest (a 512-token prompt's
  // attention waited up to a third of its time for the thread with the last tiles).
  void unitIndex(std::size_t unit, int& b, int& g, int& tile) const {
    tile = plan.tiles - 1 - static_cast<int>(unit % plan.tiles);
    unit /= plan.tiles;
    const int groups = s.Hkv * plan.slices;
    g = static_cast<int>(unit % groups);
    b = static_cast<int>(unit / groups);
  }

  // Writes the normalized rows of tile (b, g, tile) from its folded states.
  template <class T>
  void finishTile(int b, int g, int tile, const RowState* states, T* out) const {
    const int r = group();
    int l0, nl;
    tileRange(tile, l0, nl);
    thread_local std::vector<float> row;
    row.resize(s.Dv);
    for (int hh = 0; hh < r; ++hh)
      for (int l = 0; l < nl; ++l) {
        finish(states[hh * nl + l], b, g, g * r + hh, row.data());
        writeRow(row.data(), b, g * r + hh, l0 + l, out);
      }
  }

  template <class T>
  void run(T* out) const {
    const std::size_t rows = rowsMax();
    const std::size_t width = static_cast<std::size_t>(s.Dv);

    if (!plan.split()) {
      // Small attention (a decode step over a short cache) runs on the calling thread: waking
      // the pool costs more than the work.
      const double work = static_cast<double>(s.B) * s.Hq * s.L * s.K * (s.D + s.Dv);
      auto body = [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<RowState> states;
        thread_local std::vector<float> accs;
        states.resize(rows);
        accs.resize(rows * width);
        for (std::size_t u = begin; u < end; ++u) {
          int b, g, tile;
          unitIndex(u, b, g, tile);
          emptyStates(states.data(), accs.data(), rows, s.Dv);
          runBlocks(b, g, tile, 0, plan.blocks, states.data(), Keep::row);
          finishTile(b, g, tile, states.data(), out);
        }
      };
      // Otherwise each unit is a chunk of its own: a prompt's units (a tile of rows over its
      // keys, 30-60 µs) grow along a causal prompt, and dealt two a chunk the job ran 3-10 %
      // longer (128-token prompts at 8 threads).
      if (work < minParallelWork) {
        parallelFor(plan.baseUnits, plan.baseUnits, body);
      } else {
        parallelForEach(plan.baseUnits, body);
      }
      return;
    }

    // Long caches over few tiles: runs of blocks (or of whole spans) go to separate units, each
    // block's (span's) states kept apart; the unit that completes a tile's last run folds them,
    // in the one order every row is summed in, within the same job (a second job, or the fold on
    // the calling thread, cost a decode step several microseconds a layer).
    const std::size_t slots = plan.baseUnits * plan.slots() * rows;
    std::unique_ptr<float[]> partialAccs(new float[slots * width]);  // zeroed where used
    std::vector<RowState> partial(slots);
    for (std::size_t i = 0; i < slots; ++i) partial[i].acc = partialAccs.get() + i * width;
    // A decode step's few merges a row fold in the job, by the unit that completes the tile (a
    // second job cost more than the fold); a long cache's go to a job of their own.
    const bool foldInJob = static_cast<std::size_t>(plan.slots()) * rows <= 64;
    std::unique_ptr<std::atomic<int>[]> runsLeft(new std::atomic<int>[plan.baseUnits]);
    for (std::size_t u = 0; u < plan.baseUnits; ++u)
      runsLeft[u].store(plan.parts, std::memory_order_relaxed);
    const std::size_t units = plan.baseUnits * plan.parts;
    const int unitBlocks = plan.perPart * (plan.byBlock ? 1 : blocksPerSpan);
    noteFootprint(units, unitBlocks);
    parallelFor(units, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t u = begin; u < end; ++u) {
        const std::size_t base = u / plan.parts;
        const int part = static_cast<int>(u % plan.parts);
        const int first = part * unitBlocks;
        int b, g, tile;
        unitIndex(base, b, g, tile);
        RowState* slot = partial.data() + (base * plan.slots() + part * plan.perPart) * rows;
        runBlocks(b, g, tile, first, std::min(plan.blocks, first + unitBlocks), slot,
                  plan.byBlock ? Keep::eachBlock : Keep::eachSpan);
        // The last run of the tile sees every other run's states (acquire-release).
        if (foldInJob && runsLeft[base].fetch_sub(1, std::memory_order_acq_rel) == 1)
          for (std::size_t i = 0; i < rows; ++i) foldRow(base, i, partial.data(), out);
      }
    });
    if (foldInJob) return;
    // Long caches: a row's fold is many merges, so the rows fold apart, over the pool.
    parallelFor(plan.baseUnits * rows, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) foldRow(t / rows, t % rows, partial.data(), out);
    });
  }

  // Row i of tile u from the split states (plan.slots() × rowsMax() per tile, in order): the
  // blocks into spans and the spans into the row, as runBlocks folds them, then normalized.
  template <class T>
  void foldRow(std::size_t u, std::size_t i, const RowState* partial, T* out) const {
    const int r = group();
    int b, g, tile, l0, nl;
    unitIndex(u, b, g, tile);
    tileRange(tile, l0, nl);
    if (i >= static_cast<std::size_t>(r * nl)) return;  // a short last tile's unused rows
    const std::size_t rows = rowsMax();
    const RowState* slots = partial + u * plan.slots() * rows + i;
    thread_local std::vector<float> accs;
    accs.resize(2 * static_cast<std::size_t>(s.Dv));
    RowState state, span;
    emptyStates(&state, accs.data(), 1, s.Dv);
    if (!plan.byBlock) {
      for (int sp = 0; sp < plan.spans; ++sp) merge(state, slots[sp * rows]);
    } else {
      emptyStates(&span, accs.data() + s.Dv, 1, s.Dv);
      for (int blk = 0; blk < plan.blocks; ++blk) {
        merge(span, slots[blk * rows]);
        if (blk + 1 < plan.blocks && (blk + 1) % blocksPerSpan != 0) continue;
        merge(state, span);
        resetStates(&span, 1, s.Dv);
      }
    }
    thread_local std::vector<float> row;
    row.resize(s.Dv);
    const int hh = static_cast<int>(i) / nl, l = static_cast<int>(i) % nl;
    finish(state, b, g, g * r + hh, row.data());
    writeRow(row.data(), b, g * r + hh, l0 + l, out);
  }
};

// Runs `kernel` writing `out` in its own dtype.
void runInOutputType(const Kernel& kernel, mx::array& out) {
  switch (out.dtype()) {
    case mx::float32:
      return kernel.run(out.data<float>());
    case mx::float16:
      return kernel.run(out.data<mx::float16_t>());
    case mx::bfloat16:
      return kernel.run(out.data<mx::bfloat16_t>());
    default:
      std::abort();
  }
}

class ScaledDotProductAttention : public mx::UnaryPrimitive {
 public:
  // bits 0: float keys and values (inputs q, k, v); else affine-quantized ones (inputs q, then
  // the keys' words, scales and biases, then the values'). Then the mask and the sinks.
  ScaledDotProductAttention(mx::Stream stream, float scale, bool causal, bool hasMask,
                            bool hasSinks, int bits = 0, int groupSize = 0)
      : mx::UnaryPrimitive(stream),
        scale_(scale),
        causal_(causal),
        hasMask_(hasMask),
        hasSinks_(hasSinks),
        bits_(bits),
        groupSize_(groupSize) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& q = inputs[0];
    const auto& k = inputs[1];
    Kernel kernel;
    kernel.s =
        Shape{q.shape(0), q.shape(1), k.shape(1), q.shape(2), k.shape(2), q.shape(3), out.shape(3)};
    kernel.plan = makePlan(kernel.s);
    kernel.scale = scale_;
    kernel.causal = causal_;
    kernel.hasMask = hasMask_;
    kernel.hasSinks = hasSinks_;
    runOnCpuStream(stream(), inputs, out,
                   [inputs, out, kernel, bits = bits_, groupSize = groupSize_]() mutable {
                     std::optional<mx::array> sinks;
                     // Strides and pointers only now: the producers have run.
                     kernel.q = StridedInput::of(inputs[0]);
                     std::size_t next = 1;
                     for (RowSource* source : {&kernel.k, &kernel.v}) {
                       source->plain = StridedInput::of(inputs[next++]);
                       if (bits == 0) continue;
                       source->bits = bits;
                       source->groupSize = groupSize;
                       source->scales = StridedInput::of(inputs[next++]);
                       source->biases = StridedInput::of(inputs[next++]);
                     }
                     if (kernel.hasMask) kernel.mask = StridedInput::of(inputs[next++]);
                     if (kernel.hasSinks) {
                       sinks = rowContiguous(inputs[next]);
                       kernel.sinks = sinks->data<float>();
                     }
                     runInOutputType(kernel, out);
                   });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[attentionKernel] no GPU in this build");
  }

  // Gradients through MLX's composition of the same attention.
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>& /*outputs*/) override {
    if (bits_ != 0)
      throw std::invalid_argument(
          "[attentionKernel] no gradient through quantized keys and values");
    float scale = scale_;
    bool causal = causal_, hasSinks = hasSinks_;
    std::optional<mx::array> mask;
    if (hasMask_) mask = primals[3];
    // The mask is a constant: only queries, keys, values and sinks are differentiated.
    std::vector<mx::array> differentiable{primals[0], primals[1], primals[2]};
    if (hasSinks) differentiable.push_back(primals.back());
    auto reference = [=](const std::vector<mx::array>& in) {
      std::optional<mx::array> sinks;
      if (hasSinks) sinks = in[3];
      return std::vector<mx::array>{
          attentionReference(in[0], in[1], in[2], scale, causal, mask, sinks)};
    };
    auto grads = mx::vjp(reference, differentiable, cotangents).second;
    std::vector<mx::array> picked;
    for (int i : argnums) {
      if (hasMask_ && i == 3) {
        picked.push_back(mx::zeros_like(primals[3]));
      } else {
        picked.push_back(grads[hasMask_ && i > 3 ? i - 1 : i]);
      }
    }
    return picked;
  }

  const char* name() const override { return "ScaledDotProductAttention"; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const auto& q = inputs[0];
    // The values' width: their last axis, or their packed words' for quantized rows.
    const auto& values = inputs[bits_ == 0 ? 2 : 4];
    int width = bits_ == 0 ? values.shape(3) : values.shape(3) * 32 / bits_;
    return {{q.shape(0), q.shape(1), q.shape(2), width}};
  }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const ScaledDotProductAttention*>(&other);
    return o && o->scale_ == scale_ && o->causal_ == causal_ && o->hasMask_ == hasMask_ &&
           o->hasSinks_ == hasSinks_ && o->bits_ == bits_ && o->groupSize_ == groupSize_;
  }

 private:
  float scale_;
  bool causal_, hasMask_, hasSinks_;
  int bits_, groupSize_;
};

// Appends new key and value rows to a cache's buffers and attends over the used rows. Inputs:
// queries, key buffer, value buffer, new keys, new values, then the mask and the sinks.
// Outputs: the attention result, the key buffer, the value buffer.
std::atomic<std::uint64_t>& bufferCopies() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

class AppendAttention : public mx::Primitive {
 public:
  // `then`: a layer applied to the merged heads in the same node; its output comes first, the
  // attention result last, and its arrays follow the other inputs.
  // `thenHeld`: the layer's arrays are read from `then` itself, not from the inputs.
  AppendAttention(mx::Stream stream, int offset, float scale, bool causal, bool hasMask,
                  bool hasSinks, bool mergeHeads, std::optional<LayerProduct> then, bool thenHeld)
      : mx::Primitive(stream),
        offset_(offset),
        scale_(scale),
        causal_(causal),
        hasMask_(hasMask),
        hasSinks_(hasSinks),
        mergeHeads_(mergeHeads),
        thenHeld_(thenHeld),
        then_(then ? std::make_shared<const LayerProduct>(std::move(*then)) : nullptr) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const auto& q = inputs[0];
    const auto& newKeys = inputs[3];
    const int rows = newKeys.shape(2);
    Kernel kernel;
    kernel.s = Shape{q.shape(0),     q.shape(1), newKeys.shape(1),  q.shape(2),
                     offset_ + rows, q.shape(3), inputs[4].shape(3)};
    kernel.plan = makePlan(kernel.s);
    kernel.scale = scale_;
    kernel.causal = causal_;
    kernel.hasMask = hasMask_;
    kernel.hasSinks = hasSinks_;
    kernel.mergedHeads = mergeHeads_;
    // A buffer nobody else holds takes the new rows in place, as MLX's slice update does;
    // otherwise a copy does, and whoever holds the old buffer keeps it unchanged.
    // Each output holds its own list of the inputs, so a buffer has as many holders as this node
    // has outputs; the other outputs' lists go now (MLX drops them all once this returns) so
    // that a buffer nobody else holds shows as such.
    if (!outputs[0].is_tracer())
      for (auto& o : outputs)
        if (&o.inputs() != &inputs) o.inputs().clear();
    bool copyBuffer[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      const auto& buffer = inputs[1 + i];
      if (buffer.flags().row_contiguous && buffer.is_donatable()) {
        outputs[1 + i].copy_shared_buffer(buffer);
      } else {
        outputs[1 + i].set_data(mx::allocator::malloc(outputs[1 + i].nbytes()));
        copyBuffer[i] = true;
        bufferCopies().fetch_add(1, std::memory_order_relaxed);
      }
    }
    mx::array& out = outputs[0];
    out.set_data(mx::allocator::malloc(out.nbytes()));
    std::optional<mx::array> projected;
    if (then_) {
      mx::array& attended = outputs[3];
      attended.set_data(mx::allocator::malloc(attended.nbytes()));
      projected = out;
    }
    // Everything the task reads is taken here, where the step is queued: MLX holds the inputs'
    // buffers until the task has run, and the buffers' outputs are held by the cache (a
    // reference here would keep the next step from writing them in place while this one is
    // still queued). So the task touches no input array: their descriptions were last written
    // on this thread, and each remote read or reference count cost the stream thread a cache
    // miss.
    kernel.q = StridedInput::of(inputs[0]);
    kernel.k.plain = StridedInput::of(outputs[1]);
    kernel.v.plain = StridedInput::of(outputs[2]);
    std::size_t next = 5;
    if (kernel.hasMask) kernel.mask = StridedInput::of(inputs[next++]);
    std::optional<mx::array> sinks;
    if (kernel.hasSinks) sinks = inputs[next++];
    const RowsWrite keyRows = RowsWrite::of(inputs[3], outputs[1], offset_);
    const RowsWrite valueRows = RowsWrite::of(inputs[4], outputs[2], offset_);
    void* keyBuffer = outputs[1].data<void>();
    void* valueBuffer = outputs[2].data<void>();
    std::vector<const void*> thenData;
    std::vector<std::pair<std::size_t, mx::array>> thenStrided;
    if (thenHeld_) {
      for (const auto& a : then_->inputs()) thenData.push_back(a.data<void>());
    } else {
      for (std::size_t i = next; i < inputs.size(); ++i) {
        if (inputs[i].flags().row_contiguous)
          thenData.push_back(inputs[i].data<void>());
        else {
          thenStrided.emplace_back(thenData.size(), inputs[i]);
          thenData.push_back(nullptr);
        }
      }
    }
    std::optional<mx::array> oldKeys, oldValues;
    if (copyBuffer[0]) oldKeys = inputs[1];
    if (copyBuffer[1]) oldValues = inputs[2];
    std::size_t newBytes = out.nbytes();
    for (int i = 0; i < 2; ++i)
      if (copyBuffer[i]) newBytes += outputs[1 + i].nbytes();
    if (then_) newBytes += outputs[3].nbytes();
    mx::array attended = then_ ? outputs[3] : out;
    dispatchOnCpuStream(
        stream(), newBytes,
        [oldKeys, oldValues, keyBuffer, valueBuffer, keyRows, valueRows, sinks, out = attended,
         projected, then = then_, kernel, thenData = std::move(thenData),
         thenStrided = std::move(thenStrided)]() mutable {
          if (oldKeys) copyRowMajor(*oldKeys, keyBuffer);
          if (oldValues) copyRowMajor(*oldValues, valueBuffer);
          keyRows.run();
          valueRows.run();
          if (sinks) {
            sinks = rowContiguous(*sinks);
            kernel.sinks = sinks->data<float>();
          }
          thread_local PieceRounding rounding;
          if (then && kernel.mergedHeads && kernel.s.Dv % 64 == 0 && out.dtype() == mx::float32 &&
              then->prepareRounding(rounding, static_cast<std::size_t>(kernel.s.B) * kernel.s.L))
            kernel.rounding = &rounding;
          runInOutputType(kernel, out);
          if (then) {
            std::vector<std::vector<std::uint8_t>> copies(thenStrided.size());
            for (std::size_t i = 0; i < thenStrided.size(); ++i)
              thenData[thenStrided[i].first] = rowContiguousData(thenStrided[i].second, copies[i]);
            then->run(thenData.data(), out.data<float>(), projected->data<float>(),
                      kernel.rounding ? rounding.finish() : nullptr);
          }
        });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[appendAttentionKernel] no GPU in this build");
  }

  const char* name() const override { return "AppendAttention"; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const auto& q = inputs[0];
    mx::Shape result{q.shape(0), q.shape(1), q.shape(2), inputs[2].shape(3)};
    if (mergeHeads_) result = {q.shape(0), q.shape(2), q.shape(1) * inputs[2].shape(3)};
    if (then_)
      return {
          {q.shape(0), q.shape(2), then_->width()}, inputs[1].shape(), inputs[2].shape(), result};
    return {result, inputs[1].shape(), inputs[2].shape()};
  }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const AppendAttention*>(&other);
    return o && o->offset_ == offset_ && o->scale_ == scale_ && o->causal_ == causal_ &&
           o->hasMask_ == hasMask_ && o->hasSinks_ == hasSinks_ && o->mergeHeads_ == mergeHeads_ &&
           (o->then_ != nullptr) == (then_ != nullptr) && (!then_ || *o->then_ == *then_) &&
           o->thenHeld_ == thenHeld_ &&
           (!thenHeld_ || sameArrays(o->then_->inputs(), then_->inputs()));
  }

 private:
  // Rows [B, H, L, D] of `rows` (any strides) into the row-contiguous `buffer` from row `at`.
  struct RowsWrite {
    int B, H, L, D;
    std::size_t item;
    std::int64_t rs[4];
    std::int64_t capacity;
    std::uint8_t* base;
    const std::uint8_t* in;
    int at;

    static RowsWrite of(const mx::array& rows, mx::array& buffer, int at) {
      RowsWrite w{rows.shape(0),
                  rows.shape(1),
                  rows.shape(2),
                  rows.shape(3),
                  rows.itemsize(),
                  {},
                  buffer.shape(2),
                  static_cast<std::uint8_t*>(buffer.data<void>()),
                  static_cast<const std::uint8_t*>(rows.data<void>()),
                  at};
      for (int i = 0; i < 4; ++i) w.rs[i] = rows.strides()[i];
      return w;
    }

    void run() const {
      for (int b = 0; b < B; ++b)
        for (int h = 0; h < H; ++h)
          for (int l = 0; l < L; ++l) {
            std::uint8_t* o =
                base + (((static_cast<std::int64_t>(b) * H + h) * capacity + at + l) * D) * item;
            const std::uint8_t* r = in + (b * rs[0] + h * rs[1] + l * rs[2]) * item;
            if (rs[3] == 1) {
              std::memcpy(o, r, D * item);
              continue;
            }
            for (int d = 0; d < D; ++d) std::memcpy(o + d * item, r + d * rs[3] * item, item);
          }
    }
  };

  static bool sameArrays(const std::vector<mx::array>& a, const std::vector<mx::array>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].id() != b[i].id()) return false;
    return true;
  }

  int offset_;
  float scale_;
  bool causal_, hasMask_, hasSinks_, mergeHeads_, thenHeld_;
  std::shared_ptr<const LayerProduct> then_;  // shared with the tasks: no copy of its arrays
};

struct Dims {
  int batch, heads, tokens, width;
  static Dims of(const mx::array& a) { return {a.shape(0), a.shape(1), a.shape(2), a.shape(3)}; }
};

// Why the kernel cannot take keys and values of these dimensions; empty when it can.
std::string layoutReason(const mx::array& q, Dims k, Dims v, const std::optional<mx::array>& mask,
                         const std::optional<mx::array>& sinks) {
  if (k.batch != q.shape(0) || v.batch != q.shape(0) || k.heads != v.heads ||
      k.tokens != v.tokens || k.width != q.shape(3))
    return "keys and values must match the queries' batch and head width";
  if (k.heads == 0 || q.shape(1) % k.heads != 0)
    return "query heads must be a whole multiple of key/value heads";
  if (k.tokens == 0 || q.shape(2) == 0 || q.shape(3) == 0 || v.width == 0)
    return "empty queries or keys";
  if (mask) {
    if (mask->ndim() > 4 || !(mask->dtype() == mx::bool_ || isFloatDtype(mask->dtype())))
      return "the mask must be boolean or float with at most 4 dimensions";
    mx::Shape full{q.shape(0), q.shape(1), q.shape(2), k.tokens};
    try {
      if (mx::broadcast_shapes(mask->shape(), full) != full)
        return "the mask must broadcast to [B, Hq, L, K]";
    } catch (const std::exception&) {
      return "the mask must broadcast to [B, Hq, L, K]";
    }
  }
  if (sinks && (sinks->ndim() != 1 || sinks->shape(0) != q.shape(1)))
    return "sinks must hold one value per query head";
  return {};
}

std::string unsupportedReason(const mx::array& q, const mx::array& k, const mx::array& v,
                              const std::optional<mx::array>& mask,
                              const std::optional<mx::array>& sinks) {
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    return "queries, keys and values must be 4-dimensional";
  if (!isFloatDtype(q.dtype()) || k.dtype() != q.dtype() || v.dtype() != q.dtype())
    return "queries, keys and values must share one float dtype";
  return layoutReason(q, Dims::of(k), Dims::of(v), mask, sinks);
}

// The dimensions of affine-quantized rows, or a reason they cannot be read.
std::string quantizedDims(const QuantizedRows& rows, int groupSize, int bits, Dims& dims) {
  const auto& w = rows.weights;
  if (w.ndim() != 4 || rows.scales.ndim() != 4 || rows.biases.ndim() != 4)
    return "quantized keys and values must be 4-dimensional";
  if (w.dtype() != mx::uint32 || !isFloatDtype(rows.scales.dtype()) ||
      rows.biases.dtype() != rows.scales.dtype())
    return "quantized rows must be uint32 words with float scales and biases";
  dims = Dims::of(w);
  dims.width = w.shape(3) * 32 / bits;
  mx::Shape groups{dims.batch, dims.heads, dims.tokens, dims.width / groupSize};
  if (dims.width % groupSize != 0 || rows.scales.shape() != groups || rows.biases.shape() != groups)
    return "quantized rows need one scale and bias per group";
  return {};
}

std::string quantizedReason(const mx::array& q, const QuantizedRows& keys,
                            const QuantizedRows& values, int groupSize, int bits,
                            const std::optional<mx::array>& mask,
                            const std::optional<mx::array>& sinks) {
  if (bits != 2 && bits != 4 && bits != 8) return "quantized rows must have 2, 4 or 8 bits";
  if (groupSize != 32 && groupSize != 64 && groupSize != 128)
    return "the group size must be 32, 64 or 128";
  if (q.ndim() != 4 || !isFloatDtype(q.dtype())) return "queries must be 4-dimensional floats";
  Dims k{}, v{};
  if (auto reason = quantizedDims(keys, groupSize, bits, k); !reason.empty()) return reason;
  if (auto reason = quantizedDims(values, groupSize, bits, v); !reason.empty()) return reason;
  return layoutReason(q, k, v, mask, sinks);
}

// The output array of the primitive over `inputs` (q and the key/value arrays); appends the
// mask and the sinks.
mx::array buildAttention(std::vector<mx::array> inputs, int keyCount, int valueWidth, float scale,
                         bool causal, const std::optional<mx::array>& mask,
                         const std::optional<mx::array>& sinks, int bits, int groupSize) {
  const mx::Shape q = inputs.front().shape();
  const auto dtype = inputs.front().dtype();
  if (mask) inputs.push_back(mx::broadcast_to(*mask, {q[0], q[1], q[2], keyCount}));
  if (sinks) inputs.push_back(mx::astype(*sinks, mx::float32));
  mx::Shape shape{q[0], q[1], q[2], valueWidth};
  return mx::array(
      shape, dtype,
      std::make_shared<ScaledDotProductAttention>(
          mx::to_stream({}), scale, causal, mask.has_value(), sinks.has_value(), bits, groupSize),
      std::move(inputs));
}

}  // namespace

bool attentionKernelEnabled() {
  static const bool enabled = kernelSwitchedOn("CORLITH_ATTENTION_KERNEL");
  return enabled;
}

bool attentionKernelSupports(const mx::array& queries, const mx::array& keys,
                             const mx::array& values, bool, const std::optional<mx::array>& mask,
                             const std::optional<mx::array>& sinks) {
  return unsupportedReason(queries, keys, values, mask, sinks).empty();
}

mx::array attentionKernel(const mx::array& queries, const mx::array& keys, const mx::array& values,
                          float scale, bool causal, const std::optional<mx::array>& mask,
                          const std::optional<mx::array>& sinks) {
  auto reason = unsupportedReason(queries, keys, values, mask, sinks);
  if (!reason.empty()) throw std::invalid_argument("[attentionKernel] " + reason);
  // Keys and values stay views (the cache's buffers, read through their strides).
  return buildAttention({queries, keys, values}, keys.shape(2), values.shape(3), scale, causal,
                        mask, sinks, 0, 0);
}

namespace {

// Why appendAttentionKernel cannot take these inputs; empty when it can.
std::string appendReason(const mx::array& q, const mx::array& keyBuffer,
                         const mx::array& valueBuffer, const mx::array& newKeys,
                         const mx::array& newValues, int offset,
                         const std::optional<mx::array>& mask,
                         const std::optional<mx::array>& sinks) {
  for (const auto* a : {&q, &keyBuffer, &valueBuffer, &newKeys, &newValues})
    if (a->ndim() != 4) return "queries, buffers and new rows must be 4-dimensional";
  if (!isFloatDtype(q.dtype())) return "queries, buffers and new rows must share one float dtype";
  for (const auto* a : {&keyBuffer, &valueBuffer, &newKeys, &newValues})
    if (a->dtype() != q.dtype()) return "queries, buffers and new rows must share one float dtype";
  for (int axis : {0, 1, 3}) {
    if (newKeys.shape(axis) != keyBuffer.shape(axis) ||
        newValues.shape(axis) != valueBuffer.shape(axis))
      return "new rows must match their buffer's batch, heads and width";
  }
  if (newKeys.shape(2) != newValues.shape(2) || keyBuffer.shape(2) != valueBuffer.shape(2))
    return "keys and values must have as many rows";
  if (offset < 0 || offset + newKeys.shape(2) > keyBuffer.shape(2))
    return "the new rows must fit in the buffers";
  Dims k = Dims::of(keyBuffer), v = Dims::of(valueBuffer);
  k.tokens = v.tokens = offset + newKeys.shape(2);
  return layoutReason(q, k, v, mask, sinks);
}

}  // namespace

std::uint64_t appendAttentionBufferCopies() {
  return bufferCopies().load(std::memory_order_relaxed);
}

bool appendAttentionKernelSupports(const mx::array& queries, const mx::array& keyBuffer,
                                   const mx::array& valueBuffer, const mx::array& newKeys,
                                   const mx::array& newValues, int offset,
                                   const std::optional<mx::array>& mask,
                                   const std::optional<mx::array>& sinks) {
  return appendReason(queries, keyBuffer, valueBuffer, newKeys, newValues, offset, mask, sinks)
      .empty();
}

AppendedAttention appendAttentionKernel(const mx::array& queries, const mx::array& keyBuffer,
                                        const mx::array& valueBuffer, const mx::array& newKeys,
                                        const mx::array& newValues, int offset, float scale,
                                        bool causal, const std::optional<mx::array>& mask,
                                        const std::optional<mx::array>& sinks, bool mergeHeads,
                                        const LayerProduct* then) {
  auto reason =
      appendReason(queries, keyBuffer, valueBuffer, newKeys, newValues, offset, mask, sinks);
  if (then && (!mergeHeads || queries.dtype() != mx::float32))
    reason = "a layer after the attention needs merged float32 heads";
  if (!reason.empty()) throw std::invalid_argument("[appendAttentionKernel] " + reason);
  const mx::Shape& q = queries.shape();
  const int keyCount = offset + newKeys.shape(2);
  std::vector<mx::array> inputs{queries, keyBuffer, valueBuffer, newKeys, newValues};
  if (mask) inputs.push_back(mx::broadcast_to(*mask, {q[0], q[1], q[2], keyCount}));
  if (sinks) inputs.push_back(mx::astype(*sinks, mx::float32));
  mx::Shape result{q[0], q[1], q[2], valueBuffer.shape(3)};
  if (mergeHeads) result = {q[0], q[2], q[1] * valueBuffer.shape(3)};
  std::vector<mx::Shape> shapes{result, keyBuffer.shape(), valueBuffer.shape()};
  std::vector<mx::Dtype> dtypes{queries.dtype(), keyBuffer.dtype(), valueBuffer.dtype()};
  std::optional<LayerProduct> layer;
  // The layer's weights, once evaluated, stay out of the graph: MLX would take and drop a
  // reference to each of them every step, on two threads (the node has no gradient, so none
  // needs to be an input).
  bool thenHeld = false;
  if (then) {
    layer = *then;
    thenHeld = std::all_of(then->inputs().begin(), then->inputs().end(), [](const mx::array& a) {
      return !a.is_tracer() && a.is_available() && a.flags().row_contiguous;
    });
    if (!thenHeld)
      for (const auto& a : then->inputs()) inputs.push_back(a);
    shapes[0] = {q[0], q[2], then->width()};
    shapes.push_back(result);
    dtypes.push_back(mx::float32);
  }
  auto outputs = mx::array::make_arrays(
      std::move(shapes), std::move(dtypes),
      std::make_shared<AppendAttention>(mx::to_stream({}), offset, scale, causal, mask.has_value(),
                                        sinks.has_value(), mergeHeads, std::move(layer), thenHeld),
      inputs);
  return {outputs[0], outputs[1], outputs[2]};
}

bool attentionKernelSupportsQuantized(const mx::array& queries, const QuantizedRows& keys,
                                      const QuantizedRows& values, int groupSize, int bits,
                                      const std::optional<mx::array>& mask,
                                      const std::optional<mx::array>& sinks) {
  return quantizedReason(queries, keys, values, groupSize, bits, mask, sinks).empty();
}

mx::array quantizedAttentionKernel(const mx::array& queries, const QuantizedRows& keys,
                                   const QuantizedRows& values, int groupSize, int bits,
                                   float scale, bool causal, const std::optional<mx::array>& mask,
                                   const std::optional<mx::array>& sinks) {
  auto reason = quantizedReason(queries, keys, values, groupSize, bits, mask, sinks);
  if (!reason.empty()) throw std::invalid_argument("[attentionKernel] " + reason);
  return buildAttention({queries, keys.weights, keys.scales, keys.biases, values.weights,
                         values.scales, values.biases},
                        keys.weights.shape(2), values.weights.shape(3) * 32 / bits, scale, causal,
                        mask, sinks, bits, groupSize);
}

mx::array attentionReference(const mx::array& queries, const mx::array& keys,
                             const mx::array& values, float scale, bool causal,
                             const std::optional<mx::array>& mask,
                             const std::optional<mx::array>& sinks) {
  std::optional<mx::array> typedSinks;
  if (sinks) typedSinks = mx::astype(*sinks, queries.dtype());
  if (causal)
    return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "causal", {},
                                                  typedSinks);
  if (mask)
    return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "array", *mask,
                                                  typedSinks);
  return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "", {}, typedSinks);
}

}  // namespace corlith::nn
