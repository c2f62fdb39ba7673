// The one-step selective-scan kernel "ssm_kernel" on the CPU. Each (batch row, head, head-size
// element) is one state row of n entries split into 32 lanes, as a GPU SIMD group would hold
// it; each lane updates its entries and sums their output terms, and the lanes' partials are
// added in lane order.
#include <mlx/ops.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "runtime/layers/cpu_kernel_outputs.h"
#include "runtime/layers/selective_scan.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

// The lane count fixes the order of the float additions, and with it the rounding of the output,
// so changing it can change results.
constexpr int kSsmLanes = 32;

struct SsmDims {
  int b, h, p, n, headsPerGroup;
};

// Lazy graph node for one step: it holds the sizes, while the data arrive as inputs in the order
// ssmKernelStep lists them. eval_cpu picks T from x's dtype, byState picks U from the state's, and
// launch does the arithmetic for that pair.
class SSMStep : public mx::Primitive {
 public:
  SSMStep(mx::Stream stream, SsmDims d) : mx::Primitive(stream), d_(d) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    // An unsupported dtype surfaces here, when the graph is evaluated, and not when ssmKernelStep
    // builds it.
    switch (inputs[0].dtype()) {
      case mx::float32:
        return byState<float>(inputs, outputs);
      case mx::float16:
        return byState<mx::float16_t>(inputs, outputs);
      case mx::bfloat16:
        return byState<mx::bfloat16_t>(inputs, outputs);
      default:
        throw std::invalid_argument("[ssm_kernel] unsupported input dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[ssm_kernel] no GPU in this build");
  }
  const char* name() const override { return "ssm_kernel"; }
  // MLX may merge nodes that report themselves equivalent, so every field that alters the result
  // has to be compared.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const SSMStep*>(&other);
    return o && o->d_.b == d_.b && o->d_.h == d_.h && o->d_.p == d_.p && o->d_.n == d_.n &&
           o->d_.headsPerGroup == d_.headsPerGroup;
  }

 private:
  template <class T>
  void byState(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
    switch (inputs[6].dtype()) {
      case mx::float32:
        return launch<T, float>(inputs, outputs);
      case mx::float16:
        return launch<T, mx::float16_t>(inputs, outputs);
      case mx::bfloat16:
        return launch<T, mx::bfloat16_t>(inputs, outputs);
      default:
        throw std::invalid_argument("[ssm_kernel] unsupported state dtype");
    }
  }

  // Inputs: X (T), A_log, B, C, D, dtc (float32), state_in (U). Outputs: out (T), state_out (U).
  template <class T, class U>
  void launch(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
    // The arrays and sizes are captured by value, so the task keeps its buffers alive and does not
    // touch the primitive. It is mutable because writing needs non-const access to the captured
    // outputs.
    runOnCpuStreamOutputs(stream(), inputs, outputs, [inputs, outputs, d = d_]() mutable {
      const T* X = inputs[0].data<T>();
      const float* aLog = inputs[1].data<float>();
      const float* B = inputs[2].data<float>();
      const float* C = inputs[3].data<float>();
      const float* D = inputs[4].data<float>();
      const float* dtc = inputs[5].data<float>();
      const U* stateIn = inputs[6].data<U>();
      T* out = outputs[0].data<T>();
      U* stateOut = outputs[1].data<U>();
      // Widened before the multiplication so that large sizes do not overflow int.
      const size_t rows = static_cast<size_t>(d.b) * d.h;
      for (size_t m = 0; m < rows; ++m) {
        const int head = static_cast<int>(m % d.h);
        // Works because h is a multiple of headsPerGroup. With h = 4 and 2 heads per group, m = 7
        // is batch row 1, head 3, and 7 / 2 = 3 is batch row 1, group 1.
        const size_t groupRow = m / d.headsPerGroup;  // (batch row, group) of B and C
        const float tau = dtc[m];
        const float decay = std::exp(-std::exp(aLog[head]) * tau);
        const float* Bq = B + groupRow * d.n;
        const float* Cq = C + groupRow * d.n;
        for (int e = 0; e < d.p; ++e) {
          const size_t x = m * d.p + e;
          const float u = static_cast<float>(X[x]);
          const size_t row = x * d.n;
          float sum = 0.0f;
          for (int lane = 0; lane < kSsmLanes; ++lane) {
            float partial = 0.0f;
            // Neighbouring lanes share a bound, so the ranges cover 0 … n − 1 without gap or
            // overlap. For n = 64 each lane has 2 entries; for n = 40 lane 0 has entry 0 and lane
            // 3 has entries 3 and 4; for n < 32 some lanes are empty.
            for (int j = lane * d.n / kSsmLanes; j < (lane + 1) * d.n / kSsmLanes; ++j) {
              // The output term uses s in float32, before it is rounded to the state's dtype, so a
              // half-precision state does not add its rounding to this step's output.
              float s = decay * static_cast<float>(stateIn[row + j]) + u * tau * Bq[j];
              stateOut[row + j] = static_cast<U>(s);
              partial += s * Cq[j];
            }
            sum += partial;
          }
          out[x] = static_cast<T>(sum + u * D[head]);
        }
      }
    });
  }

  SsmDims d_;
};

}  // namespace

SelectiveScanResult ssmKernelStep(const mx::array& x, const mx::array& ALog, const mx::array& B,
                                  const mx::array& C, const mx::array& D, const mx::array& dtc,
                                  const mx::array& state) {
  // The kernel walks raw pointers with computed offsets, so a wrong shape would read outside a
  // buffer; the checks here come before the node is built. The rank is tested first because the
  // sizes are read from x next.
  if (x.ndim() != 4 || x.shape(1) != 1) fatalError("ssm_kernel: x must be [b, 1, h, p]");
  const int b = x.shape(0), h = x.shape(2), p = x.shape(3);
  if (B.ndim() != 4 || B.shape(0) != b || B.shape(1) != 1 || C.shape() != B.shape())
    fatalError("ssm_kernel: B and C must be [b, 1, g, n]");
  const int g = B.shape(2), n = B.shape(3);
  // Testing g first avoids a remainder by zero.
  if (g < 1 || h % g != 0) fatalError("ssm_kernel: heads must be a multiple of groups");
  if (state.shape() != mx::Shape{b, h, p, n} || dtc.shape() != mx::Shape{b, 1, h} ||
      ALog.size() != static_cast<size_t>(h) || D.size() != static_cast<size_t>(h))
    fatalError("ssm_kernel: state must be [b, h, p, n], dtc [b, 1, h], A_log and D [h]");
  // launch reads these buffers as dense row-major float, so both the cast and the contiguous
  // layout are required.
  auto f32 = [](const mx::array& a) { return mx::contiguous(mx::astype(a, mx::float32)); };
  // The positions are a contract with SSMStep, which reads x at 0 and the state at 6. These two
  // keep their own dtypes because the kernel is instantiated for them.
  std::vector<mx::array> inputs{mx::contiguous(x),    f32(ALog), f32(B), f32(C), f32(D), f32(dtc),
                                mx::contiguous(state)};
  auto stream = mx::default_stream(mx::default_device());
  // Shapes and dtypes are listed in the order launch writes its outputs: the result first, then
  // the state.
  auto outs =
      mx::array::make_arrays({x.shape(), state.shape()}, {x.dtype(), state.dtype()},
                             std::make_shared<SSMStep>(stream, SsmDims{b, h, p, n, h / g}), inputs);
  return {outs[0], outs[1]};
}

}  // namespace corlith::layers
