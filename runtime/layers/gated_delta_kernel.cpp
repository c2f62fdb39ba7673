// The gated delta step kernel on the CPU. One state row (one value index of one head) is split
// into 32 lanes of Dk / 32 consecutive key entries, as a GPU SIMD group would hold it; each
// lane sums its part of the dot products and the lanes' partials are added in lane order.
#include <mlx/ops.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "runtime/layers/cpu_kernel_outputs.h"
#include "runtime/layers/gated_delta.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

constexpr int kLanes = 32;

// Kahan-compensated Σ a[i]·b[i]. Contraction into fused multiply-adds would lose the
// compensation, so it is switched off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
// `c` holds what the last addition rounded away, and the next term gets it back. Near 1e8 floats
// are 8 apart: adding 3 leaves the sum at 1e8 with c = -3, and adding another 3 makes y = 6, which
// rounds the sum up to 1e8 + 8. Plain addition would stay at 1e8, while the exact result is 1e8 +
// 6.
template <class T>
float compensatedDot(const float* a, const T* b, int n) {
#if defined(__clang__)
  // Inside the body, so that it holds for this function only (at file scope it would hold to
  // the end of the translation unit, other files of a batch included).
#pragma clang fp contract(off)
#endif
  float sum = 0.0f, c = 0.0f;
  for (int i = 0; i < n; ++i) {
    float y = a[i] * static_cast<float>(b[i]) - c;
    float t = sum + y;
    c = (t - sum) - y;
    sum = t;
  }
  return sum;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

struct Dims {
  int B, T, Hk, Hv, Dk, Dv;
};

class GatedDeltaStep : public mx::Primitive {
 public:
  GatedDeltaStep(mx::Stream stream, Dims d, bool masked)
      : mx::Primitive(stream), d_(d), masked_(masked) {}

  // Dispatches on q's dtype alone, because gatedDeltaKernel has cast k and v to match it. An
  // unsupported dtype therefore throws when the graph is evaluated, not when it is built.
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    switch (inputs[0].dtype()) {
      case mx::float32:
        return launch<float>(inputs, outputs);
      case mx::float16:
        return launch<mx::float16_t>(inputs, outputs);
      case mx::bfloat16:
        return launch<mx::bfloat16_t>(inputs, outputs);
      default:
        throw std::invalid_argument("[gatedDeltaStep] unsupported dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[gatedDeltaStep] no GPU in this build");
  }
  const char* name() const override {
    return masked_ ? "gated_delta_step_mask" : "gated_delta_step";
  }
  // Two steps may stand for each other only if their sizes agree and both or neither read a mask
  // input.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const GatedDeltaStep*>(&other);
    return o && o->masked_ == masked_ && o->d_.B == d_.B && o->d_.T == d_.T && o->d_.Hk == d_.Hk &&
           o->d_.Hv == d_.Hv && o->d_.Dk == d_.Dk && o->d_.Dv == d_.Dv;
  }

 private:
  template <class InT>
  void launch(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
    // The work runs later on the stream's worker, so it copies the array handles, which keep the
    // buffers alive, and the sizes instead of capturing `this`. It is mutable because writing
    // through the captured outputs needs non-const access.
    runOnCpuStreamOutputs(
        stream(), inputs, outputs, [inputs, outputs, d = d_, masked = masked_]() mutable {
          const InT* q = inputs[0].data<InT>();
          const InT* k = inputs[1].data<InT>();
          const InT* v = inputs[2].data<InT>();
          const float* g = inputs[3].data<float>();
          const float* beta = inputs[4].data<float>();
          const float* stateIn = inputs[5].data<float>();
          const bool* mask = masked ? inputs[6].data<bool>() : nullptr;
          InT* y = outputs[0].data<InT>();
          float* stateOut = outputs[1].data<float>();
          // Dk = 128 gives 4 consecutive entries per lane. With Hv = 4 and Hk = 2, `group` is 2,
          // so value heads 0 and 1 read key head 0, and 2 and 3 read key head 1.
          const int per = d.Dk / kLanes;
          const int group = d.Hv / d.Hk;
          // A state row never depends on another row, so time can be the innermost loop: each row
          // runs through all steps in this scratch buffer, and the input state is left unmodified.
          std::vector<float> row(d.Dk);
          for (int b = 0; b < d.B; ++b) {
            for (int hv = 0; hv < d.Hv; ++hv) {
              const int hk = hv / group;
              for (int i = 0; i < d.Dv; ++i) {
                // Widened before multiplying so that large states do not overflow int. With b = 1,
                // hv = 0, i = 1, Hv = 2, Dv = 3 and Dk = 32 the row starts at ((1 * 2 + 0) * 3 +
                // 1) * 32 = 224.
                const size_t stateRow = ((static_cast<size_t>(b) * d.Hv + hv) * d.Dv + i) * d.Dk;
                for (int j = 0; j < d.Dk; ++j) row[j] = stateIn[stateRow + j];
                for (int t = 0; t < d.T; ++t) {
                  const size_t bt = static_cast<size_t>(b) * d.T + t;
                  InT* yOut = y + (bt * d.Hv + hv) * d.Dv + i;
                  // Skipping ahead of the decay leaves the row exactly as the previous step left
                  // it.
                  if (mask && !mask[bt]) {
                    *yOut = static_cast<InT>(0.0f);
                    continue;
                  }
                  const InT* kt = k + (bt * d.Hk + hk) * d.Dk;
                  const InT* qt = q + (bt * d.Hk + hk) * d.Dk;
                  const float gt = g[bt * d.Hv + hv];
                  const float betat = beta[bt * d.Hv + hv];
                  const float vt = static_cast<float>(v[(bt * d.Hv + hv) * d.Dv + i]);
                  // The decay has to come before the dot product, since the prediction is taken
                  // from the decayed row.
                  for (int j = 0; j < d.Dk; ++j) row[j] *= gt;
                  float kv = 0.0f;
                  for (int lane = 0; lane < kLanes; ++lane)
                    kv += compensatedDot(row.data() + lane * per, kt + lane * per, per);
                  // A single number, because the row belongs to one value index. It needs the sum
                  // over all lanes, so the row cannot be updated in the loop above.
                  const float delta = (vt - kv) * betat;
                  float out = 0.0f;
                  // Updates and reads out in one pass: each entry is corrected before it is
                  // multiplied by the query, so y sees the new state. Float addition is not
                  // associative, so changing the lane order or width can change the last bits.
                  for (int lane = 0; lane < kLanes; ++lane) {
                    float partial = 0.0f;
                    for (int j = lane * per; j < (lane + 1) * per; ++j) {
                      row[j] += static_cast<float>(kt[j]) * delta;
                      partial += row[j] * static_cast<float>(qt[j]);
                    }
                    out += partial;
                  }
                  *yOut = static_cast<InT>(out);
                }
                // Written once after the last step; with no steps this copies the input state
                // through.
                for (int j = 0; j < d.Dk; ++j) stateOut[stateRow + j] = row[j];
              }
            }
          }
        });
  }

  Dims d_;
  bool masked_;
};

}  // namespace

