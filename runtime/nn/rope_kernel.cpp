/*
 * Rotates pairs of values in each row by angles that depend on the row's position, on the CPU, as
 * MLX graph nodes. The entry points check their inputs and either build a primitive or fall back
 * to MLX's op; on evaluation, rotateInto gets the inverse periods, takes cosine and sine tables
 * from angleTables and runs the rows through parallelFor. The tables sit in one process-wide slot
 * behind a shared pointer, so layers with the same angles reuse them. ropeHeadsPairInto and
 * RopeRow use the same rotation without a graph node, on memory their caller provides.
 */
#include "runtime/nn/rope_kernel.h"

#include <mlx/backend/cpu/simd/simd.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/kernel_table.h"
#include "runtime/nn/rope_kernel_isa.h"
#include "runtime/nn/row_contiguous.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

// The switch is evaluated once, at the first call, so changing it later in the process has no
// effect.
bool ropeKernelEnabled() {
  static const bool enabled = kernelSwitchedOn("CORLITH_ROPE_KERNEL");
  return enabled;
}

// MLX's CPU exp, cos and sin (its header's vector-free forms), so angles match its op bitwise.
float mlxExp(float v) { return mx::simd::exp(mx::simd::Simd<float, 1>(v)).value; }
float mlxCos(float v) { return mx::simd::cos(mx::simd::Simd<float, 1>(v)).value; }
float mlxSin(float v) { return mx::simd::sin(mx::simd::Simd<float, 1>(v)).value; }

}  // namespace

namespace detail {

// Element i is paired with element i + half. With half 2 and a first angle of 90 degrees, the row
// {1, 2, 3, 4} has its pair (1, 3) turned into (-3, 1).
void rotateHalvesScalar(const float* x, const float* c, const float* s, int half, float* out) {
  for (int i = 0; i < half; ++i) {
    const float a = x[i], b = x[i + half];
    out[i] = a * c[i] - b * s[i];
    out[i + half] = a * s[i] + b * c[i];
  }
}

// Here a pair is two neighbours, but the tables are still indexed by pair: c[1] and s[1] serve
// elements 2 and 3.
void rotatePairsScalar(const float* x, const float* c, const float* s, int half, float* out) {
  for (int i = 0; i < half; ++i) {
    const float a = x[2 * i], b = x[2 * i + 1];
    out[2 * i] = a * c[i] - b * s[i];
    out[2 * i + 1] = a * s[i] + b * c[i];
  }
}

}  // namespace detail

