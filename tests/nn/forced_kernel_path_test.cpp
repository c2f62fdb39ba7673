// Whole ops through the functions the models call, with every kernel family forced onto each
// path this machine runs (the scalar loops included), against MLX's own op and against the
// path's loops called directly.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/nn/activation_kernel.h"
#include "runtime/nn/attention_kernel.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/kernel_table.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/rms_norm_kernel.h"
#include "runtime/nn/rope_kernel.h"
#include "tests/support/fresh_process.h"

namespace corlith {
namespace nn {
// Failures name the path.
void PrintTo(KernelPath path, std::ostream* os) { *os << kernelPathName(path); }
}  // namespace nn
}  // namespace corlith

namespace corlith::forced_kernel_path_test {

namespace {

namespace mx = mlx::core;
using nn::KernelPath;

// Each seed makes its own random key, so a tensor's values depend on its seed alone, not on how
// many draws came before. The result is lazy; tests evaluate it before they force a path.
mx::array normal(const mx::Shape& shape, int seed, float scale = 1.0f) {
  return mx::random::normal(shape, mx::float32, 0.0, 1.0, mx::random::key(seed)) * scale;
}

// Reading the item evaluates both arrays. The subtraction broadcasts, so this alone does not show
// that the shapes match.
float maxDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(a - b)).item<float>();
}

// The activation's a and b (y = x · sigmoid(a·x + b·x³)), formed as the kernel forms them.
std::pair<float, float> coefficientsOf(nn::SigmoidGate kind) {
  // tanh-GELU is 0.5·x·(1 + tanh(u)) = x·sigmoid(2u) with u = sqrt(2/π)·(x + 0.044715·x³). That
  // gives a ≈ 1.5958 and b ≈ 0.07135. Both are worked out in double and rounded to float once;
  // taking b from an already rounded a could change its last bit and break the exact comparison.
  if (kind == nn::SigmoidGate::geluTanh) {
    const double a = 2.0 * std::sqrt(2.0 / M_PI);
    return {static_cast<float>(a), static_cast<float>(a * 0.044715)};
  }
  // Without a cubic term b is zero: SiLU is x·sigmoid(x), and the fast GELU only steepens the
  // sigmoid to 1.702·x.
  return {kind == nn::SigmoidGate::silu ? 1.0f : 1.702f, 0.0f};
}

// MLX drops an array's primitive once it has been evaluated, so ask before anything reads the
// result; afterwards the name is empty and the comparison fails.
std::string primitiveName(const mx::array& y) {
  return y.has_primitive() ? y.primitive().name() : "";
}

