/*
 * Compares the fused activation kernel with the same function composed of MLX operations and with
 * a reference in double precision. Both forms compute x / (1 + exp(-z)), optionally times a second
 * input, where z depends on the kind of gate. The tests go through memory layouts, vector lengths,
 * extreme values, other dtypes, reused buffers, gradients and shapeless compilation. Inputs come
 * from fixed random keys, so a failure can be repeated.
 */
#include "runtime/nn/activation_kernel.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/activation_kernel_isa.h"
#include "runtime/nn/activations.h"
#include "runtime/nn/cpu_features.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using nn::SigmoidGate;

mx::array scaledNormal(const mx::Shape& shape, int seed, float scale = 3.0f) {
  return mx::random::normal(shape, mx::float32, 0.0, 1.0, mx::random::key(seed)) * scale;
}

const char* kindName(SigmoidGate kind) {
  switch (kind) {
    case SigmoidGate::silu:
      return "silu";
    case SigmoidGate::geluTanh:
      return "geluTanh";
    case SigmoidGate::geluFast:
      return "geluFast";
  }
  return "?";
}

// The argument of the sigmoid is z = x * (a + b * x * x); b is 0 for the kinds that are linear in
// x.
struct Coefficients {
  float a, b;
};

// The tanh form fits because (1 + tanh(u)) / 2 equals sigmoid(2u). That doubles the factor sqrt(2
// / pi), so a is about 1.596 and b about 0.0714. The constants are formed in double and rounded
// once.
Coefficients coefficientsOf(SigmoidGate kind) {
  if (kind == SigmoidGate::geluTanh) {
    const double a = 2.0 * std::sqrt(2.0 / M_PI);
    return {static_cast<float>(a), static_cast<float>(a * 0.044715)};
  }
  return {kind == SigmoidGate::silu ? 1.0f : 1.702f, 0.0f};
}

// The exact value for the float argument the kernel forms, in double.
double exactGate(float x, float up, bool gated, Coefficients c) {
  // The argument stays in float, with a fused multiply-add that rounds once, so its rounding is
  // not counted as an error of the kernel. Only the steps after it are done in double.
  const float z = c.b != 0.0f ? x * std::fma(c.b, x * x, c.a) : x * c.a;
  const double y = static_cast<double>(x) / (1.0 + std::exp(-static_cast<double>(z)));
  return gated ? y * static_cast<double>(up) : y;
}

// |got - want| in units of the last place of want (float32).
double ulpsFrom(float got, double want) {
  // For a want of 1 the unit is 2^-23. The floor at -126 gives the subnormal spacing 2^-149 for
  // tiny values, and also keeps the divisor above zero when want is 0.
  const double ulp = std::ldexp(1.0, std::max(std::ilogb(static_cast<float>(want)), -126) - 23);
  return std::abs(static_cast<double>(got) - want) / ulp;
}

// Differences to MLX's composition. MLX's exp is off by up to a few ulps times the size of the
// argument, and 1 + tanh(u) cancels for negative u, so its error grows to about an ulp of |x|.
void expectNearComposition(const mx::array& got, const mx::array& want, const mx::array& x,
                           const std::optional<mx::array>& up) {
  // The allowance has a part relative to the result and a part relative to the inputs. For silu at
  // x = -4 the result is about -0.072, which allows 1.4e-7 + 4.8e-7 = 6.2e-7. The excess is
  // positive only where an element goes beyond that.
  auto scale = mx::abs(x);
  if (up) scale = scale * mx::abs(*up);
  auto excess = mx::abs(got - want) - (2e-6f * mx::abs(want) + 1.2e-7f * scale);
  EXPECT_LE(mx::max(excess).item<float>(), 0.0f);
}

// An array drops its primitive once it has been evaluated, so this has to be asked before anything
// reads the values.
bool usesKernel(const mx::array& y) {
  return y.has_primitive() && std::string(y.primitive().name()) == "ActivationKernel";
}

