// The gated delta rule, kernel and array paths, against a NumPy recurrence
// (scripts/oracle/gated_delta_reference.py) and against its own defining properties.
#include "runtime/layers/gated_delta.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>

#include "layers/layers_test_support.h"

namespace mx = mlx::core;
using namespace corlith::layers;

namespace {

// Each key width has its own file, found from the source directory so that the working directory
// does not matter. The first half of the loaded pair holds the arrays, the second the metadata.
std::unordered_map<std::string, mx::array> reference(int dk) {
  auto path = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/layers/data" /
              ("gated_delta_dk" + std::to_string(dk) + ".safetensors");
  return mx::load_safetensors(path.string()).first;
}

using corlith::layers_test::maxDiff;

}  // namespace

// The parameter is the key width Dk, which decides whether the kernel can run.
class GatedDeltaReference : public testing::TestWithParam<int> {};

TEST_P(GatedDeltaReference, BothPathsEqualRecurrence) {
  int dk = GetParam();
  auto r = reference(dk);
  auto at = [&](const char* k) { return r.at(k); };
  // The kernel needs a key width that is a multiple of 32. For 80 the remainder is 16, so it is
  // unsupported, yet the loop below still passes useKernel = true and expects the reference
  // result.
  EXPECT_EQ(supportsGatedDeltaKernel(dk), dk % 32 == 0);
  for (bool masked : {false, true}) {
    // Stays empty in the unmasked pass, which is how the update is told that no step is masked.
    std::optional<mx::array> mask;
    if (masked) mask = at("mask");
    auto yRef = at(masked ? "y_masked" : "y");
    auto sRef = at(masked ? "state_out_masked" : "state_out");
    for (bool useKernel : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "dk " << dk << (masked ? " masked" : "") << (useKernel ? " kernel" : " ops"));
      auto out = gatedDeltaUpdate(at("q"), at("k"), at("v"), at("a"), at("b"), at("a_log"),
                                  at("dt_bias"), at("state"), mask, useKernel);
      EXPECT_EQ(out.y.shape(), yRef.shape());
      EXPECT_EQ(out.y.dtype(), mx::float32);
      EXPECT_EQ(out.state.dtype(), mx::float32);
      EXPECT_LT(maxDiff(out.y, yRef), 1e-4);
      EXPECT_LT(maxDiff(out.state, sRef), 1e-4);
    }
    // Calling the kernel directly is limited to supported widths. Both paths get the same g and
    // beta, computed once, so they can be held to 1e-5 instead of the 1e-4 allowed against the
    // reference.
    if (supportsGatedDeltaKernel(dk)) {
      auto beta = mx::sigmoid(at("b"));
      auto g = computeGatedDeltaG(at("a_log"), at("a"), at("dt_bias"));
      auto kernel = gatedDeltaKernel(at("q"), at("k"), at("v"), g, beta, at("state"), mask);
      auto ops = gatedDeltaOps(at("q"), at("k"), at("v"), g, beta, at("state"), mask);
      EXPECT_LT(maxDiff(kernel.y, ops.y), 1e-5);
      EXPECT_LT(maxDiff(kernel.state, ops.state), 1e-5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HeadSizes, GatedDeltaReference, testing::Values(80, 96, 128));

namespace {
// Shapes: q and k are [B, T, Hk, Dk], v is [B, T, Hv, Dv], g and beta are [B, T, Hv], and state is
// [B, Hv, Dv, Dk].
struct Inputs {
  mx::array q, k, v, g, beta, state;
};
Inputs randomInputs(int B, int T, int Hk, int Hv, int Dk, int Dv) {
  auto k = mx::random::normal({B, T, Hk, Dk});
  // Keys get unit length along Dk. With beta at most 1, a delta-rule step then shrinks the part of
  // the state along k and cannot overshoot it, so values stay small over many steps and fixed
  // tolerances make sense.
  k = mx::divide(k, mx::linalg::norm(k, std::vector<int>{-1}, true));
  return {mx::multiply(mx::random::normal({B, T, Hk, Dk}), mx::array(0.2f)),
          k,
          mx::random::normal({B, T, Hv, Dv}),
          mx::random::uniform(0.5f, 1.0f, {B, T, Hv}),
          mx::random::uniform({B, T, Hv}),
          mx::multiply(mx::random::normal({B, Hv, Dv, Dk}), mx::array(0.1f))};
}
}  // namespace

TEST(GatedDelta, PropertiesOfTheRecurrence) {
  // One batch row, 5 steps, 1 key head, 2 value heads, Dk = 64 and Dv = 8.
  auto in = randomInputs(1, 5, 1, 2, 64, 8);
  // g = 1 and beta = 0: the state never changes and y_t = S q_t.
  auto ones = mx::ones({1, 5, 2});
  auto zeros = mx::zeros({1, 5, 2});
  for (bool kernel : {true, false}) {
    auto out = kernel ? gatedDeltaKernel(in.q, in.k, in.v, ones, zeros, in.state)
                      : gatedDeltaOps(in.q, in.k, in.v, ones, zeros, in.state);
    EXPECT_LT(maxDiff(out.state, in.state), 1e-6);
    // Hv = 2 Hk: both value heads read key head 0.
    auto q0 = mx::take(in.q, 0, 2);  // [1, 5, 64]
    for (int h = 0; h < 2; ++h) {
      auto S = mx::take(mx::take(in.state, 0, 0), h, 0);                 // [8, 64]
      // S q_t for the five steps at once: with q_t as rows, [5, 64] times the transposed [64, 8]
      // gives [5, 8].
      auto expected = mx::matmul(mx::take(q0, 0, 0), mx::transpose(S));  // [5, 8]
      // Taking batch row 0 leaves y as [5, 2, 8], so the value head is axis 1 here.
      EXPECT_LT(maxDiff(mx::take(mx::take(out.y, 0, 0), h, 1), expected), 1e-5) << kernel;
    }
  }
  // No state in is an all-zero float32 state; a bfloat16 state is converted first.
  auto a = mx::random::normal({1, 5, 2}), b = mx::random::normal({1, 5, 2});
  auto aLog = mx::zeros({2}), dt = mx::zeros({2});
  auto none = gatedDeltaUpdate(in.q, in.k, in.v, a, b, aLog, dt, std::nullopt, std::nullopt, true);
  auto zero = gatedDeltaUpdate(in.q, in.k, in.v, a, b, aLog, dt, mx::zeros({1, 2, 8, 64}),
                               std::nullopt, true);
  // The two calls must agree exactly, since a missing state and explicit zeros are the same input.
  EXPECT_EQ(maxDiff(none.y, zero.y), 0.0f);
  auto bf = mx::astype(in.state, mx::bfloat16);
  auto fromBf = gatedDeltaUpdate(in.q, in.k, in.v, a, b, aLog, dt, bf, std::nullopt, false);
  // The bfloat16 copy has already lost bits of in.state. The comparison therefore widens that copy
  // back to float32; using in.state itself would show the rounding and not the conversion.
  auto fromF = gatedDeltaUpdate(in.q, in.k, in.v, a, b, aLog, dt, mx::astype(bf, mx::float32),
                                std::nullopt, false);
  EXPECT_EQ(fromBf.state.dtype(), mx::float32);
  EXPECT_EQ(maxDiff(fromBf.y, fromF.y), 0.0f);
}

TEST(GatedDelta, MaskedStepsReadOutZeroOnBothPaths) {
  auto in = randomInputs(2, 17, 2, 4, 32, 16);
  auto mask = mx::ones({2, 17}, mx::bool_);
  // Counting 0 to 33 over two rows of 17, the value 16 sits at row 0, step 16. Row 1 holds 17 to
  // 33, so it keeps all of its steps.
  mask =
      mx::where(mx::reshape(mx::arange(2 * 17), {2, 17}) == mx::array(16), mx::array(false), mask);
  auto kernel = gatedDeltaKernel(in.q, in.k, in.v, in.g, in.beta, in.state, mask);
  auto ops = gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state, mask);
  // Batch row 0's last step is masked: y there is 0 and the state is the one after step 15.
  auto prefix = [](const mx::array& a) {
    // Keeps batch row 0 and steps 0 to 15 of a four-axis array. g and beta have three axes and are
    // sliced by hand below.
    return mx::slice(a, {0, 0, 0, 0}, {1, 16, a.shape(2), a.shape(3)});
  };
  auto upTo15 = gatedDeltaOps(
      prefix(in.q), prefix(in.k), prefix(in.v), mx::slice(in.g, {0, 0, 0}, {1, 16, 4}),
      mx::slice(in.beta, {0, 0, 0}, {1, 16, 4}), mx::slice(in.state, {0, 0, 0, 0}, {1, 4, 16, 32}));
  for (const auto& out : {kernel, ops}) {
    auto last = mx::slice(out.y, {0, 16, 0, 0}, {1, 17, 4, 16});
    // Exactly zero, not merely small: a masked step's output is blanked and not computed.
    EXPECT_EQ(mx::max(mx::abs(last)).item<float>(), 0.0f);
    EXPECT_LT(maxDiff(mx::slice(out.state, {0, 0, 0, 0}, {1, 4, 16, 32}), upTo15.state), 1e-5);
  }
  // T = 17 on the array path runs chunks of 16 and 1 and agrees with the kernel.
  EXPECT_LT(maxDiff(kernel.y, ops.y), 1e-5);
  EXPECT_LT(maxDiff(kernel.state, ops.state), 1e-5);
  // Per-head and per-row masks of the array path.
  auto headMask = mx::broadcast_to(mx::expand_dims(mask, -1), {2, 17, 4});
  // The wider masks repeat the same values over heads, and then over value rows, so the output has
  // to stay the same.
  EXPECT_LT(maxDiff(gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state, headMask).y, ops.y),
            1e-6);
  auto rowMask = mx::broadcast_to(mx::expand_dims(headMask, -1), {2, 17, 4, 16});
  EXPECT_LT(maxDiff(gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state, rowMask).y, ops.y),
            1e-6);
}