// The values of an evaluated array in row-major order.
std::vector<float> valuesOf(const mx::array& a) {
  // A transposed or strided view does not lie in memory in row-major order, so walking its data
  // pointer needs the contiguous copy, and the pointer is valid only after the evaluation.
  auto c = mx::contiguous(a);
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

TEST(ForcedKernelPath, TheHookMovesEveryFamilyAndEndsWithItsScope) {
  const KernelPath best = nn::availableKernelPaths().back();
  const KernelPath before = nn::kernelPath();  // the best, or what CORLITH_KERNEL_PATH names
  for (KernelPath path : nn::availableKernelPaths()) {
    SCOPED_TRACE(nn::kernelPathName(path));
    {
      nn::ForcedKernelPath forced(path);
      EXPECT_EQ(nn::kernelPath(), path);
      EXPECT_EQ(nn::kernels().path, path);
      EXPECT_EQ(nn::configuredQuantizedKernelPath(), path);
      {
        // Scopes nest: the end of the inner one must bring back the outer scope's path, not the
        // process default.
        nn::ForcedKernelPath inner(KernelPath::scalar);
        EXPECT_EQ(nn::kernelPath(), KernelPath::scalar);
      }
      EXPECT_EQ(nn::kernelPath(), path);
    }
    // Compared with the path read at the start rather than the best one, since the two differ when
    // CORLITH_KERNEL_PATH names a slower path.
    EXPECT_EQ(nn::kernelPath(), before);
  }
  // A path this machine lacks gives its best, as CORLITH_KERNEL_PATH does.
  if (!nn::cpuFeatures().avx512) {
    nn::ForcedKernelPath forced(KernelPath::avx512);
    EXPECT_EQ(nn::kernelPath(), best);
    EXPECT_EQ(nn::kernelTable(KernelPath::avx512).path, best);
  }
}

// CORLITH_KERNEL_PATH is read once, in a process of its own: every family's loops and the
// quantized products' default follow it; a name this machine cannot run gives its best.
TEST(ForcedKernelPath, TheEnvironmentSettingChoosesThePathOnce) {
  const KernelPath best = nn::availableKernelPaths().back();
  struct Case {
    const char* setting;
    KernelPath expected;
  };
  const std::vector<Case> table = {
      {"scalar", KernelPath::scalar},
      {"avx2", nn::runnablePath(KernelPath::avx2)},
      {"avx512", nn::runnablePath(KernelPath::avx512)},
      {"fastest", best},
      {"", best},
  };
  for (const auto& c : table) {
    // Set before the process starts, so that the variable is in place when the path is first asked
    // for there.
    SCOPED_TRACE(std::string("CORLITH_KERNEL_PATH=") + c.setting);
    ::setenv("CORLITH_KERNEL_PATH", c.setting, 1);
    test_support::inFreshProcess([&c] {
      EXPECT_EQ(nn::kernelPath(), c.expected);
      EXPECT_EQ(nn::kernels().path, c.expected);
      EXPECT_EQ(nn::configuredQuantizedKernelPath(), c.expected);
      // A later change to the variable is not read again.
      ::setenv("CORLITH_KERNEL_PATH", "scalar", 1);
      EXPECT_EQ(nn::kernelPath(), c.expected);
    });
    ::unsetenv("CORLITH_KERNEL_PATH");
  }
}

TEST(ForcedKernelPath, AttentionOnEveryPathEqualsMlx) {
  struct Case {
    const char* name;
    // Queries are [B, Hq, L, D], keys and values [B, Hkv, K, D]. Hkv divides Hq, so heads share
    // keys and values: 8 over 2 makes groups of four, 6 over 3 groups of two.
    int B, Hq, Hkv, L, K, D;
    bool causal;
  };
  // Lengths off the vector widths, so each path's tail loops run too.
  const std::vector<Case> table = {
      {"decode, grouped heads", 1, 8, 2, 1, 77, 64, false},
      {"prefill, causal", 2, 4, 2, 19, 19, 32, true},
      {"chunk after a prefix, causal", 1, 6, 3, 5, 45, 40, true},
      {"long cache (key blocks)", 1, 4, 1, 1, 1300, 16, false},
  };
  int seed = 10;
  for (const auto& c : table) {
    auto q = normal({c.B, c.Hq, c.L, c.D}, seed++);
    auto k = normal({c.B, c.Hkv, c.K, c.D}, seed++);
    auto v = normal({c.B, c.Hkv, c.K, c.D}, seed++);
    // Evaluated ahead of the loop, so each path reads the same finished inputs and none of the
    // work of making them falls inside a forced scope.
    mx::eval(q, k, v);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    auto want = nn::attentionReference(q, k, v, scale, c.causal);
    mx::eval(want);
    // Two results that each lie within 1e-5 of MLX can be at most 2e-5 apart, which is where the
    // bound of the pairwise check below comes from.
    std::vector<mx::array> results;
    for (KernelPath path : nn::availableKernelPaths()) {
      SCOPED_TRACE(std::string(c.name) + ", " + nn::kernelPathName(path));
      nn::ForcedKernelPath forced(path);
      ASSERT_TRUE(nn::attentionKernelSupports(q, k, v, c.causal, std::nullopt, std::nullopt));
      auto got = nn::attentionKernel(q, k, v, scale, c.causal);
      // The result is lazy: evaluating it before the scope closes keeps the kernel's run under the
      // forced path.
      mx::eval(got);
      // Fatal, because arrays of different shapes could broadcast in the subtraction that follows
      // and hide the mismatch.
      ASSERT_EQ(got.shape(), want.shape());
      EXPECT_LE(maxDifference(got, want), 1e-5f);
      results.push_back(got);
    }
    // The paths agree with each other as closely as each agrees with MLX.
    for (std::size_t i = 1; i < results.size(); ++i)
      EXPECT_LE(maxDifference(results[i], results[0]), 2e-5f) << c.name;
  }
}

TEST(ForcedKernelPath, ActivationOnEveryPathIsThePathsLoopAndNearMlx) {
  struct Case {
    nn::SigmoidGate kind;
    bool gated;
    int rows, width;
  };
  // The widths are odd, so none is a multiple of a vector width: 1537 leaves one element over
  // after steps of 16, and 37 leaves five.
  const std::vector<Case> table = {
      {nn::SigmoidGate::silu, true, 3, 1537},
      {nn::SigmoidGate::silu, false, 1, 37},
      {nn::SigmoidGate::geluTanh, true, 5, 333},
      {nn::SigmoidGate::geluFast, false, 7, 129},
  };
  int seed = 40;
  for (const auto& c : table) {
    auto x = normal({c.rows, c.width}, seed++, 3.0f);
    std::optional<mx::array> up;
    if (c.gated) up = normal({c.rows, c.width}, seed++);
    mx::eval(x);
    if (up) mx::eval(*up);
    auto want = nn::sigmoidGateReference(c.kind, x, up);
    const std::vector<float> xs = valuesOf(x);
    const std::vector<float> us = up ? valuesOf(*up) : std::vector<float>{};
    for (KernelPath path : nn::availableKernelPaths()) {
      SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.width) + ", " +
                   nn::kernelPathName(path));
      nn::ForcedKernelPath forced(path);
      auto got = nn::sigmoidGate(c.kind, x, up);
      // The numeric checks would also pass for plain MLX ops; the primitive's name shows that the
      // kernel's node was built.
      EXPECT_EQ(primitiveName(got), "ActivationKernel");
      // Within the bound the kernel tests hold the composition to.
      auto scale = up ? mx::abs(x) * mx::abs(*up) : mx::abs(x);
      // Each element has its own allowance, and the largest excess over it must not be positive.
      // The second term matters where the sigmoid nearly vanishes: for ungated SiLU at x = -10 the
      // result is about -4.5e-4, so the relative part allows only 9e-10, while 1.2e-7·|x| allows
      // 1.2e-6.
      auto excess = mx::abs(got - want) - (2e-6f * mx::abs(want) + 1.2e-7f * scale);
      EXPECT_LE(mx::max(excess).item<float>(), 0.0f);
      // Element by element the forced path's own loop, to the bit.
      const auto coefficients = coefficientsOf(c.kind);
      std::vector<float> direct(xs.size());
      // The loop gets all rows as one run, 3 × 1537 = 4611 elements for the first case. Equality
      // with the op therefore also requires that a value does not depend on whether it falls in a
      // vector step or in the tail.
      nn::kernelTable(path).sigmoidGate(xs.data(), c.gated ? us.data() : nullptr, direct.data(),
                                        static_cast<std::int64_t>(xs.size()), coefficients.first,
                                        coefficients.second);
      EXPECT_EQ(valuesOf(got), direct);
    }
  }
}

