/*
 * Packs vectors into low-bit codebook indices and computes scores, weighted value sums and softmax
 * attention from them on the CPU. Public methods check shapes, take a closure from a mutex-guarded
 * cache keyed by the constants built into it, and wrap it in a lazy MLX primitive; per-call counts
 * travel as a trailing uint32 input. Two-pass attention first yields partials per query row and
 * token block, then merges, normalises and optionally rotates them back; short inputs can finish
 * in one pass. Encoding and decoding share one bit layout, so readCode and writeCode must change
 * together.
 */
#include "runtime/nn/turbo_quant_kernel_ops.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/error/error.h"
#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/thread_pool.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

using Body = std::function<void(const std::vector<mx::array>&, std::vector<mx::array>&)>;

// Immutable once stored and shared by pointer, so the cache and queued graph nodes can hold the
// same kernel at once without locking.
struct CompiledKernel {
  std::string name;
  Body body;
};
using KernelPtr = std::shared_ptr<const CompiledKernel>;

// Runs a kernel body on the CPU stream's worker once every input is ready.
class TurboKernelPrimitive : public mx::Primitive {
 public:
  TurboKernelPrimitive(mx::Stream stream, KernelPtr kernel)
      : mx::Primitive(stream), kernel_(std::move(kernel)) {}

  // Gives the outputs memory, registers both sides with the stream's encoder, then queues the
  // body. The job can run after this function has returned, so the lambda captures array handles
  // and the kernel pointer by value to keep the buffers and the closure alive. It is mutable
  // because the body takes its outputs by non-const reference.
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (auto& o : outputs) o.set_data(mx::allocator::malloc(o.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    for (auto& o : outputs) encoder.set_output_array(o);
    nn::dispatchOnCpuStream(
        stream(), nn::outputBytes(outputs),
        [inputs, outputs, kernel = kernel_]() mutable { kernel->body(inputs, outputs); });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[" + kernel_->name + "] no GPU in this build");
  }
  const char* name() const override { return kernel_->name.c_str(); }
  // Two nodes match when they hold the same cached kernel object. Token counts and offsets don't
  // need comparing here, because they are passed as an input array and not stored in the
  // primitive.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const TurboKernelPrimitive*>(&other);
    return o && o->kernel_ == kernel_;
  }

 private:
  KernelPtr kernel_;
};

using Table = TurboQuantKernelOps::Table;

// A function-local static is built on first use, under the language's own initialisation guard, so
// a caller during static initialisation still finds a constructed mutex.
std::mutex& tableLock() {
  static std::mutex m;
  return m;
}

// Guarded by tableLock().
std::map<Table, std::map<std::string, KernelPtr>>& tables() {
  static std::map<Table, std::map<std::string, KernelPtr>> t;
  return t;
}

// Tracing state is per thread: a trace started on one thread records just the kernels requested
// from that thread.
thread_local bool tracing = false;
thread_local std::vector<std::string> trace;

// Looks the key up under the lock but runs make() outside it, so building a closure does not block
// other lookups. Two threads that miss together each build a kernel, and the later store replaces
// the earlier one in the table; both callers still hold a working kernel through their own
// pointer. The key must name every constant the closure captures, or a kernel built for other
// sizes would be returned.
KernelPtr kernelFor(Table table, const std::string& key, const std::string& name,
                    const std::function<Body()>& make) {
  {
    std::lock_guard lock(tableLock());
    auto& t = tables()[table];
    auto it = t.find(key);
    if (it != t.end()) return it->second;
  }
  auto kernel = std::make_shared<const CompiledKernel>(CompiledKernel{name, make()});
  std::lock_guard lock(tableLock());
  tables()[table][key] = kernel;
  return kernel;
}

// Builds the graph node and returns its unevaluated outputs. The first uint32Outputs results are
// uint32 and the rest float32, so an encode kernel passes 1 for its packed words and gets float
// norms second. uint32Outputs must not exceed the number of shapes.
std::vector<mx::array> call(const KernelPtr& kernel, std::vector<mx::array> inputs,
                            std::vector<mx::Shape> shapes, size_t uint32Outputs = 0) {
  auto stream = mx::default_stream(mx::Device::cpu);
  // Bodies compute addresses as row * dim from a raw pointer. A transposed or strided view would
  // be read wrongly, so inputs are made contiguous in row-major order; passing false rules out
  // column-major layouts.
  for (auto& in : inputs) in = mx::contiguous(in, false, stream);
  std::vector<mx::Dtype> dtypes(shapes.size(), mx::float32);
  for (size_t i = 0; i < uint32Outputs; ++i) dtypes[i] = mx::uint32;
  // Recorded when the node is created, not when it is evaluated, so the trace shows the order of
  // requests even if a result is never computed.
  if (tracing) trace.push_back(kernel->name);
  auto out = mx::array::make_arrays(std::move(shapes), dtypes,
                                    std::make_shared<TurboKernelPrimitive>(stream, kernel), inputs);
  if (out.size() < dtypes.size()) fatalError("[" + kernel->name + "] returned too few outputs");
  return out;
}

mx::array f32(const mx::array& a) {
  return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32);
}

// Packs run-time counts into the uint32 array that bodies read by position, so the order here must
// match the p[0], p[1], ... reads in the body. Negative values and values above 4294967295 stop
// with an error instead of wrapping.
mx::array params(const std::vector<int64_t>& values) {
  std::vector<uint32_t> p;
  for (int64_t v : values) {
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
      fatalError("TurboQuant kernel parameter out of range: " + std::to_string(v));
    p.push_back(static_cast<uint32_t>(v));
  }
  return mx::array(p.data(), {static_cast<int>(p.size())}, mx::uint32);
}

// Builds the number part of names and cache keys: {4, 4, 128} becomes "4_4_128". The separator
// keeps {1, 28} and {12, 8} apart.
std::string join(std::initializer_list<int64_t> values) {
  std::string out;
  for (int64_t v : values) {
    if (!out.empty()) out += "_";
    out += std::to_string(v);
  }
  return out;
}

// Used in the names and keys of the raw-key and affine-key kernels; types outside the four listed
// share the label "other".
std::string typeName(mx::Dtype t) {
  if (t == mx::float16) return "float16";
  if (t == mx::bfloat16) return "bfloat16";
  if (t == mx::float32) return "float32";
  if (t == mx::uint32) return "uint32";
  return "other";
}

// Bad arguments surface as std::invalid_argument, which a caller can catch, with the kernel name
// in front. It runs while the graph is being built, before a body touches memory.
void require(bool ok, const std::string& kernel, const std::string& what) {
  if (!ok) throw std::invalid_argument("[" + kernel + "] " + what);
}

// Rounds up for non-negative a and positive b: 130 tokens in blocks of 64 give (130 + 63) / 64 =
// 3.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Below this many multiply-adds a kernel runs on the calling thread: waking the pool costs more.
constexpr double kMinParallelWork = 1 << 18;
// The least work one chunk of a split loop carries.
constexpr double kMinChunkWork = 1 << 14;

// Runs body(begin, end) over [0, count), split over the CPU pool when the job is large enough.
// Every item writes its own outputs in the serial order, so the split never changes a result.
template <class Body>
void forItems(int64_t count, double workPerItem, Body&& body) {
  // An empty job returns here, so bodies may divide by counts such as t that are zero exactly when
  // there are no items.
  if (count <= 0) return;
  // Keeps the cost estimate at 1 or more, so the division that sets the grain below cannot divide
  // by zero.
  const double work = std::max(workPerItem, 1.0);
  const auto n = static_cast<std::size_t>(count);
  // Grain is the number of items per chunk; n means one chunk. With 2816 units of work per item,
  // 93 items make 261888, under 262144, and stay whole. At 100 items the total is 281600, so the
  // grain becomes ceil(16384 / 2816) = 6.
  const std::size_t grain =
      work * static_cast<double>(count) < kMinParallelWork
          ? n
          : static_cast<std::size_t>(std::max(1.0, std::ceil(kMinChunkWork / work)));
  nn::parallelFor(n, grain, [&](std::size_t begin, std::size_t end) {
    body(static_cast<int64_t>(begin), static_cast<int64_t>(end));
  });
}

// ---- code layout --------------------------------------------------------------------------

