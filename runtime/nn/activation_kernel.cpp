/*
 * Computes x · sigmoid(a·x + b·x³), optionally times a second array, either as a lazy MLX
 * primitive or directly over raw floats. sigmoidGate checks switch, device, dtype and size, then
 * broadcasts the inputs to one shape and wraps them in an ActivationKernel; whatever does not
 * qualify becomes a graph of MLX ops. On evaluation the primitive picks an output buffer and
 * queues a task, which splits the values over the thread pool and calls the loop chosen by the
 * kernel table. Gradients come from the MLX graph, so that graph and the coefficients must
 * describe the same function.
 */
#include "runtime/nn/activation_kernel.h"

#include <mlx/compile.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "runtime/nn/activation_kernel_isa.h"
#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/kernel_table.h"
#include "runtime/nn/scalar_like.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

// The static keeps the first answer for the whole process, so changing the switch after the first
// call has no effect.
bool activationKernelEnabled() {
  static const bool enabled = kernelSwitchedOn("CORLITH_ACTIVATION_KERNEL");
  return enabled;
}

mx::array composition(SigmoidGate kind, const mx::array& x) {
  switch (kind) {
    case SigmoidGate::silu:
      return mx::multiply(x, mx::sigmoid(x));
    case SigmoidGate::geluTanh: {
      // This inner term is u of the tanh form; coefficients() folds it into a sigmoid by 0.5 (1 +
      // tanh(u)) = sigmoid(2u), so a constant changed here must change there too.
      auto inner = mx::multiply(
          scalarLike(std::sqrt(2.0 / M_PI), x),
          mx::add(x, mx::multiply(scalarLike(0.044715, x), mx::power(x, scalarLike(3.0, x)))));
      return mx::multiply(mx::multiply(scalarLike(0.5, x), x),
                          mx::add(scalarLike(1.0, x), mx::tanh(inner)));
    }
    case SigmoidGate::geluFast:
      return mx::multiply(x, mx::sigmoid(mx::multiply(scalarLike(1.702, x), x)));
  }
  throw std::invalid_argument("[sigmoidGate] unknown activation");
}

// Takes and returns vectors because that is the signature mx::compile accepts; in[0] is the
// activated input and in[1] the plain factor.
std::vector<mx::array> siluProductGraph(const std::vector<mx::array>& in) {
  return {mx::multiply(composition(SigmoidGate::silu, in[0]), in[1])};
}

// The plain composition, differentiated by the kernel's vjp.
mx::array plainComposition(SigmoidGate kind, const mx::array& x,
                           const std::optional<mx::array>& up) {
  auto y = composition(kind, x);
  return up ? mx::multiply(y, *up) : y;
}

// The factors of the sigmoid's argument a·x + b·x³. A b of exactly zero also serves as a flag: the
// loops then leave the cubic term out.
struct Coefficients {
  float a, b;
};

Coefficients coefficients(SigmoidGate kind) {
  switch (kind) {
    case SigmoidGate::silu:
      return {1.0f, 0.0f};
    case SigmoidGate::geluTanh: {
      // Doubling u gives a = 2 · sqrt(2/π), about 1.5958, and b = a · 0.044715, about 0.0714. Both
      // are worked out in double and rounded to float once.
      const double a = 2.0 * std::sqrt(2.0 / M_PI);
      return {static_cast<float>(a), static_cast<float>(a * 0.044715)};
    }
    case SigmoidGate::geluFast:
      return {1.702f, 0.0f};
  }
  return {1.0f, 0.0f};
}

}  // namespace

namespace detail {

// The portable loop, one value at a time. It reads x[i] and up[i] before it stores out[i], so out
// may be the same buffer as either input.
void sigmoidGateScalar(const float* x, const float* up, float* out, std::int64_t n, float a,
                       float b) {
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    // The cubic is factored as v · (a + b·v²). With b = 0 that form would fail for large values: v
    // = 1e20 makes v² infinite in float, and 0 · infinity is NaN, so the linear form is used
    // instead.
    const float z = b != 0.0f ? v * std::fma(b, v * v, a) : v * a;
    float y = v / (1.0f + std::exp(-z));
    if (up) y *= up[i];
    out[i] = y;
  }
}

}  // namespace detail

namespace {

// Where row r (over every axis but the last) of an input starts, from its strides.
struct RowWalk {
  std::vector<std::int64_t> shape, strides;
  std::int64_t last = 1;  // stride of the last axis