TEST(ActivationKernel, EqualsTheCompositionForEveryLayout) {
  enum class Layout { contiguous, halves, transposed, broadcastUp };
  struct Case {
    Layout layout;
    int rows, width;
  };
  // The widths are mostly not multiples of 8 or 16, so rows end in a partial vector, and the sizes
  // run from a single short row to about 98000 elements.
  const std::vector<Case> layouts = {
      {Layout::contiguous, 1, 37},    {Layout::contiguous, 64, 1537}, {Layout::halves, 1, 1536},
      {Layout::halves, 37, 333},      {Layout::transposed, 5, 19},    {Layout::transposed, 300, 70},
      {Layout::broadcastUp, 41, 129},
  };
  int seed = 1;
  for (auto kind : {SigmoidGate::silu, SigmoidGate::geluTanh, SigmoidGate::geluFast}) {
    for (bool gated : {false, true}) {
      for (const auto& c : layouts) {
        // A broadcast second input needs a second input.
        if (c.layout == Layout::broadcastUp && !gated) continue;
        SCOPED_TRACE(std::string(kindName(kind)) + (gated ? " gated, " : ", ") +
                     std::to_string(c.rows) + "x" + std::to_string(c.width) + " layout " +
                     std::to_string(static_cast<int>(c.layout)));
        mx::array x = scaledNormal({c.rows, c.width}, seed++);
        std::optional<mx::array> up;
        if (gated) up = scaledNormal({c.rows, c.width}, seed++, 1.0f);
        if (c.layout == Layout::halves) {
          // Both halves are views into one wider buffer, so the step from row to row is 2 * width
          // and not width.
          auto parts = mx::split(scaledNormal({c.rows, 2 * c.width}, seed++), 2, -1);
          x = parts[0];
          if (gated) up = parts[1];
        } else if (c.layout == Layout::transposed) {
          // Drawn with the axes swapped, so the transposed view has the wanted shape while
          // neighbours in a row lie apart in memory.
          x = mx::transpose(scaledNormal({c.width, c.rows}, seed++));
          if (gated) up = mx::transpose(scaledNormal({c.width, c.rows}, seed++, 1.0f));
        } else if (c.layout == Layout::broadcastUp) {
          // One row serves all rows of x.
          up = scaledNormal({c.width}, seed++, 1.0f);
        }
        mx::eval(x);
        if (up) mx::eval(*up);
        auto got = nn::sigmoidGate(kind, x, up);
        auto want = nn::sigmoidGateReference(kind, x, up);
        // Asked before the comparison below, which evaluates the result.
        EXPECT_TRUE(usesKernel(got));
        ASSERT_EQ(got.shape(), want.shape());
        EXPECT_EQ(got.dtype(), mx::float32);
        expectNearComposition(got, want, x, up);

        // And within a few ulps of the exact value, element by element, except where the
        // result is below 1e-30 (the kernel, like the composition, gives 0 once exp overflows).
        auto gc = mx::contiguous(got);
        // Row-ordered copies make index i mean the same element in all arrays, whatever the layout
        // was.
        auto xs = mx::contiguous(x);
        // Without a second input this repeats xs only so that the loop has something to read;
        // exactGate ignores the value then.
        auto us = up ? mx::contiguous(mx::broadcast_to(*up, x.shape())) : xs;
        mx::eval(gc, xs, us);
        const float* xp = xs.data<float>();
        const float* up_ = us.data<float>();
        const float* gp = gc.data<float>();
        double worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
          const double want = exactGate(xp[i], up_[i], gated, coefficientsOf(kind));
          if (std::abs(want) >= 1e-30)
            worst = std::max(worst, ulpsFrom(gp[i], want));
          else
            EXPECT_LE(std::abs(gp[i]), 1e-30f);
        }
        EXPECT_LE(worst, 4.0);
      }
    }
  }
}