namespace {

using RotateFunction = void (*)(const float*, const float*, const float*, int, float*);

// The two layouts pair different elements of a row and give different results, so the choice must
// follow the caller's flag.
RotateFunction rotateFor(bool traditional) {
  const KernelTable& t = kernels();
  return traditional ? t.rotatePairs : t.rotateHalves;
}

// Cosines and sines [length][half] of the angles (offset + l) · scale · inverse[i].
struct AngleTables {
  // The inverse periods, offset, length and scale are the key that a later request is compared
  // with. Angle i of position l is stored at l · half + i.
  std::vector<float> inverse;
  int offset = 0, length = 0;
  float scale = 0.0f;
  std::vector<float> cosines, sines;
};

// The last tables made, shared: every layer of a step (queries and keys) rotates by the same
// angles, and a prompt's tables take longer than its rotation.
std::shared_ptr<const AngleTables> angleTables(const std::vector<float>& inverse, int offset,
                                               int length, float scale) {
  // The mutex guards only this pointer. The tables are handed out as const, so readers need no
  // lock once they hold them.
  static std::mutex mutex;
  static std::shared_ptr<const AngleTables> last;
  {
    // A hit needs the exact key, floats included: a request for fewer positions than the held
    // tables cover is still a miss and builds its own.
    std::lock_guard<std::mutex> lock(mutex);
    if (last && last->offset == offset && last->length == length && last->scale == scale &&
        last->inverse == inverse)
      return last;
  }
  // Built outside the lock, so other threads are not held up by the cosines. Two threads that miss
  // together both build, and the last to finish keeps the slot.
  auto t = std::make_shared<AngleTables>();
  t->inverse = inverse;
  t->offset = offset;
  t->length = length;
  t->scale = scale;
  const int half = static_cast<int>(inverse.size());
  t->cosines.resize(static_cast<std::size_t>(length) * half);
  t->sines.resize(static_cast<std::size_t>(length) * half);
  float* cosines = t->cosines.data();
  float* sines = t->sines.data();
  const float* inv = inverse.data();
  // The grain is about 2048 angles, so half 32 gives 64 positions. The inner max avoids a division
  // by zero at half 0, the outer one keeps the grain at 1 when half exceeds 2048.
  parallelFor(static_cast<std::size_t>(length), std::max(1, 2048 / std::max(half, 1)),
              [&](std::size_t begin, std::size_t end) {
                for (std::size_t l = begin; l < end; ++l) {
                  // The offset is added in integers and converted once, before scaling: offset 10,
                  // l 2 and scale 0.5 give position 6. Another order of operations could change
                  // the last bits of the angles.
                  const float position = static_cast<float>(offset + static_cast<int>(l)) * scale;
                  for (int i = 0; i < half; ++i) {
                    const float angle = position * inv[i];
                    cosines[l * half + i] = mlxCos(angle);
                    sines[l * half + i] = mlxSin(angle);
                  }
                }
              });
  // Stored only when fully filled, since another thread may read the tables as soon as the lock is
  // released.
  std::lock_guard<std::mutex> lock(mutex);
  last = t;
  return t;
}

// Inverse periods exp(i · -ln(base) / half), as MLX's composition forms them with its own exp.
// Every layer of a decode step asks for the same ones: the last are kept.
std::vector<float> inversePeriods(float base, int half) {
  // Kept per thread, so no lock is needed. The vector starts empty and cannot match a half above
  // 0, so a thread's first such call computes.
  thread_local std::vector<float> lastInverse;
  thread_local float lastBase = 0.0f;
  if (lastBase == base && lastInverse.size() == static_cast<std::size_t>(half)) return lastInverse;
  std::vector<float> inverse(half);
  // Base 10000 and half 4 give a step of about -2.3026 and inverse periods of about 1, 0.1, 0.01
  // and 0.001.
  const float step = -std::log(base) / static_cast<float>(half);
  for (int i = 0; i < half; ++i) inverse[i] = mlxExp(static_cast<float>(i) * step);
  lastInverse = inverse;
  lastBase = base;
  return inverse;
}

// One row of `width` values (its first `dims` rotated by the angles' cosines c and sines s)
// from xr, `step` apart, into orow; `rotate` (float rows with step 1 only) is the vector loop.
template <class T>
void rotateRow(const T* xr, std::int64_t step, T* orow, const float* c, const float* s, int dims,
               int width, bool traditional, RotateFunction rotate) {
  const int half = dims / 2;
  if constexpr (std::is_same_v<T, float>) {
    // The vector loop covers only the first dims values, so the rest of the row is copied
    // unrotated; with dims equal to width the copy is empty.
    if (rotate) {
      rotate(xr, c, s, half, orow);
      std::copy(xr + dims, xr + width, orow + dims);
      return;
    }
  }
  // Only reads use step, as the output row is dense. The arithmetic is in float32 for the half
  // types too, and narrows only when a value is stored.
  for (int i = 0; i < half; ++i) {
    // With half 4, pair 1 is elements 2 and 3 in the traditional layout and elements 1 and 5 in
    // the other.
    const int ia = traditional ? 2 * i : i;
    const int ib = traditional ? 2 * i + 1 : i + half;
    const float a = static_cast<float>(xr[ia * step]), b = static_cast<float>(xr[ib * step]);
    orow[ia] = static_cast<T>(a * c[i] - b * s[i]);
    orow[ib] = static_cast<T>(a * s[i] + b * c[i]);
  }
  for (int d = dims; d < width; ++d) orow[d] = xr[d * step];
}

// Two primitives with equal parameters count as equivalent to MLX, so a setting that changes the
// result must be a field here. The periods themselves travel as an input; only their presence is
// recorded.
struct RopeParams {
  int dims;
  bool traditional;
  float base;  // unused with freqs
  float scale;
  int offset;
  bool hasFreqs;
  int heads = 0;  // > 0: x is a projection [B, L, heads · D], rotated as [B, heads, L, D]
  bool operator==(const RopeParams&) const = default;
};

// The heads of a projection [B, L, H · D] as [B, H, L, D].
mx::array headsOf(const mx::array& x, int heads) {
  // The reshape must split the last axis before the transpose moves the heads ahead of L;
  // reshaping straight to [B, heads, L, D] would mix positions and heads.
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, -1}), {0, 2, 1, 3});
}