TEST(ForcedKernelPath, RmsNormOnEveryPathIsThePathsLoopsAndNearMlx) {
  struct Case {
    mx::Shape shape;
    bool weight;
  };
  const std::vector<Case> table = {
      {{1, 1, 576}, true},
      {{2, 37, 64}, true},
      {{3, 5, 4, 33}, false},
      {{1, 9, 1099}, true},
  };
  int seed = 60;
  const float eps = 1e-5f;
  for (const auto& c : table) {
    auto x = normal(c.shape, seed++, 3.0f);
    std::optional<mx::array> w;
    // One weight per element of the last axis, shared by all rows.
    if (c.weight) w = normal({c.shape.back()}, seed++);
    mx::eval(x);
    if (w) mx::eval(*w);
    auto want = nn::rmsNormReference(x, w, eps);
    const std::vector<float> xs = valuesOf(x);
    const std::vector<float> ws = w ? valuesOf(*w) : std::vector<float>{};
    const int width = c.shape.back();
    for (KernelPath path : nn::availableKernelPaths()) {
      SCOPED_TRACE(std::to_string(width) + " wide, " + nn::kernelPathName(path));
      nn::ForcedKernelPath forced(path);
      auto got = nn::rmsNorm(x, w, eps);
      EXPECT_EQ(primitiveName(got), "RMSNormKernel");
      // The divisor makes the bound absolute near zero and relative for large values: 1e-5 where
      // the reference is 0, 1e-4 where it is 9.
      EXPECT_LE(mx::max(mx::abs(got - want) / (1.0f + mx::abs(want))).item<float>(), 1e-5f);
      const nn::KernelTable& loops = nn::kernelTable(path);
      std::vector<float> direct(xs.size());
      // All leading axes flatten into rows: {3, 5, 4, 33} gives 60 rows of 33, each normalized on
      // its own.
      for (std::size_t r = 0; r < xs.size() / width; ++r) {
        const float* row = xs.data() + r * width;
        // The order of operations, mean first and then eps inside the root, has to match the op's
        // to give equal bits. Eps also keeps a row of zeros finite: its factor is 1/sqrt(1e-5),
        // about 316.
        const float inv =
            1.0f / std::sqrt(loops.sumSquares(row, width) / static_cast<float>(width) + eps);
        loops.scaleRow(row, w ? ws.data() : nullptr, inv, width, direct.data() + r * width);
      }
      EXPECT_EQ(valuesOf(got), direct);
    }
  }
}