// Zero is excluded explicitly because it would pass the remainder test. 64 is accepted, 48 is not.
bool supportsGatedDeltaKernel(int keyWidth) { return keyWidth > 0 && keyWidth % kLanes == 0; }

GatedDeltaResult gatedDeltaKernel(const mx::array& q, const mx::array& k, const mx::array& v,
                                  const mx::array& g, const mx::array& beta, const mx::array& state,
                                  const std::optional<mx::array>& mask) {
  // Ranks are checked first, since the sizes below index up to axis 3.
  if (q.ndim() != 4 || k.shape() != q.shape() || v.ndim() != 4)
    fatalError("gatedDeltaKernel: q, k must be [B, T, Hk, Dk] and v [B, T, Hv, Dv]");
  Dims d{q.shape(0), q.shape(1), q.shape(2), v.shape(2), q.shape(3), v.shape(3)};
  // Testing Hk for zero first keeps the remainder defined. The multiple keeps head indices in
  // range: Hv = 3 with Hk = 2 would give a group of 1 and send value head 2 to a key head that
  // does not exist.
  if (d.Hk == 0 || d.Hv % d.Hk != 0)
    fatalError("gatedDeltaKernel: value heads must be a multiple of key heads");
  if (!supportsGatedDeltaKernel(d.Dk))
    fatalError("gatedDeltaKernel: key width must be a multiple of 32");
  if (v.shape(0) != d.B || v.shape(1) != d.T || g.shape() != mx::Shape{d.B, d.T, d.Hv} ||
      beta.shape() != g.shape() || state.shape() != mx::Shape{d.B, d.Hv, d.Dv, d.Dk})
    fatalError("gatedDeltaKernel: g, beta must be [B, T, Hv] and state [B, Hv, Dv, Dk]");
  if (mask && mask->shape() != mx::Shape{d.B, d.T})
    fatalError("gatedDeltaKernel: mask must be [B, T]");
  auto dt = q.dtype();
  // The kernel walks raw pointers with row-major offsets, so transposed or sliced arrays must be
  // laid out densely first.
  auto c = [](const mx::array& a, mx::Dtype t) { return mx::contiguous(mx::astype(a, t)); };
  // The order is the one launch() indexes by position, with the optional mask last.
  std::vector<mx::array> inputs{
      c(q, dt), c(k, dt), c(v, dt), c(g, mx::float32), c(beta, mx::float32), c(state, mx::float32)};
  if (mask) inputs.push_back(c(*mask, mx::bool_));
  auto stream = mx::default_stream(mx::default_device());
  auto outs =
      mx::array::make_arrays({{d.B, d.T, d.Hv, d.Dv}, state.shape()}, {dt, mx::float32},
                             std::make_shared<GatedDeltaStep>(stream, d, mask.has_value()), inputs);
  return {outs[0], outs[1]};
}

}  // namespace corlith::layers