inline uint32_t readCode(const uint32_t* words, int64_t d, int64_t bits) {
  // Codes lie back to back from the low bit upward and may straddle two words. With bits = 3 and d
  // = 10 the offset is 30: two bits come from the top of word 0, and word 1 shifted left by 2
  // supplies the third. The second word is read just on a real straddle, so a code ending exactly
  // at bit 32 does not reach past the row.
  int64_t offset = d * bits, w = offset / 32, s = offset % 32;
  uint32_t v = words[w] >> s;
  if (s + bits > 32) v |= words[w + 1] << (bits - (s + bits - 32));
  return v & ((1u << bits) - 1u);
}

// Stores a code by OR, so the target words must be zeroed first and each d written once. Index 5
// (binary 101) with bits = 3 and d = 10 puts 01 into bits 30 and 31 of word 0 and the remaining 1
// into bit 0 of word 1. The mask stops an oversized index from spilling into its neighbour.
inline void writeCode(uint32_t* words, int64_t d, int64_t bits, uint32_t idx) {
  int64_t offset = d * bits, w = offset / 32, s = offset % 32;
  idx &= (1u << bits) - 1u;
  words[w] |= idx << s;
  int64_t spill = s + bits - 32;
  if (spill > 0) words[w + 1] |= idx >> (bits - spill);
}

// Counts the boundaries strictly below r, which for sorted boundaries is the cell index. With {-1,
// 0, 1}, r = 0.5 gives 2, and r = 0 gives 1 because a tie goes to the lower cell. NaN compares
// false throughout and yields 0. With 2^bits - 1 boundaries the largest result just fits the code.
inline uint32_t codeOf(float r, const float* boundaries, int64_t count) {
  uint32_t idx = 0;
  for (int64_t b = 0; b < count; ++b) idx += r > boundaries[b] ? 1u : 0u;
  return idx;
}

// Sum over coordinates the way a SIMD-group reduction adds them: per group of 32, then groups.
template <class F>
float groupedSum(int64_t dim, F&& term) {
  // Float addition depends on order, so changing the grouping can change the last bits of norms.
  // For dim = 70 the groups hold 32, 32 and 6 terms.
  float total = 0.0f;
  for (int64_t g = 0; g * 32 < dim; ++g) {
    float part = 0.0f;
    for (int64_t d = g * 32; d < std::min(dim, g * 32 + 32); ++d) part += term(d);
    total += part;
  }
  return total;
}

// The dot product as lanes compute it: lane partials over d = lane, lane + 32, ...; then lanes.
template <class F>
float laneSum(int64_t dim, F&& term) {
  // For dim = 70, lanes 0 to 5 add three terms (lane 5 takes d = 5, 37, 69) and lanes 6 to 31 add
  // two. The scoring paths share this order, so the same row and key give the same dot product in
  // each of them.
  float total = 0.0f;
  for (int64_t lane = 0; lane < 32 && lane < dim; ++lane) {
    float part = 0.0f;
    for (int64_t d = lane; d < dim; d += 32) part += term(d);
    total += part;
  }
  return total;
}

// In-place Walsh-Hadamard transform without scaling; the caller multiplies by 1 / sqrt(n). The
// length must be a power of two, or x[i + h] would run past the end. For n = 4 the pairs are
// (0,1), (2,3), then (0,2), (1,3), and {1, 0, 0, 0} becomes {1, 1, 1, 1}.
void fwht(std::vector<float>& x) {
  const size_t n = x.size();
  for (size_t h = 1; h < n; h <<= 1)
    for (size_t i = 0; i < n; ++i)
      if ((i & h) == 0) {
        // Both values are read before either slot is overwritten; the difference needs the old
        // x[i].
        float a = x[i], b = x[i + h];
        x[i] = a + b;
        x[i + h] = a - b;
      }
}

// ---- encode bodies -------------------------------------------------------------------------

Body encodeWHTBody(int64_t bits, int64_t dim, int64_t width) {
  // Inputs are rows, signs and boundaries; outputs are packed codes and one norm per row. The row
  // count comes from the size of the norms output. Sizes are captured by value because the closure
  // outlives this call in the cache.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* x = in[0].data<float>();
    const float* signs = in[1].data<float>();
    const float* bounds = in[2].data<float>();
    const int64_t nb = static_cast<int64_t>(in[2].size());
    uint32_t* packed = out[0].data<uint32_t>();
    float* norms = out[1].data<float>();
    const int64_t n = static_cast<int64_t>(out[1].size());
    // Scales the transform to be length-preserving, so a unit row stays a unit row and its
    // coordinates are on the scale the boundaries are compared with.
    const float invSqrt = 1.0f / std::sqrt(static_cast<float>(dim));
    // A row costs about log2(dim) butterfly stages plus nb comparisons per coordinate: dim = 128
    // with 15 boundaries gives 128 * (7 + 15) = 2816.
    const double perRow = static_cast<double>(dim) * (std::log2(static_cast<double>(dim)) + nb);
    forItems(n, perRow, [&](int64_t begin, int64_t end) {
      // Scratch is allocated inside the chunk, so chunks running in parallel do not share it.
      std::vector<float> v(static_cast<size_t>(dim));
      for (int64_t row = begin; row < end; ++row) {
        const float* xr = x + row * dim;
        float norm = std::sqrt(groupedSum(dim, [&](int64_t d) { return xr[d] * xr[d]; }));
        // A row of near-zero length is encoded as all zeros instead of being divided by a tiny
        // number. Its stored norm stays tiny, so whatever codes result contribute almost nothing
        // once scaled by it.
        float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
        // Signs are applied before the transform. A decoder working in the original space has to
        // reverse that order: transform first, then signs.
        for (int64_t d = 0; d < dim; ++d) v[d] = xr[d] * (inv * signs[d]);
        fwht(v);
        uint32_t* words = packed + row * width;
        // writeCode ORs into the words and the output buffer is newly allocated, so leftover bits
        // would corrupt the codes without this fill. It also leaves the unused tail bits of the
        // last word at zero.
        std::fill(words, words + width, 0u);
        for (int64_t d = 0; d < dim; ++d)
          writeCode(words, d, bits, codeOf(v[d] * invSqrt, bounds, nb));
        // Stores the plain row length. Unlike the dense encoder, it does not divide by the length
        // of the codebook reconstruction.
        norms[row] = norm;
      }
    });
  };
}

Body encodeDenseBody(int64_t bits, int64_t dim, int64_t width) {
  // Normalises a row, multiplies it by the rotation matrix, and quantizes each coordinate as it is
  // produced. Inputs are rows, rotation, boundaries and codebook; the codebook is needed here just
  // to correct the norm.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* x = in[0].data<float>();
    const float* rot = in[1].data<float>();
    const float* bounds = in[2].data<float>();
    const int64_t nb = static_cast<int64_t>(in[2].size());
    const float* cb = in[3].data<float>();
    uint32_t* packed = out[0].data<uint32_t>();
    float* norms = out[1].data<float>();
    const int64_t n = static_cast<int64_t>(out[1].size());
    // The matrix product dominates: dim multiply-adds for each of dim coordinates, plus the
    // boundary scan.
    forItems(n, static_cast<double>(dim) * (dim + nb), [&](int64_t begin, int64_t end) {
      std::vector<float> u(static_cast<size_t>(dim)), c(static_cast<size_t>(dim));
      for (int64_t row = begin; row < end; ++row) {
        const float* xr = x + row * dim;
        float norm = std::sqrt(groupedSum(dim, [&](int64_t d) { return xr[d] * xr[d]; }));
        float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
        for (int64_t d = 0; d < dim; ++d) u[d] = xr[d] * inv;
        uint32_t* words = packed + row * width;
        std::fill(words, words + width, 0u);
        for (int64_t d = 0; d < dim; ++d) {
          float r = 0.0f;
          // Coordinate d is matrix row d times the unit vector. finishRow multiplies by the
          // transpose, which undoes this when the rotation is orthogonal; swapping the indices in
          // one place alone would break that pairing.
          for (int64_t j = 0; j < dim; ++j) r += rot[d * dim + j] * u[j];
          uint32_t idx = codeOf(r, bounds, nb);
          writeCode(words, d, bits, idx);
          // Keeps the value a reader will decode for this coordinate, so the length of the
          // reconstruction can be measured below.
          c[d] = cb[idx];
        }
        float lc = std::sqrt(groupedSum(dim, [&](int64_t d) { return c[d] * c[d]; }));
        // Readers rebuild the row as codebook value times norm. Dividing by the decoded length lc
        // makes that rebuilt row as long as the original: a row of length 6 that decodes to length
        // 1.5 stores 4, and 4 * 1.5 = 6. If lc is near zero the plain length is kept.
        norms[row] = lc > 1e-8f ? norm / lc : norm;
      }
    });
  };
}

