/*
 * Collects each token's eight expert rows from sorted order, scales them and sums them into one
 * row, as a single lazy MLX primitive. The public function checks shapes and types and makes the
 * inputs contiguous; the primitive's CPU evaluation later walks the raw buffers with plain index
 * arithmetic. Evaluation checks nothing itself, so it depends on every input having passed through
 * that function.
 */
#include "runtime/layers/weighted_expert_unsort.h"

#include <mlx/ops.h>

#include <cstdint>
#include <stdexcept>

#include "platform/error/error.h"
#include "runtime/nn/custom_kernel.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

constexpr int kExpertsPerToken = 8;

class WeightedExpertUnsort : public mx::UnaryPrimitive {
 public:
  explicit WeightedExpertUnsort(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    using T = mx::bfloat16_t;
    // The arrays are captured by value, which shares their buffers and keeps them alive as long as
    // the task exists. The lambda is mutable so that it can take a writable pointer from its copy
    // of out.
    nn::runOnCpuStream(
        stream(), inputs, out,
        [sorted = inputs[0], inverse = inputs[1], weights = inputs[2], out]() mutable {
          const T* S = sorted.data<T>();
          const uint32_t* inv = inverse.data<uint32_t>();
          const T* W = weights.data<T>();
          T* o = out.data<T>();
          const size_t F = sorted.shape(1);
          const size_t N = weights.shape(0);
          for (size_t n = 0; n < N; ++n) {
            for (size_t f = 0; f < F; ++f) {
              T acc = static_cast<T>(0.0f);
              for (int slot = 0; slot < kExpertsPerToken; ++slot) {
                // Token 2, slot 3 reads entry 19 of the order; if that holds 5, row 5 of the
                // sorted outputs is used. Entries must be below N*8, because only the length of
                // the order is checked.
                size_t row = inv[n * kExpertsPerToken + slot];
                // The product is rounded to bfloat16 before it is added: 1.0078125 squared is
                // 1.01568603515625 and becomes 1.015625. Summing in float instead would change the
                // low bits of the result.
                T product = static_cast<T>(static_cast<float>(S[row * F + f]) *
                                           static_cast<float>(W[n * kExpertsPerToken + slot]));
                acc = static_cast<T>(acc + product);
              }
              o[n * F + f] = acc;
            }
          }
        });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[weightedExpertUnsort] no GPU in this build");
  }
  const char* name() const override { return "WeightedExpertUnsort"; }
  // The primitive has no settings that affect its result, so matching types are enough. Any
  // parameter added to the class must be compared here.
  bool is_equivalent(const mx::Primitive& other) const override {
    return dynamic_cast<const WeightedExpertUnsort*>(&other) != nullptr;
  }
};

}  // namespace

mx::array weightedExpertUnsort(const mx::array& sorted, const mx::array& inverse,
                               const mx::array& weights, mx::StreamOrDevice s) {
  // Each ndim test stands before the shape(1) it protects. The smallest accepted N is 8, with 64
  // sorted rows, 64 order entries and [8, 8] weights.
  bool ok = sorted.ndim() == 2 && sorted.dtype() == mx::bfloat16 && sorted.shape(1) % 64 == 0 &&
            inverse.ndim() == 1 && inverse.dtype() == mx::uint32 && weights.ndim() == 2 &&
            weights.shape(1) == kExpertsPerToken && weights.dtype() == mx::bfloat16 &&
            weights.size() >= 64 && static_cast<size_t>(sorted.shape(0)) == inverse.size() &&
            inverse.size() == weights.size();
  if (!ok)
    fatalError(
        "weightedExpertUnsort: needs bfloat16 [N*8, F%64] outputs, uint32 [N*8] order and "
        "bfloat16 [N, 8] weights with N*8 >= 64");
  auto stream = mx::to_stream(s);
  // Evaluation indexes as row * F + f, so a transposed or strided view must first become
  // row-major; the false argument rules out column-major layout.
  return mx::array({weights.shape(0), sorted.shape(1)}, mx::bfloat16,
                   std::make_shared<WeightedExpertUnsort>(stream),
                   {mx::contiguous(sorted, false, stream), mx::contiguous(inverse, false, stream),
                    mx::contiguous(weights, false, stream)});
}

}  // namespace corlith::layers