TEST(GatedDelta, HalfPrecisionInputsKeepTheirDtype) {
  auto in = randomInputs(1, 6, 1, 2, 64, 8);
  for (auto dt : {mx::bfloat16, mx::float16}) {
    auto q = mx::astype(in.q, dt), k = mx::astype(in.k, dt), v = mx::astype(in.v, dt);
    // g, beta and the state stay float32; only q, k and v are narrowed.
    auto kernel = gatedDeltaKernel(q, k, v, in.g, in.beta, in.state);
    auto ops = gatedDeltaOps(q, k, v, in.g, in.beta, in.state);
    EXPECT_EQ(kernel.y.dtype(), dt);
    EXPECT_EQ(ops.y.dtype(), dt);
    EXPECT_EQ(kernel.state.dtype(), mx::float32);
    // The outputs are rounded to half precision and get a loose bound. The state is kept in
    // float32 on both paths, so the tight bound still holds for it.
    EXPECT_LT(maxDiff(kernel.y, ops.y), 2e-2);
    EXPECT_LT(maxDiff(kernel.state, ops.state), 1e-5);
  }
}

TEST(GatedDelta, PerKeyDecayOnTheArrayPath) {
  auto in = randomInputs(1, 3, 1, 1, 16, 4);
  // Repeats each head's gate over the 16 key columns. A gate per column with equal entries must
  // act like the single gate per head.
  auto perKey = mx::broadcast_to(mx::expand_dims(in.g, -1), {1, 3, 1, 16});
  auto a = gatedDeltaOps(in.q, in.k, in.v, perKey, in.beta, in.state);
  auto b = gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state);
  EXPECT_LT(maxDiff(a.y, b.y), 1e-6);
}