// Rotates x (as RoPEKernel reads it) into out: the task of the one-array and the paired kernel.
template <class T>
void rotateInto(const mx::array& x, const mx::array* freqs, mx::array& out, const RopeParams& p) {
  const int nd = x.ndim();
  // A row is one head's D values: a [1, 5, 64] projection with 8 heads has width 8, length 5 and
  // 40 rows.
  const int width = p.heads ? x.shape(2) / p.heads : x.shape(-1);
  const int length = x.shape(-2), half = p.dims / 2;
  const std::size_t rows = x.size() / width;
  std::vector<float> inverse(half);
  if (p.hasFreqs) {
    // The loop below indexes memory directly, so a strided view of the periods has to be made
    // contiguous first. They are periods, hence the reciprocal.
    const mx::array f = rowContiguous(*freqs);
    for (int i = 0; i < half; ++i) inverse[i] = 1.0f / f.data<float>()[i];
  } else {
    inverse = inversePeriods(p.base, half);
  }
  // This pointer keeps the tables alive while the rows below read them through raw pointers, even
  // if another call replaces the shared slot.
  const auto tables = angleTables(inverse, p.offset, length, p.scale);
  const std::vector<float>& cosines = tables->cosines;
  const std::vector<float>& sines = tables->sines;
  // Rows read where they are: the transposed [B, L, H, D] projections need no copy.
  std::vector<std::int64_t> shape, strides;
  if (p.heads) {
    // [B, L, H · D] walked as [B, H, L] rows of D.
    const auto& st = x.strides();
    // The next head starts width elements further along the last axis. A dense [2, 5, 64] input
    // with 8 heads has strides 320, 64 and 1, and is walked with shape {2, 8, 5} and strides {320,
    // 8, 64}.
    shape = {x.shape(0), p.heads, x.shape(1)};
    strides = {static_cast<std::int64_t>(st[0]), static_cast<std::int64_t>(width * st[2]),
               static_cast<std::int64_t>(st[1])};
  } else {
    // Every axis but the last counts rows. The strides are the input's own, so a transposed view
    // is visited in its logical order.
    for (int i = 0; i + 1 < nd; ++i) {
      shape.push_back(x.shape(i));
      strides.push_back(static_cast<std::int64_t>(x.strides()[i]));
    }
  }
  const std::int64_t step = static_cast<std::int64_t>(x.strides()[nd - 1]);
  RotateFunction rotate = nullptr;
  // The vector loops load neighbouring floats, so rows with another stride leave rotate null and
  // take the element loop of rotateRow.
  if constexpr (std::is_same_v<T, float>)
    if (step == 1) rotate = rotateFor(p.traditional);
  const T* in = x.data<T>();
  T* o = out.data<T>();
  // The grain is about 8192 values, or 128 rows at width 64; the max keeps it at 1 for rows wider
  // than that.
  const std::size_t grain = std::max<std::size_t>(1, 8192 / width);
  parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
    // The row's index over `shape`, found once and then counted up (no divisions per row).
    const std::size_t dims = shape.size();
    // Kept per thread so that chunks reuse its memory. It must be reset each time, as the last
    // chunk on this thread may have had another rank.
    thread_local std::vector<std::int64_t> index;
    index.assign(dims, 0);
    std::int64_t offset = 0;
    // Splits begin into one index per axis, last axis first. With shape {2, 8, 5}, row 47 becomes
    // {1, 1, 2}; strides {320, 8, 64} then give offset 456.
    for (std::size_t i = dims, rest = begin; i-- > 0;) {
      const auto n = static_cast<std::size_t>(shape[i]);
      index[i] = static_cast<std::int64_t>(rest % n);
      offset += index[i] * strides[i];
      rest /= n;
    }
    // The offset already stands at row begin, so the step to the next row is skipped the first
    // time.
    for (std::size_t r = begin; r < end; ++r) {
      if (r != begin)
        for (std::size_t i = dims; i-- > 0;) {
          // Counts like an odometer: an axis that reaches its size gives back all it added to the
          // offset and carries into the axis before it. With shape {2, 8, 5}, {1, 1, 4} is
          // followed by {1, 2, 0}.
          offset += strides[i];
          if (++index[i] < shape[i]) break;
          offset -= index[i] * strides[i];
          index[i] = 0;
        }
      // L is the last row axis in both walks, so the remainder is the position whatever the batch
      // and head: with length 5, row 47 uses position 2. The output is dense, so its rows need no
      // strides.
      const std::size_t l = r % length;
      rotateRow(in + offset, step, o + r * width, cosines.data() + l * half,
                sines.data() + l * half, p.dims, width, p.traditional, rotate);
    }
  });
}

