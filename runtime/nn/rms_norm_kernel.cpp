/*
 * Divides each row along the last axis by its root mean square, optionally multiplying by a weight
 * vector, in one MLX node; a second node adds two arrays first and returns both the sum and its
 * normalization. rmsNorm and addRmsNorm check shapes and dtypes while the graph is built and fall
 * back to ordinary ops for inputs the nodes do not take. At evaluation each node queues a task
 * that makes its inputs row-contiguous and shares the rows out through parallelFor. Float32
 * results come from the row functions of the kernel table, half results from a scalar loop.
 * Gradients are taken through MLX's own op.
 */
#include "runtime/nn/rms_norm_kernel.h"

#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/kernel_table.h"
#include "runtime/nn/rms_norm_kernel_isa.h"
#include "runtime/nn/row_contiguous.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

// The switch is read once, on the first call, and holds for the rest of the process.
bool normKernelEnabled() {
  static const bool enabled = kernelSwitchedOn("CORLITH_NORM_KERNEL");
  return enabled;
}

template <class T>
float load(const void* p, std::size_t i) {
  return static_cast<float>(static_cast<const T*>(p)[i]);
}

// The index counts elements, not bytes. Every dtype other than the two half ones is read as
// float32, so callers must have filtered dtypes beforehand.
float loadAny(mx::Dtype t, const void* p, std::size_t i) {
  switch (t) {
    case mx::float16:
      return load<mx::float16_t>(p, i);
    case mx::bfloat16:
      return load<mx::bfloat16_t>(p, i);
    default:
      return load<float>(p, i);
  }
}

}  // namespace

namespace detail {

// Adds in element order, which fixes the rounding of the result; a width of 0 gives 0.
float sumSquaresScalar(const float* x, int width) {
  float sum = 0.0f;
  for (int d = 0; d < width; ++d) sum += x[d] * x[d];
  return sum;
}

// The order is x * scale, then * w, and changing it would change the rounding. A null w means no
// weight. Each element is read before it is written, so out may be x itself.
void scaleRowScalar(const float* x, const float* w, float scale, int width, float* out) {
  for (int d = 0; d < width; ++d) {
    float v = x[d] * scale;
    if (w) v *= w[d];
    out[d] = v;
  }
}

void addRowScalar(const float* a, const float* b, int width, float* out) {
  for (int d = 0; d < width; ++d) out[d] = a[d] + b[d];
}

}  // namespace detail

namespace {

// Inputs are x and, when hasWeight_ is set, the weight. The flag tells the task and the gradient
// whether inputs[1] exists.
class RMSNormKernel : public mx::UnaryPrimitive {
 public:
  RMSNormKernel(mx::Stream stream, float eps, bool hasWeight)
      : mx::UnaryPrimitive(stream), eps_(eps), hasWeight_(hasWeight) {}

  // The output dtype chooses the instance, not the dtype of x: float16 rows with a float32 weight
  // are promoted and run as launch<float>.
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    switch (out.dtype()) {
      case mx::float32:
        return launch<float>(inputs, out);
      case mx::float16:
        return launch<mx::float16_t>(inputs, out);
      case mx::bfloat16:
        return launch<mx::bfloat16_t>(inputs, out);
      default:
        throw std::invalid_argument("[rmsNorm] unsupported dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[rmsNorm] no GPU in this build");
  }

  // The kernel has no derivative of its own, so this differentiates rmsNormReference at the same
  // primals. Gradients are computed for all inputs, then picked in the order of argnums.
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    float eps = eps_;
    bool hasWeight = hasWeight_;
    auto reference = [=](const std::vector<mx::array>& in) {
      std::optional<mx::array> w;
      if (hasWeight) w = in[1];
      return std::vector<mx::array>{rmsNormReference(in[0], w, eps)};
    };
    auto grads = mx::vjp(reference, primals, cotangents).second;
    std::vector<mx::array> picked;
    for (int i : argnums) picked.push_back(grads[i]);
    return picked;
  }