Body quantizePackScaledBody(int64_t bits, int64_t dim, int64_t width) {
  // Takes rows that are already rotated, with their norms supplied separately, so there is no
  // normalising or rotation here; it quantizes, packs and corrects the norms.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* rotated = in[0].data<float>();
    const float* normsIn = in[1].data<float>();
    const float* scale = in[2].data<float>();
    const float* bounds = in[3].data<float>();
    const int64_t nb = static_cast<int64_t>(in[3].size());
    const float* cb = in[4].data<float>();
    uint32_t* packed = out[0].data<uint32_t>();
    float* norms = out[1].data<float>();
    const int64_t n = static_cast<int64_t>(out[1].size());
    forItems(n, static_cast<double>(dim) * (nb + 2), [&](int64_t begin, int64_t end) {
      std::vector<float> c(static_cast<size_t>(dim));
      for (int64_t row = begin; row < end; ++row) {
        const float* rr = rotated + row * dim;
        uint32_t* words = packed + row * width;
        std::fill(words, words + width, 0u);
        for (int64_t d = 0; d < dim; ++d) {
          // Each dimension is divided by its own scale before the lookup, which lets one set of
          // boundaries serve dimensions of different spread.
          uint32_t idx = codeOf(rr[d] / scale[d], bounds, nb);
          writeCode(words, d, bits, idx);
          // The decoded value is multiplied back by the scale, because the length that matters is
          // the one after rescaling.
          c[d] = cb[idx] * scale[d];
        }
        float lc = std::sqrt(groupedSum(dim, [&](int64_t d) { return c[d] * c[d]; }));
        // Makes codebook value * scale * stored norm have length normsIn[row]. A reader that
        // leaves out the scale would get another length.
        norms[row] = lc > 1e-8f ? normsIn[row] / lc : normsIn[row];
      }
    });
  };
}

// ---- score and value bodies ----------------------------------------------------------------

Body scoreBody(int64_t bits, int64_t dim, int64_t width) {
  // Writes one dot product per query row and token, with no softmax and no further scaling. Counts
  // arrive through in[4], so one cached kernel serves different token counts.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* q = in[0].data<float>();
    const uint32_t* packed = in[1].data<uint32_t>();
    const float* norms = in[2].data<float>();
    const float* cb = in[3].data<float>();
    const uint32_t* p = in[4].data<uint32_t>();
    const int64_t t = p[0], repeat = p[1], chunk = p[2];
    float* scores = out[0].data<float>();
    const int64_t rows = out[0].shape(0);
    // Each score is one dot product of its own: split over (row, token) pairs.
    forItems(rows * t, static_cast<double>(dim), [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        // An item index counts tokens within a row, then rows: with t = 10, item 37 is row 3,
        // token 7. t cannot be zero here, since there would be no items.
        const int64_t row = i / t, tok = i % t;
        // Query rows come in runs of chunk per query head, and repeat query heads share one
        // key/value head. With chunk = 4 and repeat = 2, row 13 is in run 3 and so reads head 1.
        const int64_t kv = (row / chunk) / repeat;
        const float* qr = q + row * dim;
        const uint32_t* words = packed + (kv * t + tok) * width;
        float s = laneSum(dim, [&](int64_t d) { return qr[d] * cb[readCode(words, d, bits)]; });
        // The norm is constant over a row of codes, so it is applied once after the sum. This
        // order is part of the rounding and matches the attention kernels.
        scores[i] = s * norms[kv * t + tok];
      }
    });
  };
}

Body valueBody(int64_t bits, int64_t dim, int64_t width) {
  // Mixes decoded value rows by given weights, one output row per weight row. Rows map to heads by
  // the same division as in scoreBody, so scores and weights must use the same row order.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* w = in[0].data<float>();
    const uint32_t* packed = in[1].data<uint32_t>();
    const float* norms = in[2].data<float>();
    const float* cb = in[3].data<float>();
    const uint32_t* p = in[4].data<uint32_t>();
    const int64_t t = p[0], repeat = p[1], chunk = p[2];
    float* o = out[0].data<float>();
    const int64_t rows = out[0].shape(0);
    forItems(rows, static_cast<double>(t) * dim, [&](int64_t begin, int64_t end) {
      for (int64_t row = begin; row < end; ++row) {
        const int64_t kv = (row / chunk) / repeat;
        float* orow = o + row * dim;
        // The output is accumulated with +=, and tokens may be skipped, so a row whose weights are
        // all negligible must already hold zeros.
        std::fill(orow, orow + dim, 0.0f);
        for (int64_t tok = 0; tok < t; ++tok) {
          float wt = w[row * t + tok];
          // Skips decoding for weights below one millionth, which saves the whole inner loop.
          // Negative weights are skipped as well, so the input is expected to be softmax-like.
          if (wt < 1e-6f) continue;
          const uint32_t* words = packed + (kv * t + tok) * width;
          float coef = wt * norms[kv * t + tok];
          for (int64_t d = 0; d < dim; ++d) orow[d] += coef * cb[readCode(words, d, bits)];
        }
      }
    });
  };
}

// ---- flash bodies --------------------------------------------------------------------------

// The value side of every flash kernel.
struct ValueSource {
  // Borrowed pointers into the input arrays; they are valid for the run of the body that built
  // this struct.
  const uint32_t* packed;
  const float* norms;
  const float* codebook;
  int64_t bits, width, tokens;
  // Decodes one value coordinate. Heads are laid out one after another with `tokens` rows each:
  // with 100 tokens, head 1 token 5 is row 105 for both the codes and the norms.
  float centroid(int64_t kv, int64_t t, int64_t d) const {
    return codebook[readCode(packed + (kv * tokens + t) * width, d, bits)] * norms[kv * tokens + t];
  }
};

// Online softmax over tokens [start, end) of head kv for one query row.
template <class Score>
void flashTokens(int64_t kv, int64_t start, int64_t end, int64_t dim, const ValueSource& values,
                 Score&& score, float& m, float& l, float* o) {
  // m is the largest score so far, l the sum of exp(score - m), and o the value sum on that same
  // scale. They must start as -infinity, 0 and zeros, so the first token gets alpha = 0 and beta =
  // 1. Scores 1 then 3 give m = 3 and l = exp(-2) + 1, about 1.135. For finite scores the
  // exponents are at most zero, so nothing overflows.
  for (int64_t t = start; t < end; ++t) {
    float s = score(kv, t);
    float mNew = std::max(m, s);
    float alpha = std::exp(m - mNew);
    float beta = std::exp(s - mNew);
    for (int64_t d = 0; d < dim; ++d) o[d] = o[d] * alpha + beta * values.centroid(kv, t, d);
    l = l * alpha + beta;
    m = mNew;
  }
}

// How keys are stored: packed codebook indices with a norm, plain floats, or one byte per
// coordinate with a scale and bias per group.
enum class KeyKind { codebook, raw, affine };

struct KeyLayout {
  // bits and width are read for codebook keys and groupSize for affine keys; the other kinds leave
  // them unread or at a value that has no effect.
  KeyKind kind;
  int64_t bits = 0, width = 0, groupSize = 0;
};