// Takes x, and the periods as a second input when p_.hasFreqs is set. The output's dtype picks the
// element type, and the rotation then runs as a task on the CPU stream.
class RoPEKernel : public mx::UnaryPrimitive {
 public:
  RoPEKernel(mx::Stream stream, RopeParams p) : mx::UnaryPrimitive(stream), p_(p) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    switch (out.dtype()) {
      case mx::float32:
        return launch<float>(inputs, out);
      case mx::float16:
        return launch<mx::float16_t>(inputs, out);
      case mx::bfloat16:
        return launch<mx::bfloat16_t>(inputs, out);
      default:
        throw std::invalid_argument("[rope] unsupported dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[rope] no GPU in this build");
  }

  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    // Copied to a local so that the closure below holds the parameters by value and not through
    // this primitive.
    RopeParams p = p_;
    std::optional<mx::array> freqs;
    if (p.hasFreqs) freqs = primals[1];
    auto reference = [=](const std::vector<mx::array>& in) {
      std::optional<float> base;
      if (!p.hasFreqs) base = p.base;
      // The split into heads is part of the differentiated function, so the gradient comes back in
      // the projection's own [B, L, heads · D] shape.
      return std::vector<mx::array>{ropeReference(p.heads ? headsOf(in[0], p.heads) : in[0], p.dims,
                                                  p.traditional, base, p.scale, p.offset, freqs)};
    };
    auto grads = mx::vjp(reference, {primals[0]}, cotangents).second;
    std::vector<mx::array> picked;
    for (int i : argnums) picked.push_back(i == 0 ? grads[0] : mx::zeros_like(primals[i]));
    return picked;
  }

  const char* name() const override { return "RoPEKernel"; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const auto& x = inputs[0];
    // A [2, 5, 64] projection with 8 heads gives [2, 8, 5, 8].
    if (p_.heads) return {{x.shape(0), p_.heads, x.shape(1), x.shape(2) / p_.heads}};
    return {x.shape()};
  }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const RoPEKernel*>(&other);
    return o && o->p_ == p_;
  }

 private:
  template <class T>
  void launch(const std::vector<mx::array>& inputs, mx::array& out) {
    // Arrays and parameters are captured by value, so the task depends on neither the argument
    // references nor this object. It is mutable because rotateInto writes through the captured
    // out.
    runOnCpuStream(stream(), inputs, out, [inputs, out, p = p_]() mutable {
      rotateInto<T>(inputs[0], p.hasFreqs ? &inputs[1] : nullptr, out, p);
    });
  }

  RopeParams p_;
};

// The queries' and keys' rotations of one attention layer, one task for both.
class RoPEPairKernel : public mx::Primitive {
 public:
  // Both parameter sets need heads above 0 and no periods array: output_shapes divides by heads,
  // and launch passes null for the periods.
  RoPEPairKernel(mx::Stream stream, RopeParams queries, RopeParams keys)
      : mx::Primitive(stream), q_(queries), k_(keys) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    // The first output's dtype stands for both, which holds because ropeHeadsPair builds this
    // primitive only when q and k share one.
    switch (outputs[0].dtype()) {
      case mx::float32:
        return launch<float>(inputs, outputs);
      case mx::float16:
        return launch<mx::float16_t>(inputs, outputs);
      case mx::bfloat16:
        return launch<mx::bfloat16_t>(inputs, outputs);
      default:
        throw std::invalid_argument("[rope] unsupported dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[rope] no GPU in this build");
  }

  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    const RopeParams q = q_, k = k_;
    auto reference = [=](const std::vector<mx::array>& in) {
      return std::vector<mx::array>{
          ropeReference(headsOf(in[0], q.heads), q.dims, q.traditional, q.base, q.scale, q.offset),
          ropeReference(headsOf(in[1], k.heads), k.dims, k.traditional, k.base, k.scale, k.offset)};
    };
    // Both cotangents are pulled back in one pass. The result has one gradient per primal, so
    // argnums index it directly.
    auto grads = mx::vjp(reference, primals, cotangents).second;
    std::vector<mx::array> picked;
    for (int i : argnums) picked.push_back(grads[i]);
    return picked;
  }

  const char* name() const override { return "RoPEPairKernel"; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    const auto& q = inputs[0];
    const auto& k = inputs[1];
    return {{q.shape(0), q_.heads, q.shape(1), q.shape(2) / q_.heads},
            {k.shape(0), k_.heads, k.shape(1), k.shape(2) / k_.heads}};
  }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const RoPEPairKernel*>(&other);
    return o && o->q_ == q_ && o->k_ == k_;
  }

 private:
  template <class T>
  void launch(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
    // Both buffers are allocated before the task is dispatched. The array copies it captures share
    // them, so its writes show through outputs.
    for (auto& o : outputs) o.set_data(mx::allocator::malloc(o.nbytes()));
    dispatchOnCpuStream(stream(), outputBytes(outputs),
                        [inputs, outs = outputs, q = q_, k = k_]() mutable {
                          // When queries and keys have the same length, the second call normally
                          // finds the tables the first one left in the shared slot, and the angles
                          // are computed once.
                          rotateInto<T>(inputs[0], nullptr, outs[0], q);
                          rotateInto<T>(inputs[1], nullptr, outs[1], k);
                        });
  }

  RopeParams q_, k_;
};

}  // namespace