// Each vector path of this machine, over lengths around the vector widths, written in place.
TEST(ActivationKernel, VectorPathsAreAccurateAtEveryLength) {
  using Gate = void (*)(const float*, const float*, float*, std::int64_t, float, float);
  std::vector<std::pair<const char*, Gate>> paths;
  // The functions are called directly, so a machine with both instruction sets tests both.
  if (nn::cpuFeatures().avx2) paths.push_back({"avx2", nn::detail::sigmoidGateAvx2});
  if (nn::cpuFeatures().avx512) paths.push_back({"avx512", nn::detail::sigmoidGateAvx512});
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  std::vector<float> xs, ups;
  // Moderate values, then the ends of exp's range.
  for (int i = 0; i < 97; ++i) {
    // Every fifth value reaches up to 40 in size, the others up to 6, with both signs.
    xs.push_back(std::sin(0.7f * i) * (i % 5 == 0 ? 40.0f : 6.0f));
    ups.push_back(std::cos(0.3f * i));
  }
  // These 9 values follow the 97 above, so only the length 106 reaches them.
  for (float v : {-87.0f, -80.0f, -30.0f, 30.0f, 80.0f, 88.5f, 0.0f, -0.0f, 1e-30f}) {
    xs.push_back(v);
    ups.push_back(0.5f);
  }
  for (const auto& [name, gate] : paths) {
    for (auto kind : {SigmoidGate::silu, SigmoidGate::geluTanh, SigmoidGate::geluFast}) {
      const auto c = coefficientsOf(kind);
      for (bool gated : {false, true}) {
        // Lengths just below, at and above 8 and 16 floats, the widths of the two vector paths, so
        // that full blocks and leftovers both occur.
        for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 106u}) {
          SCOPED_TRACE(std::string(name) + " " + kindName(kind) + " n " + std::to_string(n) +
                       (gated ? " gated" : ""));
          std::vector<float> out(xs.begin(), xs.begin() + n);  // in place over x
          gate(out.data(), gated ? ups.data() : nullptr, out.data(), static_cast<std::int64_t>(n),
               c.a, c.b);
          for (std::size_t i = 0; i < n; ++i) {
            // The reference reads xs, because out no longer holds the inputs.
            const double want = exactGate(xs[i], ups[i], gated, c);
            // Near the end of the float range units in the last place say little, so a tiny result
            // only has to stay tiny. silu at -87 is about -1.4e-36 and is still held to 4 units.
            if (std::abs(want) < 1e-37) {
              EXPECT_LE(std::abs(out[i]), 1e-37f) << "x " << xs[i];
            } else {
              EXPECT_LE(ulpsFrom(out[i], want), 4.0) << "x " << xs[i];
            }
          }
        }
      }
    }
  }
}

TEST(ActivationKernel, ExtremeValuesMatchTheComposition) {
  const float inf = std::numeric_limits<float>::infinity();
  // Minus infinity times a gate of 0 is NaN, which is why NaN counts as equal below. The absolute
  // tolerance is 0, so where the composition gives exactly 0 the kernel must do so too.
  auto x = mx::array({-inf, inf, -1e20f, 1e20f, -200.0f, 200.0f, 0.0f, 88.0f, -88.0f});
  for (auto kind : {SigmoidGate::silu, SigmoidGate::geluTanh, SigmoidGate::geluFast}) {
    SCOPED_TRACE(kindName(kind));
    auto got = nn::sigmoidGate(kind, x);
    auto want = nn::sigmoidGateReference(kind, x);
    // MLX's exp is off by about |x| · 2^-24 of itself at the ends of its range.
    EXPECT_TRUE(mx::allclose(got, want, 1e-5, 0.0, /*equal_nan=*/true).item<bool>()) << got << "\n"
                                                                                     << want;
  }
  // A NaN input must come out as NaN and not be lost in a clamp or comparison.
  auto nan = nn::sigmoidGate(SigmoidGate::silu, mx::array({std::nanf("")}));
  EXPECT_TRUE(std::isnan(nan.item<float>()));
}

TEST(ActivationKernel, HalfPrecisionAndMixedInputsUseTheComposition) {
  auto x = scaledNormal({3, 45}, 70);
  auto up = scaledNormal({3, 45}, 71);
  for (auto dtype : {mx::float16, mx::bfloat16}) {
    auto xh = mx::astype(x, dtype);
    for (auto kind : {SigmoidGate::silu, SigmoidGate::geluTanh, SigmoidGate::geluFast}) {
      auto got = nn::sigmoidGate(kind, xh);
      EXPECT_FALSE(usesKernel(got));
      EXPECT_EQ(got.dtype(), dtype);
      // Equality is exact here, because both sides run the same operations.
      EXPECT_TRUE(mx::array_equal(got, nn::sigmoidGateReference(kind, xh)).item<bool>());
    }
    auto gated = nn::swiglu(xh, mx::astype(up, dtype));
    EXPECT_FALSE(usesKernel(gated));
    EXPECT_EQ(gated.dtype(), dtype);
  }
  // float32 times float16 promotes as MLX's product does.
  auto mixed = nn::swiglu(x, mx::astype(up, mx::float16));
  EXPECT_FALSE(usesKernel(mixed));
  EXPECT_EQ(mixed.dtype(), mx::float32);
}