// One pass-1 kernel: inputs as the key kind lays them out, then the value inputs and params.
// `nr0` only changes how rows are grouped; every row's result is the same as alone.
Body pass1Body(KeyLayout keys, int64_t valueBits, int64_t dim, int64_t valueWidth,
               int64_t blockSize, bool causal) {
  // Handles a query row against one block of tokens and leaves an unnormalised partial (o, m, l)
  // per row and block. Pass 2 can merge these because m records the scale on which o and l were
  // summed.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* q = in[0].data<float>();
    // Index of the first value input, which depends on how many arrays the key kind uses. For
    // codebook keys it becomes 4, so the values are inputs 4 to 6 and the params input 7; for raw
    // keys these are 2 to 4 and 5.
    size_t next = 1;
    const uint32_t* kPacked = nullptr;
    const float* kNorms = nullptr;
    const float* kCodebook = nullptr;
    const float* kRaw = nullptr;
    const uint32_t* kWords = nullptr;
    const float* kScales = nullptr;
    const float* kBiases = nullptr;
    switch (keys.kind) {
      case KeyKind::codebook:
        kPacked = in[1].data<uint32_t>();
        kNorms = in[2].data<float>();
        kCodebook = in[3].data<float>();
        next = 4;
        break;
      case KeyKind::raw:
        kRaw = in[1].data<float>();
        next = 2;
        break;
      case KeyKind::affine:
        kWords = in[1].data<uint32_t>();
        kScales = in[2].data<float>();
        kBiases = in[3].data<float>();
        next = 4;
        break;
    }
    const uint32_t* p = in[next + 3].data<uint32_t>();
    // The order must match the params lists in the callers: tokens, repeat, blocks, chunk length,
    // query offset. Non-causal callers pass 1 and 0 for the last two.
    const int64_t t = p[0], repeat = p[1], numBlocks = p[2], chunk = p[3], qOffset = p[4];
    ValueSource values{in[next].data<uint32_t>(),
                       in[next + 1].data<float>(),
                       in[next + 2].data<float>(),
                       valueBits,
                       valueWidth,
                       t};
    float* oPart = out[0].data<float>();
    float* mPart = out[1].data<float>();
    float* lPart = out[2].data<float>();
    const int64_t rows = out[1].shape(0);
    // The max guards the division, since raw and codebook layouts leave groupSize at 0; the result
    // is used for affine keys alone.
    const int64_t groups = dim / std::max<int64_t>(keys.groupSize, 1);
    // Rows of one key/value head are contiguous; each token is decoded once for all of them.
    const int64_t span = repeat * (causal ? chunk : 1);
    // Decodes the key at `at` into `key` and returns its norm.
    auto decodeKey = [&](int64_t at, std::vector<float>& key) {
      switch (keys.kind) {
        case KeyKind::codebook: {
          const uint32_t* words = kPacked + at * keys.width;
          for (int64_t d = 0; d < dim; ++d) key[d] = kCodebook[readCode(words, d, keys.bits)];
          // The norm is returned and not multiplied into the key, so it is applied after the dot
          // product, in the same rounding order as the single pass.
          return kNorms[at];
        }
        // Raw and affine keys already carry their true length, so their norm factor is 1.
        case KeyKind::raw:
          for (int64_t d = 0; d < dim; ++d) key[d] = kRaw[at * dim + d];
          return 1.0f;
        case KeyKind::affine: {
          const uint32_t* words = kWords + at * (dim / 4);
          for (int64_t d = 0; d < dim; ++d) {
            // Four byte codes share a word, lowest byte first: d = 6 is word 1, shifted right by
            // 16.
            uint32_t byte = (words[d / 4] >> (8 * (d % 4))) & 0xffu;
            // Scales and biases repeat per group: with dim = 128 and groupSize = 32 there are 4
            // groups, and d = 70 uses group 2.
            int64_t g = d / keys.groupSize;
            key[d] = kScales[at * groups + g] * static_cast<float>(byte) + kBiases[at * groups + g];
          }
          return 1.0f;
        }
      }
      return 1.0f;
    };
    // Every (head, block) pair writes only its own partials, so the pairs split freely.
    const int64_t heads = ceilDiv(rows, span);
    // Per token, decoding key and value costs 2 * dim once, and each row in the span adds dim for
    // the dot product and dim for the accumulation.
    const double perItem = static_cast<double>(std::min(blockSize, t)) * dim * (2 * span + 2);
    forItems(heads * numBlocks, perItem, [&](int64_t begin, int64_t endItem) {
      std::vector<float> key(static_cast<size_t>(dim)), value(static_cast<size_t>(dim));
      std::vector<float> m, l;
      std::vector<int64_t> ends;
      for (int64_t item = begin; item < endItem; ++item) {
        const int64_t kv = item / numBlocks, block = item % numBlocks;
        // The last head may have fewer rows than span: 10 rows with span 4 leave rows 8 and 9 for
        // head 2.
        const int64_t first = kv * span, last = std::min(rows, first + span);
        const int64_t start = block * blockSize;
        // The last block is cut at the token count: with 130 tokens and blocks of 64, block 2
        // covers tokens 128 and 129.
        const int64_t blockEnd = std::min(start + blockSize, t);
        // These vectors are reused between items, so the softmax state must be reset for each one.
        // An entry that meets no token keeps -infinity and 0, the mark of an empty partial.
        m.assign(static_cast<size_t>(last - first), -std::numeric_limits<float>::infinity());
        l.assign(static_cast<size_t>(last - first), 0.0f);
        ends.assign(static_cast<size_t>(last - first), blockEnd);
        int64_t groupEnd = 0;
        // Clears each row's partial sum and works out where its visible tokens end; groupEnd is
        // the furthest of these, so no token is decoded that no row can see.
        for (int64_t row = first; row < last; ++row) {
          float* o = oPart + (row * numBlocks + block) * dim;
          std::fill(o, o + dim, 0.0f);
          int64_t end = blockEnd;
          if (causal) {
            // A causal row sees tokens up to and including its own absolute position. With offset
            // 100 and chunk 4, row 6 sits at 102: block 1 (64 to 127) ends at 103, and block 2
            // starts past 102, so its end equals its start and it is empty.
            const int64_t qAbs = qOffset + row % chunk;
            end = start > qAbs ? start : std::min(end, qAbs + 1);
          }
          ends[row - first] = end;
          groupEnd = std::max(groupEnd, end);
        }
        // Tokens form the outer loop so one decoded key and value serve all the rows of the head.
        // Each row still meets its tokens in ascending order, which keeps its result the same as
        // if it were processed alone.
        for (int64_t tok = start; tok < groupEnd; ++tok) {
          const float norm = decodeKey(kv * t + tok, key);
          for (int64_t d = 0; d < dim; ++d) value[d] = values.centroid(kv, tok, d);
          for (int64_t row = first; row < last; ++row) {
            const size_t i = static_cast<size_t>(row - first);
            // Rows of one head can end at different tokens under the causal rule, so a shorter row
            // drops out while the longer ones go on.
            if (tok >= ends[i]) continue;
            const float* qr = q + row * dim;
            float s = laneSum(dim, [&](int64_t d) { return qr[d] * key[d]; }) * norm;
            // The same update as in flashTokens, using the value already decoded for this token; a
            // change to one formula must be made in both.
            float mNew = std::max(m[i], s);
            float alpha = std::exp(m[i] - mNew), beta = std::exp(s - mNew);
            float* o = oPart + (row * numBlocks + block) * dim;
            for (int64_t d = 0; d < dim; ++d) o[d] = o[d] * alpha + beta * value[d];
            l[i] = l[i] * alpha + beta;
            m[i] = mNew;
          }
        }
        // Written after the token loop, so blocks with no visible token still get their -infinity
        // and 0. Without this, pass 2 would read uninitialised memory.
        for (int64_t row = first; row < last; ++row) {
          mPart[row * numBlocks + block] = m[row - first];
          lPart[row * numBlocks + block] = l[row - first];
        }
      }
    });
  };
}

// The shared ending of pass 2 and the single pass: normalise, then undo the value rotation.
void finishRow(const float* o, float l, int64_t dim, const float* rotation, float* outRow,
               std::vector<float>& scratch) {
  // l is zero when a row saw no tokens. The output is then zeros instead of the NaN that 0 / 0
  // would give.
  float invL = l > 0.0f ? 1.0f / l : 0.0f;
  if (!rotation) {
    for (int64_t d = 0; d < dim; ++d) outRow[d] = o[d] * invL;
    return;
  }
  // Normalises into scratch first, because each rotated output needs all the normalised inputs.
  // scratch must hold at least dim floats.
  for (int64_t j = 0; j < dim; ++j) scratch[j] = o[j] * invL;
  for (int64_t d = 0; d < dim; ++d) {
    float s = 0.0f;
    // Indexes the matrix as j * dim + d, a multiplication by the transpose, while encodeDenseBody
    // uses d * dim + j.
    for (int64_t j = 0; j < dim; ++j) s += scratch[j] * rotation[j * dim + d];
    outRow[d] = s;
  }
}