  // Strides count elements, not bytes, and may be zero on a broadcast axis. A scalar has no axes,
  // so shape stays empty, last stays 1 and offset(0) is 0.
  explicit RowWalk(const mx::array& a) {
    const int nd = a.ndim();
    for (int i = 0; i + 1 < nd; ++i) {
      shape.push_back(a.shape(i));
      strides.push_back(static_cast<std::int64_t>(a.strides()[i]));
    }
    if (nd > 0) last = static_cast<std::int64_t>(a.strides()[nd - 1]);
  }
  std::int64_t offset(std::size_t row) const {
    std::int64_t off = 0;
    // Peels the row number into one index per axis, innermost first. With leading axes {2, 3} and
    // strides {12, 4}, row 4 gives index 1 (4 % 3) on the inner axis and 1 (4 / 3) on the outer
    // one, so the offset is 4 + 12 = 16.
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
      const auto n = static_cast<std::size_t>(shape[i]);
      off += static_cast<std::int64_t>(row % n) * strides[i];
      row /= n;
    }
    return off;
  }
};

// A result depends on nothing but its own index, so chunks may be cut at any position. The
// pointers must advance by the same begin, and a null us has to stay null rather than be offset.
void runContiguous(const float* xs, const float* us, float* o, std::size_t total, Coefficients c) {
  const auto gate = kernels().sigmoidGate;
  // About 2 us of work a chunk: a few rows of a speculative verification's gated MLP (thousands
  // of values, 1.7 ns each on one core) are worth sharing out.
  parallelFor(total, 1024, [&](std::size_t begin, std::size_t end) {
    gate(xs + begin, us ? us + begin : nullptr, o + begin, static_cast<std::int64_t>(end - begin),
         c.a, c.b);
  });
}

// The graph node behind sigmoidGate. inputs[0] is x and inputs[1], present when gated_, is the
// factor; both must already have the output's shape, because run() walks them without
// broadcasting.
class ActivationKernel : public mx::UnaryPrimitive {
 public:
  ActivationKernel(mx::Stream stream, SigmoidGate kind, bool gated)
      : mx::UnaryPrimitive(stream), kind_(kind), gated_(gated) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // Write into an input nobody else holds, as MLX's own elementwise ops do.
    bool donated = false;
    for (const auto& in : inputs) {
      // Reuse needs the same shape and a row-contiguous layout, so that value i of the input sits
      // where value i of the output goes. The size limit allows 16384 spare bytes, which keeps a
      // small result from holding on to a much larger buffer.
      if (in.flags().row_contiguous && in.shape() == out.shape() && in.is_donatable() &&
          in.buffer_size() <= out.nbytes() + 16384) {
        out.copy_shared_buffer(in);
        donated = true;
        break;
      }
    }
    if (!donated) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    const Coefficients c = coefficients(kind_);
    // The task runs later on the stream's thread, so it captures the arrays by value: the copies
    // share the buffers and keep them alive until the loop is done.
    dispatchOnCpuStream(stream(), out.nbytes(),
                        [inputs, out, c]() mutable { run(inputs, out, c); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[sigmoidGate] no GPU in this build");
  }

  // Differentiates the MLX composition at the same primals instead of the vector loop. The
  // gradient is therefore made of ordinary MLX ops and can itself be differentiated.
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    const SigmoidGate kind = kind_;
    const bool gated = gated_;
    auto reference = [=](const std::vector<mx::array>& in) {
      std::optional<mx::array> up;
      if (gated) up = in[1];
      return std::vector<mx::array>{plainComposition(kind, in[0], up)};
    };
    auto grads = mx::vjp(reference, primals, cotangents).second;
    std::vector<mx::array> picked;
    // mx::vjp gives a gradient for each primal, while the caller wants those named in argnums, in
    // that order.
    for (int i : argnums) picked.push_back(grads[i]);
    return picked;
  }

