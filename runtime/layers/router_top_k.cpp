/*
 * Selects the k highest scores along the last axis and returns their expert indices with the
 * matching values, optionally divided by their sum. moeRouterTopK takes the fused path for a
 * single row of scores and otherwise composes the same selection from MLX ops. The fused path
 * validates its arguments and builds a lazy two-output primitive; ranking and normalization run in
 * one pass per row when MLX evaluates it. Ranking reads one array and the returned values come
 * from another, though moeRouterTopK passes the same array for both.
 */
#include "runtime/layers/router_top_k.h"

#include <mlx/ops.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "runtime/layers/cpu_kernel_outputs.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

// Keep this list in step with the switch in eval_cpu: a dtype accepted here without a case there
// would throw only at evaluation.
bool isRouterDtype(mx::Dtype d) {
  return d == mx::float16 || d == mx::float32 || d == mx::bfloat16 || d == mx::complex64 ||
         d == mx::float64;
}

// A key whose unsigned order is the order of the floats, NaN on top and -0 == +0.
uint32_t orderKey(float v) {
  if (std::isnan(v)) return 0xFFFFFFFFu;
  uint32_t b = v == 0.0f ? 0u : std::bit_cast<uint32_t>(v);
  // The arithmetic shift gives all ones for a negative float, so the xor flips every bit and
  // larger magnitudes sort lower; otherwise only the top bit flips. -2.0 becomes 0x3FFFFFFF, -1.0
  // 0x407FFFFF, zero 0x80000000 and 1.0 0xBF800000.
  uint32_t sign = static_cast<uint32_t>(static_cast<int32_t>(b) >> 31);
  return b ^ (sign | 0x80000000u);
}

template <class T>
float toFloat(T v) {
  return static_cast<float>(v);
}

// Expects what fusedRouterTopK guarantees: both inputs row-contiguous with one shape and dtype,
// and 1 <= k <= experts.
class RouterTopKNorm : public mx::Primitive {
 public:
  RouterTopKNorm(mx::Stream stream, int experts, int k, bool normalize, bool descending)
      : mx::Primitive(stream),
        experts_(experts),
        k_(k),
        normalize_(normalize),
        descending_(descending) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    switch (inputs[0].dtype()) {
      case mx::float32:
        return launch<float>(inputs, outputs);
      case mx::float16:
        return launch<mx::float16_t>(inputs, outputs);
      case mx::bfloat16:
        return launch<mx::bfloat16_t>(inputs, outputs);
      case mx::float64:
        return launch<double>(inputs, outputs);
      case mx::complex64:
        return launch<mx::complex64_t>(inputs, outputs);
      default:
        throw std::invalid_argument("[routerTopKNorm] unsupported dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[routerTopKNorm] no GPU in this build");
  }
  const char* name() const override { return "RouterTopKNorm"; }
  // MLX may merge nodes that compare equal here, so every parameter that changes the result has to
  // take part.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const RouterTopKNorm*>(&other);
    return o && o->experts_ == experts_ && o->k_ == k_ && o->normalize_ == normalize_ &&
           o->descending_ == descending_;
  }

 private:
  template <class T>
  void launch(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
    // The lambda copies the array handles and parameters instead of capturing this, so it does not
    // depend on the primitive staying alive. It is mutable because writing through the output
    // handles needs non-const access.
    runOnCpuStreamOutputs(
        stream(), inputs, outputs,
        [sel = inputs[0], val = inputs[1], inds = outputs[0], scores = outputs[1], E = experts_,
         K = k_, normalize = normalize_, descending = descending_]() mutable {
          const T* s = sel.data<T>();
          const T* v = val.data<T>();
          uint32_t* oi = inds.data<uint32_t>();
          T* os = scores.data<T>();
          size_t rows = sel.size() / static_cast<size_t>(E);
          std::vector<uint64_t> keys(E);
          std::vector<int> order(E);
          std::vector<float> picked(K);
          for (size_t row = 0; row < rows; ++row) {
            const T* rs = s + row * E;
            const T* rv = v + row * E;
            for (int t = 0; t < E; ++t) {
              // The score key fills the high 32 bits and the tie part the low 32, so the index
              // matters only between equal scores. With scores {0.5, 0.5} and k = 1, descending
              // order picks expert 0 and ascending order picks expert 1. Scores are compared as
              // float32, so doubles that round to the same float also tie.
              uint64_t tie = descending ? (0xFFFFFFFFull - static_cast<uint64_t>(t))
                                        : static_cast<uint64_t>(t);
              keys[t] = (static_cast<uint64_t>(orderKey(toFloat(rs[t]))) << 32) | tie;
            }
            // Keys are distinct (the tie part differs), so rank = position in descending key order.
            std::iota(order.begin(), order.end(), 0);
            std::partial_sort(order.begin(), order.begin() + K, order.end(),
                              [&](int a, int b) { return keys[a] > keys[b]; });
            for (int above = 0; above < K; ++above) {
              int t = order[above];
              // The best expert goes to the first slot in descending order and to the last in
              // ascending. For {0.1, 0.4, 0.2, 0.3} with k = 2 the indices are {1, 3} or {3, 1}.
              int slot = descending ? above : K - 1 - above;
              picked[slot] = toFloat(rv[t]);
              oi[row * K + slot] = static_cast<uint32_t>(t);
            }
            T sum = static_cast<T>(0.0f);
            // Each partial sum is rounded back to T, so half-precision scores are accumulated in
            // their own precision and in slot order.
            for (int q = 0; q < K; ++q) sum = static_cast<T>(sum + static_cast<T>(picked[q]));
            for (int q = 0; q < K; ++q) {
              T value = static_cast<T>(picked[q]);
              os[row * K + q] = normalize ? static_cast<T>(value / sum) : value;
            }
          }
        });
  }

  int experts_, k_;
  bool normalize_, descending_;
};

}  // namespace