mx::array ropeReference(const mx::array& x, int dims, bool traditional, std::optional<float> base,
                        float scale, int offset, const std::optional<mx::array>& freqs) {
  return mx::fast::rope(x, dims, traditional, base, scale, offset, freqs);
}

mx::array rope(const mx::array& x, int dims, bool traditional, std::optional<float> base,
               float scale, int offset, const std::optional<mx::array>& freqs) {
  // The kernel needs an even dims that fits the last axis and, for the angles, either dims / 2
  // periods or a base. Whatever fails a test goes to MLX's op with its arguments unchanged.
  bool supported = ropeKernelEnabled() && x.ndim() >= 2 && isFloatDtype(x.dtype()) && dims > 0 &&
                   dims % 2 == 0 && dims <= x.shape(-1) && x.size() > 0 && offset >= 0 &&
                   (freqs ? freqs->ndim() == 1 && freqs->shape(0) == dims / 2 : base.has_value());
  if (!supported) return ropeReference(x, dims, traditional, base, scale, offset, freqs);
  std::vector<mx::array> inputs{x};
  // rotateInto reads the periods as float32, so other dtypes are converted here, as part of the
  // graph.
  if (freqs) inputs.push_back(mx::astype(*freqs, mx::float32));
  // A base that is absent because periods were given is stored as 0 and not read by the kernel.
  RopeParams p{dims, traditional, base.value_or(0.0f), scale, offset, freqs.has_value()};
  return mx::array(x.shape(), x.dtype(), std::make_shared<RoPEKernel>(mx::to_stream({}), p),
                   std::move(inputs));
}

mx::array ropeHeads(const mx::array& x, int heads, int dims, bool traditional,
                    std::optional<float> base, float scale, int offset,
                    const std::optional<mx::array>& freqs) {
  // One head's D bounds dims, not the whole last axis: [1, 5, 64] with 8 heads allows dims up to
  // 8.
  const bool supported =
      ropeKernelEnabled() && x.ndim() == 3 && heads > 0 && x.shape(2) % heads == 0 &&
      isFloatDtype(x.dtype()) && dims > 0 && dims % 2 == 0 && dims <= x.shape(2) / heads &&
      x.size() > 0 && offset >= 0 &&
      (freqs ? freqs->ndim() == 1 && freqs->shape(0) == dims / 2 : base.has_value());
  if (!supported) {
    // Only a shape that cannot be split into heads is an error here; other inputs the kernel
    // refuses are split by headsOf and passed on to rope.
    if (x.ndim() != 3 || heads <= 0 || x.shape(2) % heads != 0)
      throw std::invalid_argument("[ropeHeads] x must be [B, L, heads * D]");
    return rope(headsOf(x, heads), dims, traditional, base, scale, offset, freqs);
  }
  std::vector<mx::array> inputs{x};
  if (freqs) inputs.push_back(mx::astype(*freqs, mx::float32));
  RopeParams p{dims, traditional, base.value_or(0.0f), scale, offset, freqs.has_value(), heads};
  // Must agree with RoPEKernel::output_shapes for heads above 0, since rotateInto writes its rows
  // in this order.
  mx::Shape shape{x.shape(0), heads, x.shape(1), x.shape(2) / heads};
  return mx::array(shape, x.dtype(), std::make_shared<RoPEKernel>(mx::to_stream({}), p),
                   std::move(inputs));
}