  const char* name() const override { return "RMSNormKernel"; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {inputs[0].shape()};
  }
  // eps is compared exactly: nodes with different eps values must not be merged.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const RMSNormKernel*>(&other);
    return o && o->eps_ == eps_ && o->hasWeight_ == hasWeight_;
  }

 private:
  template <class T>
  void launch(const std::vector<mx::array>& inputs, mx::array& out) {
    runOnCpuStream(
        stream(), inputs, out, [inputs, out, eps = eps_, hasWeight = hasWeight_]() mutable {
          // Strided views (a slice of a wider projection) are copied here, not by a graph node.
          const mx::array x = rowContiguous(inputs[0]);
          const std::optional<mx::array> w =
              hasWeight ? std::optional<mx::array>(rowContiguous(inputs[1])) : std::nullopt;
          // The guard avoids dividing by a zero width. A {1, 128, 640} input has 81920 elements,
          // hence 128 rows.
          const std::size_t width = x.shape(-1), rows = width ? x.size() / width : 0;
          const void* xs = x.data<void>();
          const mx::Dtype xt = x.dtype();
          const void* ws = w ? w->data<void>() : nullptr;
          const mx::Dtype wt = w ? w->dtype() : mx::float32;
          T* o = out.data<T>();
          // Aims at about 16384 elements per grain: 25 rows at width 640. A row wider than that
          // would give 0, so the outer max keeps at least one row.
          std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(width, 1));
          // The table's scaleRow writes float, so this block compiles only when the output pointer
          // is a float pointer.
          if constexpr (std::is_same_v<T, float>) {
            // float32 rows on the vector path; half rows (a half embedding table's output) and half
            // weights widened onto it a row at a time: element by element they took a millisecond
            // for a 128-row prompt 640 wide.
            const bool halfRows = xt == mx::float16 || xt == mx::bfloat16;
            if ((xt == mx::float32 || halfRows) && (!hasWeight || isFloatDtype(wt))) {
              const KernelTable& fns = kernels();
              const KernelPath path = fns.path;
              // Returns a pointer to one row or weight as float32. Float32 data is used in place
              // and the buffer is ignored; half data is widened into the buffer, which must have
              // room for width floats. The offset is in elements. Both returns need the same
              // pointer type for the lambda's return type to be deduced.
              auto widened = [&](const void* p, mx::Dtype t, std::size_t offset, float* into) {
                if (t == mx::float32) return static_cast<const float*>(p) + offset;
                widenHalf(static_cast<const std::uint16_t*>(p) + offset,
                          t == mx::bfloat16 ? HalfType::bfloat16 : HalfType::float16, into, width,
                          path);
                return static_cast<const float*>(into);
              };
              // A half weight is widened once, before the rows are split up, and then only read by
              // the workers. The vector stays empty when there is no weight or it is already
              // float32.
              std::vector<float> weight(ws && wt != mx::float32 ? width : 0);
              const float* wf = ws ? widened(ws, wt, 0, weight.data()) : nullptr;
              const int n = static_cast<int>(width);
              parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
                // Each chunk has its own buffer, since workers sharing one would overwrite each
                // other's rows. Float32 rows leave it empty.
                std::vector<float> buffer(halfRows ? width : 0);
                for (std::size_t r = begin; r < end; ++r) {
                  const float* row = widened(xs, xt, r * width, buffer.data());
                  // eps is added to the mean inside the root. For the row {3, 4} with eps near 0,
                  // the sum is 25, the mean 12.5 and inv about 0.283, giving roughly {0.85, 1.13}.
                  // A row of zeros needs a positive eps to keep inv finite, and then stays zero.
                  const float inv =
                      1.0f / std::sqrt(fns.sumSquares(row, n) / static_cast<float>(width) + eps);
                  fns.scaleRow(row, wf, inv, n, o + r * width);
                }
              });
              return;
            }
          }
          // Half outputs come here. The sum, root and products are all carried in float32.
          parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
              const std::size_t base = r * width;
              float sum = 0.0f;
              // Float32 rows are read directly, sparing the dtype switch in loadAny for each
              // element.
              if (xt == mx::float32) {
                const float* p = static_cast<const float*>(xs) + base;
                for (std::size_t d = 0; d < width; ++d) sum += p[d] * p[d];
              } else {
                for (std::size_t d = 0; d < width; ++d) {
                  float v = loadAny(xt, xs, base + d);
                  sum += v * v;
                }
              }
              const float inv = 1.0f / std::sqrt(sum / static_cast<float>(width) + eps);
              for (std::size_t d = 0; d < width; ++d) {
                float v = loadAny(xt, xs, base + d) * inv;
                if (ws) v *= loadAny(wt, ws, d);
                // The only narrowing to T, so a half result is rounded to its own format once,
                // after the weight is applied.
                o[base + d] = static_cast<T>(v);
              }
            }
          });
        });
  }

  float eps_;
  bool hasWeight_;
};

}  // namespace

// Works on packed float32 rows; ws may be null for no weight. Both outputs need rows * width
// floats and must not overlap, because normed is computed from the row just stored in sum.
// Handling one row at a time lets the second pass find that row still in cache.
void addRmsNormRows(const float* as, const float* bs, const float* ws, float eps, std::size_t rows,
                    std::size_t width, float* sum, float* normed) {
  const KernelTable& fns = kernels();
  const int n = static_cast<int>(width);
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(width, 1));
  parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float* row = sum + r * width;
      fns.addRow(as + r * width, bs + r * width, n, row);
      // As rmsNorm's float32 rows: the same functions over the stored sum.
      const float inv = 1.0f / std::sqrt(fns.sumSquares(row, n) / static_cast<float>(width) + eps);
      fns.scaleRow(row, ws, inv, n, normed + r * width);
    }
  });
}

namespace {

// Inputs a, b, [weight], all float32; outputs a + b and its normalization.
class AddRMSNormKernel : public mx::Primitive {
 public:
  // This node derives from Primitive because UnaryPrimitive allows a single output, and here the
  // sum and its normalization are two.
  AddRMSNormKernel(mx::Stream stream, float eps, bool hasWeight)
      : mx::Primitive(stream), eps_(eps), hasWeight_(hasWeight) {}