Body pass2Body(int64_t dim, bool rotate) {
  // Merges a row's block partials in block order and finishes the row. The rotation, when present,
  // sits before the params and shifts them from input 3 to input 4.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* oPart = in[0].data<float>();
    const float* mPart = in[1].data<float>();
    const float* lPart = in[2].data<float>();
    const float* rotation = rotate ? in[3].data<float>() : nullptr;
    const int64_t numBlocks = in[rotate ? 4 : 3].data<uint32_t>()[0];
    float* result = out[0].data<float>();
    const int64_t rows = out[0].shape(0);
    const double perRow = static_cast<double>(dim) * (2 * numBlocks + (rotate ? dim : 1));
    forItems(rows, perRow, [&](int64_t begin, int64_t end) {
      std::vector<float> o(static_cast<size_t>(dim)), scratch(static_cast<size_t>(dim));
      for (int64_t row = begin; row < end; ++row) {
        float m = -std::numeric_limits<float>::infinity(), l = 0.0f;
        std::fill(o.begin(), o.end(), 0.0f);
        for (int64_t b = 0; b < numBlocks; ++b) {
          float mb = mPart[row * numBlocks + b], lb = lPart[row * numBlocks + b];
          // An empty block has l = 0 and m = -infinity. Merging it while the running m is still
          // -infinity would evaluate exp(-infinity + infinity), which is NaN, so it is skipped.
          if (lb == 0.0f) continue;
          float mNew = std::max(m, mb);
          // Brings both sums to the larger of the two maxima before adding. Merging (m = 1, l = 1)
          // with (m = 3, l = 2) gives alpha = exp(-2), beta = 1 and l of about 2.135.
          float alpha = std::exp(m - mNew), beta = std::exp(mb - mNew);
          const float* ob = oPart + (row * numBlocks + b) * dim;
          for (int64_t d = 0; d < dim; ++d) o[d] = o[d] * alpha + ob[d] * beta;
          l = l * alpha + lb * beta;
          m = mNew;
        }
        finishRow(o.data(), l, dim, rotation, result + row * dim, scratch);
      }
    });
  };
}

Body singlePassBody(int64_t keyBits, int64_t valueBits, int64_t dim, int64_t keyWidth,
                    int64_t valueWidth, bool rotate) {
  // Runs the softmax over the full token range and finishes each row at once, with no partials
  // stored. Values are decoded again for each query row, unlike in pass1Body.
  return [=](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const float* q = in[0].data<float>();
    const uint32_t* kPacked = in[1].data<uint32_t>();
    const float* kNorms = in[2].data<float>();
    const float* kCodebook = in[3].data<float>();
    // Input 7 is filled even without a rotation, so the params stay at index 8 in both variants.
    const float* rotation = rotate ? in[7].data<float>() : nullptr;
    const uint32_t* p = in[8].data<uint32_t>();
    const int64_t t = p[0], repeat = p[1];
    ValueSource values{
        in[4].data<uint32_t>(), in[5].data<float>(), in[6].data<float>(), valueBits, valueWidth, t};
    float* result = out[0].data<float>();
    const int64_t rows = out[0].shape(0);
    // Counts the key dot product, the value decode and the accumulation as 3 * t, plus the final
    // rotation when there is one.
    const double perRow = static_cast<double>(dim) * (3 * t + (rotate ? dim : 1));
    forItems(rows, perRow, [&](int64_t begin, int64_t end) {
      std::vector<float> o(static_cast<size_t>(dim)), scratch(static_cast<size_t>(dim));
      for (int64_t row = begin; row < end; ++row) {
        const float* qr = q + row * dim;
        // There is no chunk length here: repeat consecutive rows belong to one head, so rows 4 and
        // 5 read head 2 when repeat is 2.
        const int64_t kv = row / repeat;
        auto score = [&](int64_t head, int64_t tok) {
          const uint32_t* words = kPacked + (head * t + tok) * keyWidth;
          return laneSum(
                     dim,
                     [&](int64_t d) { return qr[d] * kCodebook[readCode(words, d, keyBits)]; }) *
                 kNorms[head * t + tok];
        };
        float m = -std::numeric_limits<float>::infinity(), l = 0.0f;
        std::fill(o.begin(), o.end(), 0.0f);
        flashTokens(kv, 0, t, dim, values, score, m, l, o.data());
        finishRow(o.data(), l, dim, rotation, result + row * dim, scratch);
      }
    });
  };
}

// ---- input checks --------------------------------------------------------------------------

// Codes [G, T, W] with norms [G, T] for `rows` query rows mapped onto heads by `rowsPerHead`.
void checkCodes(const std::string& kernel, const mx::array& packed, const mx::array& norms,
                const mx::array& codebook, int64_t tokens, int64_t width, int64_t bits,
                int64_t rows, int64_t rowsPerHead) {
  // The rank is tested first, and && stops there on a mismatch, so shape(1) and shape(2) are not
  // asked of an array with fewer dimensions. Codes must already be uint32, since converting them
  // would hide a caller's mistake.
  require(
      packed.ndim() == 3 && packed.shape(1) == tokens && packed.shape(2) == width &&
          packed.dtype() == mx::uint32,
      kernel,
      "codes must be uint32 [G, " + std::to_string(tokens) + ", " + std::to_string(width) + "]");
  require(norms.ndim() == 2 && norms.shape(0) == packed.shape(0) && norms.shape(1) == tokens,
          kernel, "norms must be [G, T] matching the codes");
  // Any code of this width can then index the codebook without a further check in the inner loops.
  require(static_cast<int64_t>(codebook.size()) == (int64_t{1} << bits), kernel,
          "codebook must hold 2^bits entries");
  // Guarantees that the highest head index computed by a body exists: 10 rows at 4 per head need 3
  // heads. The test for a positive divisor comes first, so ceilDiv cannot divide by zero.
  require(rowsPerHead > 0 && ceilDiv(rows, rowsPerHead) <= packed.shape(0), kernel,
          "more query rows than key/value heads can serve");
}

void checkRows(const std::string& kernel, const mx::array& a, int64_t dim) {
  require(a.ndim() == 2 && a.shape(1) == dim, kernel,
          "rows must be [R, " + std::to_string(dim) + "]");
}

// At most 8 bits means a code touches no more than two words, which readCode and writeCode rely
// on, and the limits keep bits * dim small.
void checkBits(const std::string& kernel, int64_t bits, int64_t dim) {
  require(bits >= 1 && bits <= 8 && dim >= 1 && dim <= 1024, kernel,
          "bits must be 1...8 and dim 1...1024");
}

std::optional<int64_t> readNR0Once() {
  const char* text = std::getenv("TURBO_FLASH_NR0");
  return TurboQuantKernelOps::parseFlashNR0(text ? std::optional<std::string>(text) : std::nullopt);
}

// Picks the table and cache key for a codebook-key pass 1. The plan supplies the display name,
// which has no block size in it, so two kernels with different block sizes can carry the same name
// under different keys. An example key is "flash_p1_nr0_4_4_128_2".
KernelPtr flashPass1Kernel(const TurboFlashPlan& plan, int64_t keyBits, int64_t valueBits,
                           int64_t dim, bool causal) {
  const std::string tail = join({keyBits, valueBits, dim});
  // A block size other than the default is compiled in, so it is part of the key.
  const std::string bs = plan.blockSize == 64 ? "" : "_bs" + std::to_string(plan.blockSize);
  // The key width is worked out from bits and dim here, so it agrees with the width the callers
  // check the packed arrays against.
  KeyLayout keys{KeyKind::codebook, keyBits, TurboQuantKernelOps::packedWidth(keyBits, dim), 0};
  int64_t vw = TurboQuantKernelOps::packedWidth(valueBits, dim);
  auto make = [=] { return pass1Body(keys, valueBits, dim, vw, plan.blockSize, causal); };
  if (plan.useNR0Kernel) {
    std::string key = std::string(causal ? "flash_p1_nr0_causal_" : "flash_p1_nr0_") + tail + "_" +
                      std::to_string(plan.nr0) + bs;
    return kernelFor(Table::flashPass1NR0, key, plan.pass1Kernel, make);
  }
  std::string key = std::string(causal ? "flash_p1_causal_" : "flash_p1_") + tail + bs;
  return kernelFor(Table::flashPass1, key, plan.pass1Kernel, make);
}

}  // namespace

// Number of 32-bit words per row: 4 bits * 128 = 512 bits take 16 words, and 3 bits * 11 = 33 bits
// take 2.
int64_t TurboQuantKernelOps::packedWidth(int64_t bits, int64_t dim) {
  return ceilDiv(bits * dim, 32);
}