// Inputs nobody else holds are overwritten by the result; the values must not change.
TEST(ActivationKernel, DonatedInputsGiveTheSameResult) {
  auto x = scaledNormal({16, 2000}, 80);
  auto up = scaledNormal({16, 2000}, 81);
  mx::eval(x, up);
  auto want = nn::sigmoidGateReference(SigmoidGate::silu, x, up);
  // Multiplying by 1 makes a temporary with the same values that only the graph holds, so its
  // buffer may be reused for the output. The variants offer the first input, the second and both.
  auto donatedGate = nn::swiglu(x * 1.0f, up);
  auto donatedUp = nn::swiglu(x, up * 1.0f);
  auto donatedBoth = nn::swiglu(x * 1.0f, up * 1.0f);
  auto alone = nn::silu(x + 0.0f);
  for (const auto* y : {&donatedGate, &donatedUp, &donatedBoth})
    expectNearComposition(*y, want, x, up);
  expectNearComposition(alone, nn::sigmoidGateReference(SigmoidGate::silu, x), x, std::nullopt);
  // The held inputs are unchanged.
  EXPECT_TRUE(mx::array_equal(x, scaledNormal({16, 2000}, 80)).item<bool>());
  // Drawing again with the same key gives the original values, so a write into a held buffer would
  // show.
  EXPECT_TRUE(mx::array_equal(up, scaledNormal({16, 2000}, 81)).item<bool>());
}

TEST(ActivationKernel, GradientsMatchTheComposition) {
  auto x = scaledNormal({3, 5, 33}, 90);
  auto up = scaledNormal({3, 5, 33}, 91);
  auto ct = scaledNormal({3, 5, 33}, 92, 1.0f);
  for (auto kind : {SigmoidGate::silu, SigmoidGate::geluTanh, SigmoidGate::geluFast}) {
    for (bool gated : {false, true}) {
      SCOPED_TRACE(std::string(kindName(kind)) + (gated ? " gated" : ""));
      // Returns the kernel or the composition as a function of the input list, so both go through
      // the same differentiation and differ only in the gate.
      auto fn = [kind, gated](bool ours) {
        return [=](const std::vector<mx::array>& in) {
          std::optional<mx::array> u;
          if (gated) u = in[1];
          return std::vector<mx::array>{ours ? nn::sigmoidGate(kind, in[0], u)
                                             : nn::sigmoidGateReference(kind, in[0], u)};
        };
      };
      std::vector<mx::array> primals{x};
      if (gated) primals.push_back(up);
      // The second member of the pair holds the gradients, one for each primal.
      auto a = mx::vjp(fn(true), primals, {ct}).second;
      auto b = mx::vjp(fn(false), primals, {ct}).second;
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_LE(mx::max(mx::abs(a[i] - b[i])).item<float>(), 1e-5f) << "input " << i;
    }
  }
  // A gradient through a broadcast second input sums over the broadcast rows.
  auto row = scaledNormal({33}, 93);
  auto loss = [](const std::vector<mx::array>& in) {
    // Gradients need a scalar, hence the sum. Each element of the row meets 3 * 5 = 15 elements of
    // x, so its gradient adds up 15 terms and gets a wider tolerance than that of x.
    return std::vector<mx::array>{mx::sum(nn::swiglu(in[0], in[1]))};
  };
  auto lossReference = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{
        mx::sum(nn::sigmoidGateReference(SigmoidGate::silu, in[0], in[1]))};
  };
  auto g = mx::value_and_grad(loss, std::vector<int>{0, 1})({x, row}).second;
  auto h = mx::value_and_grad(lossReference, std::vector<int>{0, 1})({x, row}).second;
  // The shape is checked by itself, because a gradient left unsummed would still broadcast in the
  // subtraction.
  EXPECT_EQ(g[1].shape(), row.shape());
  EXPECT_LE(mx::max(mx::abs(g[1] - h[1])).item<float>(), 1e-4f);
  EXPECT_LE(mx::max(mx::abs(g[0] - h[0])).item<float>(), 1e-5f);
}

TEST(ActivationKernel, ShapelessCompiledFunctionsFollowTheShapes) {
  auto fn = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{nn::geluApproximate(in[0]) * in[1]};
  };
  // The function is traced at width 7 and the trace is used again at width 300, so the kernel has
  // to take its output shape from the inputs it gets and not from the trace.
  auto compiled = mx::compile(fn, /*shapeless=*/true);
  for (int width : {7, 300}) {
    std::vector<mx::array> in{scaledNormal({2, width}, width), scaledNormal({2, width}, width + 1)};
    EXPECT_LE(mx::max(mx::abs(compiled(in)[0] - fn(in)[0])).item<float>(), 1e-6f) << width;
  }
}

}  // namespace
}  // namespace corlith