TEST(ForcedKernelPath, RopeOnEveryPathIsMlxToTheBit) {
  struct Case {
    mx::Shape shape;  // [B, L, H, D], read as heads [B, H, L, D]
    int dims;
    bool traditional;
    int offset;
  };
  const std::vector<Case> table = {
      {{1, 1, 9, 64}, 64, false, 37},
      {{2, 33, 3, 64}, 64, true, 0},
      {{1, 17, 2, 128}, 96, false, 4000},
      {{1, 5, 2, 36}, 36, true, 2},
  };
  int seed = 80;
  for (const auto& c : table) {
    // Swapping axes 1 and 2 turns {2, 33, 3, 64} into {2, 3, 33, 64} without moving data, so the
    // kernel is given a strided view rather than dense rows.
    auto x = mx::transpose(normal(c.shape, seed++), {0, 2, 1, 3});
    mx::eval(x);
    // Positions start at the offset: length 5 with offset 2 rotates by positions 2 to 6. Where
    // dims is below the width, as with 96 of 128, the remaining 32 features pass through
    // unrotated.
    auto want = nn::ropeReference(x, c.dims, c.traditional, 10000.0f, 1.0f, c.offset);
    for (KernelPath path : nn::availableKernelPaths()) {
      SCOPED_TRACE("dims " + std::to_string(c.dims) + (c.traditional ? " traditional, " : ", ") +
                   nn::kernelPathName(path));
      nn::ForcedKernelPath forced(path);
      auto got = nn::rope(x, c.dims, c.traditional, 10000.0f, 1.0f, c.offset);
      EXPECT_EQ(primitiveName(got), "RoPEKernel");
      // No tolerance here, unlike attention. The difference is computed only for the message of a
      // failed check.
      EXPECT_TRUE(mx::array_equal(got, want).item<bool>()) << maxDifference(got, want);
    }
  }
}

// The quantized products take the forced path as they take one named in their options.
TEST(ForcedKernelPath, QuantizedProductsFollowTheForcedPath) {
  auto w = normal({96, 256}, 90);
  // Returns packed weights, scales and biases in that order. With groups of 64, each row of 256
  // has four scales and four biases, and its 4-bit codes fill 32 words of 32 bits.
  auto parts = mx::quantize(w, 64, 4);
  auto x = normal({3, 256}, 91);
  mx::eval(parts);
  mx::eval(x);
  for (KernelPath path : nn::availableKernelPaths()) {
    SCOPED_TRACE(nn::kernelPathName(path));
    nn::QuantizedProductOptions named;
    named.path = path;
    // This product is told its path through the options; the one below passes none and must pick
    // up the same path from the forced scope.
    auto want = nn::quantizedMatmul(x, parts[0], parts[1], parts[2], true, 64, 4, "affine", named);
    nn::ForcedKernelPath forced(path);
    auto got = nn::quantizedMatmul(x, parts[0], parts[1], parts[2], true, 64, 4, "affine");
    EXPECT_TRUE(mx::array_equal(got, want).item<bool>()) << maxDifference(got, want);
  }
}

}  // namespace
}  // namespace corlith::forced_kernel_path_test