// Returns packed codes [n, words] and norms [n]. The codebook does not influence the result,
// because this variant stores the plain row length.
std::pair<mx::array, mx::array> TurboQuantKernelOps::fusedEncodeWHT(const mx::array& input,
                                                                    const mx::array& whtSigns,
                                                                    const mx::array& boundaries,
                                                                    const mx::array& codebook,
                                                                    int64_t bits, int64_t dim) {
  (void)codebook;
  const std::string name = "turbo_fused_encode_wht_" + join({bits, dim});
  checkBits(name, bits, dim);
  // fwht pairs elements at distances 1, 2, 4, ... and would index past the end for other lengths.
  // Zero would pass this bit test, but checkBits has already refused it.
  require((dim & (dim - 1)) == 0, name, "dim must be a power of two");
  checkRows(name, input, dim);
  const int64_t w = packedWidth(bits, dim);
  auto kernel = kernelFor(Table::encode, "encode_wht_" + join({bits, dim}), name,
                          [=] { return encodeWHTBody(bits, dim, w); });
  int n = input.shape(0);
  // The trailing 1 marks the first output, the packed words, as uint32; the norms stay float32.
  auto out = call(kernel, {f32(input), f32(whtSigns), f32(boundaries)},
                  {{n, static_cast<int>(w)}, {n}}, 1);
  return {out[0], out[1]};
}

// Like the Walsh-Hadamard encoder, but with a full rotation matrix of any dim up to 1024 and norms
// corrected for the codebook's reconstruction length.
std::pair<mx::array, mx::array> TurboQuantKernelOps::fusedEncode(const mx::array& input,
                                                                 const mx::array& rotation,
                                                                 const mx::array& boundaries,
                                                                 const mx::array& codebook,
                                                                 int64_t bits, int64_t dim) {
  const std::string name = "turbo_fused_encode_" + join({bits, dim});
  checkBits(name, bits, dim);
  checkRows(name, input, dim);
  require(rotation.ndim() == 2 && rotation.shape(0) == dim && rotation.shape(1) == dim, name,
          "rotation must be [dim, dim]");
  const int64_t w = packedWidth(bits, dim);
  auto kernel = kernelFor(Table::encode, "encode_nc_" + join({bits, dim}), name,
                          [=] { return encodeDenseBody(bits, dim, w); });
  int n = input.shape(0);
  auto out = call(kernel, {f32(input), f32(rotation), f32(boundaries), f32(codebook)},
                  {{n, static_cast<int>(w)}, {n}}, 1);
  return {out[0], out[1]};
}

std::pair<mx::array, mx::array> TurboQuantKernelOps::fusedQuantizePackScaled(
    const mx::array& rotated, const mx::array& rawNorms, const mx::array& scale,
    const mx::array& boundaries, const mx::array& codebook, int64_t bits, int64_t dim) {
  const std::string name = "turbo_qpack_scaled_" + join({bits, dim});
  checkBits(name, bits, dim);
  checkRows(name, rotated, dim);
  // Sizes are compared instead of shapes, so a scale of shape [1, dim] or norms of shape [n, 1]
  // are accepted as well.
  require(static_cast<int64_t>(scale.size()) == dim &&
              static_cast<int64_t>(rawNorms.size()) == rotated.shape(0),
          name, "scale must hold dim values and norms one per row");
  const int64_t w = packedWidth(bits, dim);
  auto kernel = kernelFor(Table::quantizePack, "qpack_scaled_" + join({bits, dim}), name,
                          [=] { return quantizePackScaledBody(bits, dim, w); });
  int n = rotated.shape(0);
  auto out = call(kernel, {f32(rotated), f32(rawNorms), f32(scale), f32(boundaries), f32(codebook)},
                  {{n, static_cast<int>(w)}, {n}}, 1);
  return {out[0], out[1]};
}

mx::array TurboQuantKernelOps::dispatchScoreKernel(const mx::array& queries,
                                                   const mx::array& packed, const mx::array& norms,
                                                   const mx::array& codebook, int64_t tokenCount,
                                                   int64_t repeatCount, int64_t chunkLength,
                                                   int64_t bits, int64_t dim) {
  const std::string name = "turbo_score_" + join({bits, dim});
  checkBits(name, bits, dim);
  checkRows(name, queries, dim);
  const int64_t w = packedWidth(bits, dim);
  // One key/value head serves repeatCount * chunkLength query rows, the same mapping the body
  // computes by dividing by chunk and then by repeat.
  checkCodes(name, packed, norms, codebook, tokenCount, w, bits, queries.shape(0),
             repeatCount * chunkLength);
  auto kernel =
      kernelFor(Table::score, join({bits, dim}), name, [=] { return scoreBody(bits, dim, w); });
  // The counts go in as an input array and not into the cache key, so a growing token count reuses
  // the same kernel.
  auto out = call(kernel,
                  {f32(queries), packed, f32(norms), f32(codebook),
                   params({tokenCount, repeatCount, chunkLength})},
                  {{queries.shape(0), static_cast<int>(tokenCount)}});
  return out[0];
}

mx::array TurboQuantKernelOps::dispatchValueKernel(const mx::array& weights,
                                                   const mx::array& packed, const mx::array& norms,
                                                   const mx::array& codebook, int64_t tokenCount,
                                                   int64_t repeatCount, int64_t chunkLength,
                                                   int64_t bits, int64_t dim) {
  const std::string name = "turbo_value_" + join({bits, dim});
  checkBits(name, bits, dim);
  // Weight rows are as long as the token count, not dim, because they hold one weight per token.
  checkRows(name, weights, tokenCount);
  const int64_t w = packedWidth(bits, dim);
  checkCodes(name, packed, norms, codebook, tokenCount, w, bits, weights.shape(0),
             repeatCount * chunkLength);
  auto kernel =
      kernelFor(Table::value, join({bits, dim}), name, [=] { return valueBody(bits, dim, w); });
  auto out = call(kernel,
                  {f32(weights), packed, f32(norms), f32(codebook),
                   params({tokenCount, repeatCount, chunkLength})},
                  {{weights.shape(0), static_cast<int>(dim)}});
  return out[0];
}

// Accepts an optional sign and decimal digits that form a power of two of at least 1: "4" and "+4"
// give 4, while "6", "-2", "0", " 4" and "+" give nothing. Bad text is treated as no setting, not
// as an error.
std::optional<int64_t> TurboQuantKernelOps::parseFlashNR0(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying, because signed overflow is undefined behaviour;
    // numbers beyond int64 count as unset.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // v & (v - 1) clears the lowest set bit, so it is zero just for powers of two: 8 & 7 = 0, but 6
  // & 5 = 4.
  if (negative || v < 1 || (v & (v - 1)) != 0) return std::nullopt;
  return v;
}

std::optional<int64_t> TurboQuantKernelOps::flashNR0Override() {
  // The environment is read on first use and kept for the life of the process; a later change to
  // the variable has no effect.
  static const std::optional<int64_t> value = readNR0Once();
  return value;
}

// Decides kernel names, block count and grid from the sizes alone, without touching array data, so
// a plan can be inspected without running attention.
TurboFlashPlan TurboQuantKernelOps::planFlashAttention(
    int64_t queryRows, int64_t tokenCount, int64_t repeatCount, int64_t keyBits, int64_t valueBits,
    int64_t dim, bool withRotation, std::optional<int64_t> blockSize,
    std::optional<bool> singleDispatch, std::optional<int64_t> nr0) {
  TurboFlashPlan plan;
  const std::string tail = join({keyBits, valueBits, dim});
  auto inRange = [](int64_t b) { return b >= 2 && b <= 4; };
  // The single pass needs both widths in 2 to 4 bits, dim up to 256 and no explicit block size.
  // Within those limits singleDispatch decides; left unset, up to 128 tokens qualify. A true value
  // does not override the limits, and the two-pass route is then taken.
  bool single = !blockSize && inRange(keyBits) && inRange(valueBits) && dim >= 1 && dim <= 256 &&
                tokenCount >= 1 &&
                (singleDispatch.value_or(false) || (!singleDispatch && tokenCount <= 128));
  if (single) {
    plan.singlePass = true;
    plan.pass1Kernel = "turbo_flash_single_" + tail + (withRotation ? "_true" : "_false");
    plan.pass1Grid = {32, queryRows, 1};
    return plan;
  }
  plan.blockSize = blockSize.value_or(64);
  if (plan.blockSize <= 0) fatalError("turboFlashAttention: block size must be positive");
  plan.numBlocks = ceilDiv(tokenCount, plan.blockSize);
  // An explicit argument wins over the environment setting, which wins over the built-in choice.
  if (nr0) {
    plan.nr0 = *nr0;
  } else if (auto o = flashNR0Override()) {
    plan.nr0 = *o;
  } else {
    // For 129 to 256 tokens, 16 to 32 query rows and dim 64 or 128, the default is 1, which
    // selects the ungrouped kernel; otherwise it is 2.
    bool tuned = tokenCount >= 129 && tokenCount <= 256 && queryRows >= 16 && queryRows <= 32 &&
                 (dim == 64 || dim == 128);
    plan.nr0 = tuned ? 1 : 2;
  }
  // Rows can be grouped when they divide evenly and a group stays within one key/value head. With
  // nr0 = 2, repeatCount = 2 is fine, but repeatCount = 3 would put rows 2 and 3, which belong to
  // different heads, in one group.
  plan.useNR0Kernel = plan.nr0 >= 2 && queryRows >= plan.nr0 && queryRows % plan.nr0 == 0 &&
                      repeatCount % plan.nr0 == 0;
  plan.pass1Kernel = plan.useNR0Kernel
                         ? "turbo_flash_p1_nr0_" + tail + "_" + std::to_string(plan.nr0)
                         : "turbo_flash_p1_" + tail;
  plan.pass1Grid = {32, plan.useNR0Kernel ? queryRows / plan.nr0 : queryRows, plan.numBlocks};
  plan.pass2Kernel =
      (withRotation ? "turbo_flash_p2_fused_" : "turbo_flash_p2_") + std::to_string(dim);
  return plan;
}