// The size test requires every leading axis to be 1: [1, 1, 64] qualifies, [1, 8, 64] does not.
// The rank check comes first because a scalar has no last axis to read.
bool supportsFusedRouterTopK(const mx::array& scores, int k) {
  if (scores.ndim() == 0) return false;
  int e = scores.shape(-1);
  return e <= maxFusedRouterExperts && scores.size() == static_cast<size_t>(e) && k >= 1 &&
         k <= e && isRouterDtype(scores.dtype());
}

RouterTopK fusedRouterTopK(const mx::array& selection, const mx::array& values, int k,
                           bool normalize, FusedRouterTopKOrder order, mx::StreamOrDevice s) {
  if (selection.shape() != values.shape() || selection.dtype() != values.dtype())
    fatalError("fusedRouterTopK: selection and values must have one shape and dtype");
  if (selection.ndim() == 0) fatalError("fusedRouterTopK: scores need an expert axis");
  int e = selection.shape(-1);
  if (k < 1 || k > e || e > maxFusedRouterExperts)
    fatalError("fusedRouterTopK: need 1 <= k <= experts <= 1024, got k " + std::to_string(k) +
               " of " + std::to_string(e));
  if (!isRouterDtype(selection.dtype())) fatalError("fusedRouterTopK: unsupported dtype");
  auto stream = mx::to_stream(s);
  auto shape = selection.shape();
  shape.back() = k;
  // The kernel indexes raw buffers as row * E + t, so both inputs are made row-contiguous first;
  // passing false rules out column-major layouts. The output order, indices then values, is the
  // one launch writes to.
  auto outs = mx::array::make_arrays(
      {shape, shape}, {mx::uint32, values.dtype()},
      std::make_shared<RouterTopKNorm>(stream, e, k, normalize,
                                       order == FusedRouterTopKOrder::descending),
      {mx::contiguous(selection, false, stream), mx::contiguous(values, false, stream)});
  return {outs[0], outs[1]};
}

RouterTopK moeRouterTopK(const mx::array& scores, int k, bool normalize, mx::StreamOrDevice s) {
  if (supportsFusedRouterTopK(scores, k))
    return fusedRouterTopK(scores, scores, k, normalize, FusedRouterTopKOrder::ascending, s);
  int e = scores.shape(-1);
  // Partitioning at e - k leaves the k largest entries in the tail, in no guaranteed order, unlike
  // the fused path. With e = 8 and k = 2 the slice covers positions 6 and 7 of the last axis.
  auto part = mx::argpartition(scores, e - k, -1, s);
  auto start = mx::Shape(scores.ndim(), 0);
  auto stop = scores.shape();
  start.back() = e - k;
  auto indices = mx::slice(part, start, stop, s);
  auto values = mx::take_along_axis(scores, indices, -1, s);
  // The sum keeps its reduced axis so that it broadcasts against each row's k values.
  if (normalize) values = mx::divide(values, mx::sum(values, -1, true, s), s);
  return {indices, values};
}

}  // namespace corlith::layers
