/*
 * Builds a lazy graph node that squashes each element smoothly into the range from -cap to cap.
 * softCap checks its arguments and makes the input dense; on evaluation, eval_cpu picks the
 * element type and launch hands the loop to the node's CPU stream. softCapReference composes stock
 * operations instead.
 */
#include "runtime/nn/soft_cap.h"

#include <mlx/ops.h>
#include <mlx/utils.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/nn/custom_kernel.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

class SoftCap : public mx::UnaryPrimitive {
 public:
  SoftCap(mx::Stream stream, float cap) : mx::UnaryPrimitive(stream), cap_(cap) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    mx::array x = inputs[0];
    switch (x.dtype()) {
      case mx::float32:
        return launch<float>(x, out);
      case mx::float16:
        return launch<mx::float16_t>(x, out);
      case mx::bfloat16:
        return launch<mx::bfloat16_t>(x, out);
      default:
        throw std::invalid_argument("[softCap] unsupported dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[softCap] no GPU in this build");
  }
  const char* name() const override { return "SoftCap"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const SoftCap*>(&other);
    return o && o->cap_ == cap_;
  }

 private:
  template <class T>
  void launch(const mx::array& x, mx::array& out) {
    runOnCpuStream(stream(), {x}, out, [x, out, cap = cap_]() mutable {
      const T* in = x.data<T>();
      T* o = out.data<T>();
      // With cap 2, an input of 3 becomes 2 * tanh(1.5), about 1.81. Half-precision elements are
      // computed in float and converted back only at the end.
      const float inv = 1.0f / cap;
      for (size_t i = 0, n = x.size(); i < n; ++i)
        o[i] = static_cast<T>(cap * std::tanh(static_cast<float>(in[i]) * inv));
    });
  }
  float cap_;
};

}  // namespace

mx::array softCap(const mx::array& x, float cap, mx::StreamOrDevice s) {
  if (!mx::issubdtype(x.dtype(), mx::floating))
    throw std::invalid_argument("[softCap] x must be floating, got an integer or bool array");
  // Written as a negation so that NaN is refused too.
  if (!(cap > 0.0f))
    throw std::invalid_argument("[softCap] cap must be positive, got " + std::to_string(cap));
  auto stream = mx::to_stream(s);
  // The kernel walks both buffers with one running index, so a strided view must be made
  // row-contiguous first.
  auto input = mx::contiguous(x, false, stream);
  return mx::array(x.shape(), x.dtype(), std::make_shared<SoftCap>(stream, cap), {input});
}

mx::array softCapReference(const mx::array& x, float cap, mx::StreamOrDevice s) {
  // The cap is rounded to x's dtype here while the kernel keeps it in float, so half-precision
  // results can differ slightly.
  auto c = mx::array(cap, x.dtype());
  return mx::multiply(c, mx::tanh(mx::divide(x, c, s), s), s);
}

}  // namespace corlith::nn