// Follows the two-pass half of planFlashAttention, but has no single-pass route and no size-based
// default: without an environment setting nr0 is 2.
TurboFlashPlan TurboQuantKernelOps::planFlashAttentionCausal(
    int64_t queryRows, int64_t tokenCount, int64_t repeatCount, int64_t keyBits, int64_t valueBits,
    int64_t dim, int64_t queryChunkLength, bool withRotation, std::optional<int64_t> blockSize) {
  (void)queryChunkLength;
  TurboFlashPlan plan;
  const std::string tail = join({keyBits, valueBits, dim});
  plan.blockSize = blockSize.value_or(64);
  if (plan.blockSize <= 0) fatalError("turboFlashAttentionCausal: block size must be positive");
  plan.numBlocks = ceilDiv(tokenCount, plan.blockSize);
  plan.nr0 = flashNR0Override().value_or(2);
  plan.useNR0Kernel = plan.nr0 >= 2 && queryRows >= plan.nr0 && queryRows % plan.nr0 == 0 &&
                      repeatCount % plan.nr0 == 0;
  plan.pass1Kernel = plan.useNR0Kernel
                         ? "turbo_flash_p1_nr0_causal_" + tail + "_" + std::to_string(plan.nr0)
                         : "turbo_flash_p1_causal_" + tail;
  plan.pass1Grid = {32, plan.useNR0Kernel ? queryRows / plan.nr0 : queryRows, plan.numBlocks};
  plan.pass2Kernel =
      (withRotation ? "turbo_flash_p2_fused_" : "turbo_flash_p2_") + std::to_string(dim);
  return plan;
}

// Plans, validates, then runs either the single pass or pass 1 followed by pass 2. Returns [rows,
// dim], rotated back when valRotation is given.
mx::array TurboQuantKernelOps::turboFlashAttention(
    const mx::array& rotatedQueries, const mx::array& keyPacked, const mx::array& keyNorms,
    const mx::array& keyCodebook, const mx::array& valPacked, const mx::array& valNorms,
    const mx::array& valCodebook, int64_t tokenCount, int64_t repeatCount, int64_t keyBits,
    int64_t valueBits, int64_t dim, const std::optional<mx::array>& valRotation,
    std::optional<int64_t> blockSize, std::optional<bool> singleDispatch,
    std::optional<int64_t> nr0) {
  const int64_t rows = rotatedQueries.shape(0);
  // The plan comes before the checks because their messages carry the chosen kernel's name.
  auto plan = planFlashAttention(rows, tokenCount, repeatCount, keyBits, valueBits, dim,
                                 valRotation.has_value(), blockSize, singleDispatch, nr0);
  checkBits(plan.pass1Kernel, keyBits, dim);
  checkBits(plan.pass1Kernel, valueBits, dim);
  checkRows(plan.pass1Kernel, rotatedQueries, dim);
  const int64_t kw = packedWidth(keyBits, dim), vw = packedWidth(valueBits, dim);
  checkCodes(plan.pass1Kernel, keyPacked, keyNorms, keyCodebook, tokenCount, kw, keyBits, rows,
             repeatCount);
  checkCodes(plan.pass1Kernel, valPacked, valNorms, valCodebook, tokenCount, vw, valueBits, rows,
             repeatCount);
  if (plan.singlePass) {
    const bool rotate = valRotation.has_value();
    auto kernel = kernelFor(
        Table::flashSinglePass,
        "flash_single_" + join({keyBits, valueBits, dim}) + (rotate ? "_true" : "_false"),
        plan.pass1Kernel, [=] { return singlePassBody(keyBits, valueBits, dim, kw, vw, rotate); });
    // A one-element placeholder fills the rotation slot so the params keep their position; the
    // body compiled with rotate = false does not read it.
    auto rotation = rotate ? f32(*valRotation) : mx::zeros({1}, mx::float32);
    auto out = call(kernel,
                    {f32(rotatedQueries), keyPacked, f32(keyNorms), f32(keyCodebook), valPacked,
                     f32(valNorms), f32(valCodebook), rotation, params({tokenCount, repeatCount})},
                    {{static_cast<int>(rows), static_cast<int>(dim)}});
    return out[0];
  }
  auto kernel = flashPass1Kernel(plan, keyBits, valueBits, dim, false);
  int q = static_cast<int>(rows), nb = static_cast<int>(plan.numBlocks);
  // Chunk length 1 and offset 0 fill the causal slots. Partials are laid out as row * numBlocks +
  // block, which is why the first output has q * nb rows.
  auto out = call(
      kernel,
      {f32(rotatedQueries), keyPacked, f32(keyNorms), f32(keyCodebook), valPacked, f32(valNorms),
       f32(valCodebook), params({tokenCount, repeatCount, plan.numBlocks, 1, 0})},
      {{q * nb, static_cast<int>(dim)}, {q, nb}, {q, nb}});
  return dispatchFlashPass2({out[0], out[1], out[2]}, dim, plan.numBlocks, rows, valRotation);
}

// Causal form: rows come in runs of queryChunkLength, and position i within a run sees tokens 0 to
// queryOffset + i. Blocks wholly beyond that stay empty and drop out in pass 2.
mx::array TurboQuantKernelOps::turboFlashAttentionCausal(
    const mx::array& rotatedQueries, const mx::array& keyPacked, const mx::array& keyNorms,
    const mx::array& keyCodebook, const mx::array& valPacked, const mx::array& valNorms,
    const mx::array& valCodebook, int64_t tokenCount, int64_t repeatCount, int64_t keyBits,
    int64_t valueBits, int64_t dim, int64_t queryChunkLength, int64_t queryOffset,
    const std::optional<mx::array>& valRotation, std::optional<int64_t> blockSize) {
  const int64_t rows = rotatedQueries.shape(0);
  auto plan = planFlashAttentionCausal(rows, tokenCount, repeatCount, keyBits, valueBits, dim,
                                       queryChunkLength, valRotation.has_value(), blockSize);
  checkBits(plan.pass1Kernel, keyBits, dim);
  checkBits(plan.pass1Kernel, valueBits, dim);
  checkRows(plan.pass1Kernel, rotatedQueries, dim);
  const int64_t kw = packedWidth(keyBits, dim), vw = packedWidth(valueBits, dim);
  // Checked before checkCodes, which multiplies by this length, so a bad length is reported under
  // its own message; pass 1 also takes a remainder by it.
  require(queryChunkLength >= 1, plan.pass1Kernel, "query chunk length must be at least 1");
  checkCodes(plan.pass1Kernel, keyPacked, keyNorms, keyCodebook, tokenCount, kw, keyBits, rows,
             repeatCount * queryChunkLength);
  checkCodes(plan.pass1Kernel, valPacked, valNorms, valCodebook, tokenCount, vw, valueBits, rows,
             repeatCount * queryChunkLength);
  auto kernel = flashPass1Kernel(plan, keyBits, valueBits, dim, true);
  int q = static_cast<int>(rows), nb = static_cast<int>(plan.numBlocks);
  auto out =
      call(kernel,
           {f32(rotatedQueries), keyPacked, f32(keyNorms), f32(keyCodebook), valPacked,
            f32(valNorms), f32(valCodebook),
            params({tokenCount, repeatCount, plan.numBlocks, queryChunkLength, queryOffset})},
           {{q * nb, static_cast<int>(dim)}, {q, nb}, {q, nb}});
  return dispatchFlashPass2({out[0], out[1], out[2]}, dim, plan.numBlocks, rows, valRotation);
}