TEST(GatedDelta, GradientByRecomputation) {
  // One step from a zero state: y = (δ ⊗ k) q with δ = v β, so dΣy/dq = Σ_i δ_i k.
  auto in = randomInputs(1, 1, 1, 1, 8, 4);
  auto zero = mx::zeros({1, 1, 4, 8});
  // Only q is a variable here; the other inputs are captured as constants.
  auto f = [&](const std::vector<mx::array>& p) {
    return std::vector<mx::array>{mx::sum(gatedDeltaOps(p[0], in.k, in.v, in.g, in.beta, zero).y)};
  };
  // The output is a single sum, so a cotangent of 1 gives the plain gradient; the second half of
  // the pair holds the gradients.
  auto grad = mx::vjp(f, {in.q}, {mx::array(1.0f)}).second[0];
  // The gate has no part in the expected value, because it scales a state that is zero. Summing
  // over Dv first gives one number per head, which then multiplies k.
  auto delta = mx::multiply(mx::sum(in.v, -1), in.beta);  // [1, 1, 1]
  auto expected = mx::multiply(in.k, mx::expand_dims(delta, -1));
  EXPECT_LT(maxDiff(grad, expected), 1e-5);
}

TEST(GatedDeltaDeathTest, UnsupportedShapesStop) {
  auto in = randomInputs(1, 2, 1, 1, 8, 4);
  // One axis too many. The message shows the shape of a single step, so [1, 2, 1, 8, 1] is
  // reported without its time axis as [1, 1, 8, 1].
  auto g5 = mx::ones({1, 2, 1, 8, 1});
  EXPECT_DEATH(gatedDeltaOps(in.q, in.k, in.v, g5, in.beta, in.state).y.eval(),
               "Unsupported gating shape \\[1, 1, 8, 1\\]");
  auto m5 = mx::ones({1, 2, 1, 4, 1}, mx::bool_);
  EXPECT_DEATH(gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state, m5).y.eval(),
               "Unsupported mask shape \\[1, 1, 4, 1\\]");
}