// Judges shapes and parameters only, so it can be asked before any array exists. The dtypes and
// the presence of a base remain for the caller to check, as ropeHeadsPair does.
bool ropeHeadsPairTakes(const mx::Shape& q, const mx::Shape& k, const RopeHeads& p) {
  auto takes = [&](const mx::Shape& x, int heads) {
    return x.size() == 3 && heads > 0 && x[2] % heads == 0 && p.dims > 0 && p.dims % 2 == 0 &&
           p.dims <= x[2] / heads && x[0] * x[1] * x[2] > 0;
  };
  return ropeKernelEnabled() && p.offset >= 0 && takes(q, p.queryHeads) && takes(k, p.keyHeads);
}

namespace {

// The queries' and the keys' parameters of a pair's rotation.
std::array<RopeParams, 2> pairParams(const RopeHeads& p) {
  // Only the head count differs between the two, so 8 query heads and 2 key heads still turn by
  // the same angles at the same position.
  RopeParams pq{p.dims, p.traditional, p.base, p.scale, p.offset, false, p.queryHeads};
  RopeParams pk = pq;
  pk.heads = p.keyHeads;
  return {pq, pk};
}

}  // namespace

// Rotates at once instead of building a graph node. Both inputs must be evaluated float32 arrays,
// and both outputs allocated as dense float32 [B, heads, L, D]. Nothing is checked or allocated
// here, so ropeHeadsPairTakes has to hold beforehand.
void ropeHeadsPairInto(const mx::array& q, const mx::array& k, mx::array& qOut, mx::array& kOut,
                       const RopeHeads& p) {
  const auto [pq, pk] = pairParams(p);
  rotateInto<float>(q, nullptr, qOut, pq);
  rotateInto<float>(k, nullptr, kOut, pk);
}

std::array<mx::array, 2> ropeHeadsPair(const mx::array& q, const mx::array& k, int queryHeads,
                                       int keyHeads, int dims, bool traditional,
                                       std::optional<float> base, float scale, int offset) {
  const RopeHeads heads{queryHeads,          keyHeads, dims,  traditional,
                        base.value_or(0.0f), scale,    offset};
  // If either array fails, both go separately through ropeHeads, which chooses the kernel, MLX's
  // op or an error for each.
  if (!base || q.dtype() != k.dtype() || !isFloatDtype(q.dtype()) ||
      !ropeHeadsPairTakes(q.shape(), k.shape(), heads))
    return {ropeHeads(q, queryHeads, dims, traditional, base, scale, offset),
            ropeHeads(k, keyHeads, dims, traditional, base, scale, offset)};
  const auto [pq, pk] = pairParams(heads);
  // The two outputs are siblings of one primitive, so evaluating either one computes both.
  auto outs = mx::array::make_arrays(
      {{q.shape(0), queryHeads, q.shape(1), q.shape(2) / queryHeads},
       {k.shape(0), keyHeads, k.shape(1), k.shape(2) / keyHeads}},
      {q.dtype(), q.dtype()}, std::make_shared<RoPEPairKernel>(mx::to_stream({}), pq, pk), {q, k});
  return {outs[0], outs[1]};
}

RopeRow::RopeRow(const RopeHeads& p, int headDim, int positions)
    : dims_(p.dims), width_(headDim), traditional_(p.traditional) {
  // Positions count from p.offset: offset 10 with 4 positions covers 10 to 13, which rotate
  // addresses as 0 to 3.
  auto tables = angleTables(inversePeriods(p.base, p.dims / 2), p.offset, positions, p.scale);
  cosines_ = tables->cosines.data();
  sines_ = tables->sines.data();
  // Holding the tables here keeps the two raw pointers valid after angleTables puts another set in
  // its slot.
  tables_ = std::move(tables);
}

void RopeRow::rotate(const float* in, float* out, int heads, int position) const {
  const RotateFunction rotate = rotateFor(traditional_);
  // The position is relative to the constructor's offset and must be below its count, as the index
  // is not checked. With dims 8, position 3 starts at entry 12.
  const std::size_t at = static_cast<std::size_t>(position) * (dims_ / 2);
  // Heads lie width_ values apart without gaps in both buffers, and all of them turn by the same
  // position's angles.
  for (int h = 0; h < heads; ++h)
    rotateRow(in + static_cast<std::size_t>(h) * width_, 1,
              out + static_cast<std::size_t>(h) * width_, cosines_ + at, sines_ + at, dims_, width_,
              traditional_, rotate);
}

}  // namespace corlith::nn