// Merges partials from a pass 1 of whichever key kind. numBlocks and totalQ must be those used to
// produce the partials, since they define how rows and blocks are interleaved.
mx::array TurboQuantKernelOps::dispatchFlashPass2(const TurboFlashPartials& partials, int64_t dim,
                                                  int64_t numBlocks, int64_t totalQ,
                                                  const std::optional<mx::array>& valRotation) {
  const bool rotate = valRotation.has_value();
  const std::string name =
      (rotate ? "turbo_flash_p2_fused_" : "turbo_flash_p2_") + std::to_string(dim);
  // The body trusts these sizes when indexing, so a mismatch has to be refused here; m and l are
  // compared by element count, so their rank may vary.
  require(partials.oPartials.ndim() == 2 && partials.oPartials.shape(0) == totalQ * numBlocks &&
              partials.oPartials.shape(1) == dim &&
              partials.mPartials.size() == static_cast<size_t>(totalQ * numBlocks) &&
              partials.lPartials.size() == static_cast<size_t>(totalQ * numBlocks),
          name, "partials do not match the row and block counts");
  require(!rotate || (valRotation->ndim() == 2 && valRotation->shape(0) == dim &&
                      valRotation->shape(1) == dim),
          name, "rotation must be [dim, dim]");
  auto kernel =
      kernelFor(Table::flashPass2, (rotate ? "flash_p2_fused_" : "flash_p2_") + std::to_string(dim),
                name, [=] { return pass2Body(dim, rotate); });
  std::vector<mx::array> inputs{f32(partials.oPartials), f32(partials.mPartials),
                                f32(partials.lPartials)};
  // The rotation must go in before the params, matching the index that pass2Body selects from
  // rotate.
  if (rotate) inputs.push_back(f32(*valRotation));
  inputs.push_back(params({numBlocks}));
  auto out = call(kernel, std::move(inputs), {{static_cast<int>(totalQ), static_cast<int>(dim)}});
  return out[0];
}

// Pass 1 for keys that are not quantized. It returns the partials, and the caller completes the
// attention with dispatchFlashPass2, using tokenCount / 64 rounded up as numBlocks.
TurboFlashPartials TurboQuantKernelOps::dispatchFlashPass1RawKeys(
    const mx::array& queries, const mx::array& rawKeys, const mx::array& valPacked,
    const mx::array& valNorms, const mx::array& valCodebook, int64_t tokenCount,
    int64_t repeatCount, int64_t valueBits, int64_t dim) {
  // The key type becomes part of the name and cache key even though the keys are converted to
  // float32 before the body sees them.
  const std::string tail = join({valueBits, dim}) + "_" + typeName(rawKeys.dtype());
  const std::string name = "turbo_flash_p1_rawk_" + tail;
  checkBits(name, valueBits, dim);
  checkRows(name, queries, dim);
  const int64_t rows = queries.shape(0), vw = packedWidth(valueBits, dim);
  require(rawKeys.ndim() == 3 && rawKeys.shape(0) == valPacked.shape(0) &&
              rawKeys.shape(1) == tokenCount && rawKeys.shape(2) == dim,
          name, "raw keys must be [G, T, dim]");
  checkCodes(name, valPacked, valNorms, valCodebook, tokenCount, vw, valueBits, rows, repeatCount);
  const int64_t numBlocks = ceilDiv(tokenCount, 64);
  auto kernel = kernelFor(Table::flashPass1, "flash_p1_rawk_" + tail, name,
                          [=] { return pass1Body({KeyKind::raw}, valueBits, dim, vw, 64, false); });
  int q = static_cast<int>(rows), nb = static_cast<int>(numBlocks);
  auto out = call(kernel,
                  {f32(queries), f32(rawKeys), valPacked, f32(valNorms), f32(valCodebook),
                   params({tokenCount, repeatCount, numBlocks, 1, 0})},
                  {{q * nb, static_cast<int>(dim)}, {q, nb}, {q, nb}});
  return {out[0], out[1], out[2]};
}

// Pass 1 for byte-quantized keys, rebuilt as scale * byte + bias per group. As with raw keys,
// blocks are fixed at 64 tokens and the partials still need pass 2.
TurboFlashPartials TurboQuantKernelOps::dispatchFlashPass1AffineKeys(
    const mx::array& queries, const mx::array& keyWeights, const mx::array& keyScales,
    const mx::array& keyBiases, const mx::array& valPacked, const mx::array& valNorms,
    const mx::array& valCodebook, int64_t tokenCount, int64_t repeatCount, int64_t valueBits,
    int64_t dim, int64_t groupSize) {
  const std::string tail = join({valueBits, dim, groupSize}) + "_" + typeName(keyScales.dtype()) +
                           "_" + typeName(keyBiases.dtype());
  const std::string name = "turbo_flash_p1_affk_" + tail;
  checkBits(name, valueBits, dim);
  checkRows(name, queries, dim);
  // dim must also be a multiple of 4, because four one-byte codes fill each word and the body
  // steps dim / 4 words per key.
  require(groupSize > 0 && dim % groupSize == 0 && dim % 4 == 0, name,
          "group size must divide dim");
  const int64_t rows = queries.shape(0), vw = packedWidth(valueBits, dim);
  // The head count is taken from the values, whose own checks come later. If they are not
  // three-dimensional, -1 matches no real shape, so the call is refused without asking for a
  // missing dimension.
  const int64_t g = valPacked.ndim() == 3 ? valPacked.shape(0) : -1;
  require(keyWeights.ndim() == 3 && keyWeights.shape(0) == g && keyWeights.shape(1) == tokenCount &&
              keyWeights.shape(2) == dim / 4 && keyWeights.dtype() == mx::uint32,
          name, "key words must be uint32 [G, T, dim / 4]");
  for (const auto* a : {&keyScales, &keyBiases})
    require(a->ndim() == 3 && a->shape(0) == g && a->shape(1) == tokenCount &&
                a->shape(2) == dim / groupSize,
            name, "key scales and biases must be [G, T, dim / group size]");
  checkCodes(name, valPacked, valNorms, valCodebook, tokenCount, vw, valueBits, rows, repeatCount);
  const int64_t numBlocks = ceilDiv(tokenCount, 64);
  auto kernel = kernelFor(Table::flashPass1, "flash_p1_affk_" + tail, name, [=] {
    return pass1Body({KeyKind::affine, 8, 0, groupSize}, valueBits, dim, vw, 64, false);
  });
  int q = static_cast<int>(rows), nb = static_cast<int>(numBlocks);
  auto out =
      call(kernel,
           {f32(queries), keyWeights, f32(keyScales), f32(keyBiases), valPacked, f32(valNorms),
            f32(valCodebook), params({tokenCount, repeatCount, numBlocks, 1, 0})},
           {{q * nb, static_cast<int>(dim)}, {q, nb}, {q, nb}});
  return {out[0], out[1], out[2]};
}

// Lists the kernels cached so far in one table, sorted by name. A name can repeat, because block
// size is part of the key but not of the name. The [] lookup adds an empty table when none exists,
// so it writes to the map and needs the lock even here.
std::vector<std::string> TurboQuantKernelOps::storedKernelNames(Table table) {
  std::lock_guard lock(tableLock());
  std::vector<std::string> names;
  for (const auto& [key, kernel] : tables()[table]) names.push_back(kernel->name);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns a copy of the calling thread's trace. Take it before stopDispatchTrace, which empties
// it.
std::vector<std::string> TurboQuantKernelOps::dispatchTrace() { return trace; }
void TurboQuantKernelOps::startDispatchTrace() {
  trace.clear();
  tracing = true;
}
// Swapping with an empty vector releases the storage, which clear() would keep for the life of the
// thread.
void TurboQuantKernelOps::stopDispatchTrace() {
  tracing = false;
  std::vector<std::string>().swap(trace);
}

}  // namespace corlith