  // MLX expects the outputs to have buffers when this returns, although the queued task fills them
  // later, so they are allocated before the dispatch.
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (auto& o : outputs) o.set_data(mx::allocator::malloc(o.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    for (auto& o : outputs) encoder.set_output_array(o);
    dispatchOnCpuStream(
        stream(), outputBytes(outputs),
        [inputs, outs = outputs, eps = eps_, hasWeight = hasWeight_]() mutable {
          const mx::array a = rowContiguous(inputs[0]), b = rowContiguous(inputs[1]);
          const std::optional<mx::array> w =
              hasWeight ? std::optional<mx::array>(rowContiguous(inputs[2])) : std::nullopt;
          // addRmsNorm admits only equal shapes, so the width and row count of a hold for b too.
          const std::size_t width = a.shape(-1), rows = width ? a.size() / width : 0;
          // Output 0 is the sum and output 1 its normalization; the gradient function and
          // addRmsNorm rely on the same order.
          addRmsNormRows(a.data<float>(), b.data<float>(), w ? w->data<float>() : nullptr, eps,
                         rows, width, outs[0].data<float>(), outs[1].data<float>());
        });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[addRmsNorm] no GPU in this build");
  }

  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    float eps = eps_;
    bool hasWeight = hasWeight_;
    // Returns both outputs because the cotangents come one per output. The gradients of a and b
    // therefore add what flows back through the sum itself and through its normalization.
    auto reference = [=](const std::vector<mx::array>& in) {
      std::optional<mx::array> w;
      if (hasWeight) w = in[2];
      auto sum = mx::add(in[0], in[1]);
      return std::vector<mx::array>{sum, rmsNormReference(sum, w, eps)};
    };
    auto grads = mx::vjp(reference, primals, cotangents).second;
    std::vector<mx::array> picked;
    for (int i : argnums) picked.push_back(grads[i]);
    return picked;
  }

  const char* name() const override { return "AddRMSNormKernel"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const AddRMSNormKernel*>(&other);
    return o && o->eps_ == eps_ && o->hasWeight_ == hasWeight_;
  }

 private:
  float eps_;
  bool hasWeight_;
};

}  // namespace

// Serves both as the fallback for inputs the kernel does not take and as the function the
// gradients are taken through.
mx::array rmsNormReference(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
  return mx::fast::rms_norm(x, weight, eps);
}

mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
  // The rank is tested before shape(-1) is read, since a scalar has no last axis. A weight must be
  // a vector exactly as long as that axis; broadcasting is not handled by the kernel.
  bool supported =
      normKernelEnabled() && x.ndim() >= 1 && isFloatDtype(x.dtype()) && x.shape(-1) > 0 &&
      (!weight ||
       (weight->ndim() == 1 && weight->shape(0) == x.shape(-1) && isFloatDtype(weight->dtype())));
  if (!supported) return rmsNormReference(x, weight, eps);
  // The result has the promoted type, as when a float32 weight turns half rows into float32
  // output.
  auto dtype = weight ? mx::promote_types(x.dtype(), weight->dtype()) : x.dtype();
  // As they are: the kernel copies a strided one itself, without a node of its own.
  std::vector<mx::array> inputs{x};
  if (weight) inputs.push_back(*weight);
  return mx::array(x.shape(), dtype,
                   std::make_shared<RMSNormKernel>(mx::to_stream({}), eps, weight.has_value()),
                   std::move(inputs));
}

std::array<mx::array, 2> addRmsNorm(const mx::array& a, const mx::array& b,
                                    const std::optional<mx::array>& weight, float eps) {
  // Stricter than rmsNorm: everything must be float32 and a and b must have the same shape, since
  // the task reads all buffers as float and adds them without broadcasting.
  const bool supported = normKernelEnabled() && a.ndim() >= 1 && a.dtype() == mx::float32 &&
                         b.dtype() == mx::float32 && a.shape() == b.shape() && a.shape(-1) > 0 &&
                         (!weight || (weight->ndim() == 1 && weight->shape(0) == a.shape(-1) &&
                                      weight->dtype() == mx::float32));
  if (!supported) {
    auto sum = mx::add(a, b);
    // The separate route still returns the same pair, and rmsNorm may use its own kernel here, for
    // example when half inputs kept this call off the fused node. Both results share one sum node,
    // so the addition is done once.
    return {sum, rmsNorm(sum, weight, eps)};
  }
  std::vector<mx::array> inputs{a, b};
  if (weight) inputs.push_back(*weight);
  // The two arrays are siblings of one primitive, so evaluating either one fills both.
  auto outputs = mx::array::make_arrays(
      {a.shape(), a.shape()}, {mx::float32, mx::float32},
      std::make_shared<AddRMSNormKernel>(mx::to_stream({}), eps, weight.has_value()), inputs);
  return {outputs[0], outputs[1]};
}

}  // namespace corlith::nn