  const char* name() const override { return "ActivationKernel"; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {inputs[0].shape()};
  }
  // Kind and gating are the node's whole state, so two nodes that agree on them compute the same
  // thing from the same inputs. A new field that affects the result must be compared here too.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const ActivationKernel*>(&other);
    return o && o->kind_ == kind_ && o->gated_ == gated_;
  }

 private:
  static void run(const std::vector<mx::array>& inputs, mx::array& out, Coefficients c) {
    const auto gate = kernels().sigmoidGate;
    const mx::array& x = inputs[0];
    const bool gated = inputs.size() > 1;
    const float* xs = x.data<float>();
    const float* us = gated ? inputs[1].data<float>() : nullptr;
    float* o = out.data<float>();
    const std::size_t total = out.size();
    // With both inputs dense the row structure does not matter, and the whole array is treated as
    // one run of values.
    if (x.flags().row_contiguous && (!gated || inputs[1].flags().row_contiguous)) {
      runContiguous(xs, us, o, total, c);
      return;
    }
    // Rows through the strides: slices of a wider projection, transposes, broadcasts.
    const std::size_t width = out.ndim() ? static_cast<std::size_t>(out.shape(-1)) : 1;
    // A zero width would divide by zero here; it yields no rows instead.
    const std::size_t rows = width ? total / width : 0;
    const RowWalk wx(x);
    // RowWalk has no default constructor, so the ungated case builds a stand-by from x; it is not
    // consulted, since ur is null then.
    const RowWalk wu = gated ? RowWalk(inputs[1]) : RowWalk(x);
    // Aims at about 16384 values a chunk: rows of 4096 go four at a time, and rows wider than
    // 16384 one at a time.
    parallelFor(rows, std::max<std::size_t>(1, 16384 / std::max<std::size_t>(width, 1)),
                [&](std::size_t begin, std::size_t end) {
                  constexpr std::size_t kBlock = 256;
                  float xb[kBlock], ub[kBlock];
                  for (std::size_t r = begin; r < end; ++r) {
                    const float* xr = xs + wx.offset(r);
                    const float* ur = us ? us + wu.offset(r) : nullptr;
                    // The output is dense, whether newly allocated or donated, so row r starts at
                    // r · width.
                    float* orow = o + r * width;
                    if (wx.last == 1 && (!ur || wu.last == 1)) {
                      gate(xr, ur, orow, static_cast<std::int64_t>(width), c.a, c.b);
                      continue;
                    }
                    // The loops need adjacent values, so strided ones are gathered into stack
                    // blocks of 256 first. Because a block is copied before its results are
                    // stored, this also holds when out shares the buffer of a donated input.
                    for (std::size_t d0 = 0; d0 < width; d0 += kBlock) {
                      const std::size_t n = std::min(kBlock, width - d0);
                      for (std::size_t d = 0; d < n; ++d) {
                        xb[d] = xr[static_cast<std::int64_t>(d0 + d) * wx.last];
                        if (ur) ub[d] = ur[static_cast<std::int64_t>(d0 + d) * wu.last];
                      }
                      gate(xb, ur ? ub : nullptr, orow + d0, static_cast<std::int64_t>(n), c.a,
                           c.b);
                    }
                  }
                });
  }

  SigmoidGate kind_;
  bool gated_;
};

}  // namespace

mx::array sigmoidGateReference(SigmoidGate kind, const mx::array& x,
                               const std::optional<mx::array>& up) {
  if (kind == SigmoidGate::silu && up) {
    // Compiled: one fused pass instead of sigmoid, product and product.
    static const auto fused = mx::compile(siluProductGraph, /*shapeless=*/true);
    return fused({x, *up})[0];
  }
  return plainComposition(kind, x, up);
}

// The switch is fixed after its first reading, but the default device is asked on each call and
// may change in between.
bool sigmoidGateUsesKernel() {
  return activationKernelEnabled() && mx::default_device() == mx::Device::cpu;
}

// Works at once on the caller's memory, with no graph and no look at the switch or device. x, out
// and a non-null up must hold n values.
void sigmoidGateContiguous(SigmoidGate kind, const float* x, const float* up, float* out,
                           std::size_t n) {
  runContiguous(x, up, out, n, coefficients(kind));
}

mx::array sigmoidGate(SigmoidGate kind, const mx::array& x, const std::optional<mx::array>& up) {
  const bool supported = sigmoidGateUsesKernel() && x.dtype() == mx::float32 && x.size() > 0 &&
                         (!up || up->dtype() == mx::float32);
  if (!supported) return sigmoidGateReference(kind, x, up);
  std::vector<mx::array> inputs{x};
  mx::Shape shape = x.shape();
  if (up) {
    // Unequal shapes are broadcast up front, as run() requires. For x {4, 1} and up {4, 8} x
    // becomes {4, 8} with a last stride of 0, which sends it through the gathering path.
    if (up->shape() != shape) {
      shape = mx::broadcast_shapes(shape, up->shape());
      inputs[0] = mx::broadcast_to(x, shape);
      inputs.push_back(mx::broadcast_to(*up, shape));
    } else {
      inputs.push_back(*up);
    }
  }
  return mx::array(std::move(shape), mx::float32,
                   std::make_shared<ActivationKernel>(mx::to_stream({}), kind, up.has_value()),
                   std::move(inputs));
}

}  // namespace corlith::nn
