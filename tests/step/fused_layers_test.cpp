/*
 * Holds the RMS norm and rotary kernels to reference results over shapes, number types, memory
 * layouts and vector widths. Most tests build seeded arrays, pass them with the same arguments to
 * a kernel and its reference, and bound the largest difference or demand equal bits. Two tests
 * instead call the AVX2 and AVX-512 row functions directly through tables of function pointers,
 * filled only with what the CPU reports, and skip when there are none. Where a primitive's name is
 * checked, it is read before the result is evaluated, as evaluation detaches the array from its
 * graph. The last tests cover gradients and a shapeless compiled chain that ends in the attention
 * kernel.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/attention_kernel.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/rms_norm_kernel.h"
#include "runtime/nn/rms_norm_kernel_isa.h"
#include "runtime/nn/rope_kernel.h"
#include "runtime/nn/rope_kernel_isa.h"
#include "step_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using step_test::maxDifference;
using step_test::normal;

// Differences relative to the size of the expected values (half-precision rounding).
float maxRelativeDifference(const mx::array& a, const mx::array& b) {
  // Both sides are widened first, so the subtraction itself is not rounded to a half type. The 1
  // in the divisor makes the bound absolute near zero and relative for large values: 0.001 against
  // 0 counts as 0.001, and 100 against 99 as 1/100.
  auto want = mx::astype(b, mx::float32);
  return mx::max(mx::abs(mx::astype(a, mx::float32) - want) / (1.0f + mx::abs(want))).item<float>();
}

TEST(RMSNormKernel, EqualsMLX) {
  // weightDtype is read only when weight is true; tolerance applies to maxRelativeDifference, not
  // to the plain difference.
  struct Case {
    mx::Shape shape;
    bool weight;
    mx::Dtype dtype, weightDtype;
    float tolerance;
  };
  // The tolerances 1/128 and 1/1024 are the spacing of bfloat16 and float16 values just above 1.
  const std::vector<Case> table = {
      {{1, 1, 576}, true, mx::float32, mx::float32, 1e-5f},
      {{2, 37, 64}, true, mx::float32, mx::float32, 1e-5f},
      {{3, 5, 4, 32}, false, mx::float32, mx::float32, 1e-5f},
      {{1, 300, 96}, true, mx::bfloat16, mx::bfloat16, 1.0f / 128},
      {{4, 48}, true, mx::float16, mx::float32, 1.0f / 1024},
      // Half rows or a half weight into float32 rows (a half embedding table's output), and
      // half rows without a weight (half rows out).
      {{1, 130, 640}, true, mx::float16, mx::float32, 1e-5f},
      {{2, 33, 72}, true, mx::bfloat16, mx::float32, 1e-5f},
      {{3, 200}, true, mx::float32, mx::bfloat16, 1e-5f},
      {{5, 64}, false, mx::float16, mx::float32, 1e-5f},
  };
  int seed = 1;
  for (const auto& c : table) {
    SCOPED_TRACE(c.shape.size());
    // The input is rounded to its type here, before either side sees it, so that rounding is not
    // part of the measured difference.
    auto x = mx::astype(normal(c.shape, seed++) * 3.0f, c.dtype);
    std::optional<mx::array> w;
    if (c.weight) w = mx::astype(normal({c.shape.back()}, seed++), c.weightDtype);
    auto got = nn::rmsNorm(x, w, 1e-5f);
    auto want = nn::rmsNormReference(x, w, 1e-5f);
    // The type needs its own check because maxRelativeDifference casts both sides to float32 and
    // would hide a mismatch.
    EXPECT_EQ(got.dtype(), want.dtype());
    EXPECT_LE(maxRelativeDifference(got, want), c.tolerance);
  }
  // A transposed view is read in its logical order.
  auto x = mx::transpose(normal({8, 3, 64}, 40), {1, 0, 2});
  // The view has shape {3, 8, 64}: each row of 64 stays contiguous, but consecutive rows along the
  // middle axis lie three rows apart in memory.
  auto w = normal({64}, 41);
  EXPECT_LE(maxDifference(nn::rmsNorm(x, w, 1e-6f), nn::rmsNormReference(x, w, 1e-6f)), 1e-5f);
}

// Each vector path of this machine over widths around the vector lengths, against the row
// normalized in double precision.
TEST(RMSNormKernel, VectorPathsMatchADoubleReference) {
  // sumSquares takes a row and its width. scaleRow takes the row, an optional weight (null for
  // none), the factor, the width and the output.
  struct Path {
    const char* name;
    float (*sumSquares)(const float*, int);
    void (*scaleRow)(const float*, const float*, float, int, float*);
  };
  std::vector<Path> paths;
  // A path is listed only if the CPU has its instructions, since calling it elsewhere would be an
  // illegal instruction.
  if (nn::cpuFeatures().avx2)
    paths.push_back({"avx2", nn::detail::sumSquaresAvx2, nn::detail::scaleRowAvx2});
  if (nn::cpuFeatures().avx512)
    paths.push_back({"avx512", nn::detail::sumSquaresAvx512, nn::detail::scaleRowAvx512});
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  std::vector<float> x(1100), w(1100);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The values have both signs and amplitudes from 1 to 7, and x[0] is exactly 0, which the
    // tolerances below must allow for.
    x[i] = std::sin(0.9f * i) * (1.0f + (i % 7));
    w[i] = 0.5f + std::cos(0.2f * i);
  }
  for (const auto& p : paths) {
    // AVX2 holds 8 floats and AVX-512 holds 16, so these widths fall below, on and just past whole
    // vectors. 1099 leaves 3 floats over after 137 AVX2 vectors and 11 after 68 AVX-512 vectors.
    for (int width : {1, 5, 8, 15, 16, 17, 31, 33, 64, 576, 1099}) {
      SCOPED_TRACE(std::string(p.name) + " width " + std::to_string(width));
      double exact = 0.0;
      for (int d = 0; d < width; ++d) exact += static_cast<double>(x[d]) * x[d];
      // The bound scales with the sum, whose terms cannot cancel. At width 1 the sum is 0 and so
      // is the tolerance, so the result must be exactly 0.
      EXPECT_NEAR(p.sumSquares(x.data(), width), exact, 2e-6 * exact);
      // The 1e-5 keeps the factor finite for a zero row: at width 1 it is 1 / sqrt(1e-5), about
      // 316.
      const double inv = 1.0 / std::sqrt(exact / width + 1e-5);
      for (bool weighted : {false, true}) {
        // One slot more than the row needs, filled with a marker value that a write past the end
        // would change.
        std::vector<float> out(width + 1, -7.0f);
        p.scaleRow(x.data(), weighted ? w.data() : nullptr, static_cast<float>(inv), width,
                   out.data());
        for (int d = 0; d < width; ++d) {
          // The expected value uses the factor in double, while scaleRow gets it rounded to float.
          // The 3e-7 covers that rounding and up to two float products, and the 1e-30 keeps a
          // usable bound where the value is 0.
          const double want = x[d] * inv * (weighted ? w[d] : 1.0);
          EXPECT_NEAR(out[d], want, 3e-7 * std::abs(want) + 1e-30) << d;
        }
        EXPECT_EQ(out[width], -7.0f);  // nothing written past the row
      }
    }
  }
  // The op on many rows of float32, with and without a weight.
  auto rows = normal({67, 577}, 50) * 2.0f;
  // 577 is one more than a multiple of 16, so each row ends in a single value after the whole
  // vectors.
  auto weight = normal({577}, 51);
  for (bool weighted : {false, true}) {
    std::optional<mx::array> wt;
    if (weighted) wt = weight;
    auto got = nn::rmsNorm(rows, wt, 1e-6f);
    EXPECT_EQ(std::string(got.primitive().name()), "RMSNormKernel");
    // MLX ops in float32 as the reference of the whole op.
    auto xf = rows;
    // The mean keeps its last axis, giving {67, 1}, so each row is scaled by its own factor.
    auto want = xf * mx::rsqrt(mx::mean(mx::square(xf), -1, true) + 1e-6f);
    if (wt) want = want * *wt;
    EXPECT_LE(maxRelativeDifference(got, want), 1e-6f);
  }
}

TEST(RoPEKernel, EqualsMLX) {
  // A case gives either base or freqs, never both. dims may be smaller than the last axis, as with
  // 48 of 80, where the remaining 32 values are not rotated.
  struct Case {
    mx::Shape shape;
    int dims;
    bool traditional;
    std::optional<float> base;
    float scale;
    int offset;
    bool freqs;
  };
  const std::vector<Case> table = {
      {{1, 9, 1, 64}, 64, false, 10000.0f, 1.0f, 37, false},
      {{2, 4, 17, 64}, 64, false, 100000.0f, 1.0f, 0, false},
      {{1, 3, 5, 32}, 32, true, 10000.0f, 0.5f, 12, false},
      {{1, 2, 6, 80}, 48, false, 10000.0f, 1.0f, 200, false},
      {{1, 4, 3, 64}, 64, false, std::nullopt, 1.0f, 9, true},
      {{2, 7, 48}, 48, true, 500000.0f, 1.0f, 3, false},
  };
  int seed = 100;
  for (const auto& c : table) {
    SCOPED_TRACE("dims " + std::to_string(c.dims) + ", offset " + std::to_string(c.offset));
    auto x = normal(c.shape, seed++);
    std::optional<mx::array> freqs;
    // One entry per rotated pair, 10000^(2i / dims): for dims 64 that is 32 entries, from 1 up to
    // about 7499.
    if (c.freqs)
      freqs = mx::power(mx::array(10000.0f), mx::arange(0, c.dims, 2, mx::float32) / c.dims);
    auto got = nn::rope(x, c.dims, c.traditional, c.base, c.scale, c.offset, freqs);
    auto want = nn::ropeReference(x, c.dims, c.traditional, c.base, c.scale, c.offset, freqs);
    // A bound for angles that differ by ~1e-7 of themselves (it grows with the last position
    // and the size of the values); BitwiseMLXOnStridedRows holds float32 to equality.
    float lastPosition = static_cast<float>(c.offset + c.shape[c.shape.size() - 2]) * c.scale;
    // With offset 200, 6 positions, scale 1 and a largest value of 4, the bound is 1e-5 + 2.4e-7 *
    // 206 * 4, about 2.1e-4.
    float largest = mx::max(mx::abs(x)).item<float>();
    EXPECT_LE(maxDifference(got, want), 1e-5f + 2.4e-7f * lastPosition * largest);
  }
  // The rows of a transposed projection, as attention layers pass them.
  auto projected = mx::transpose(normal({1, 6, 4, 64}, 7), {0, 2, 1, 3});
  EXPECT_LE(maxDifference(nn::rope(projected, 64, false, 10000.0f, 1.0f, 5),
                          nn::ropeReference(projected, 64, false, 10000.0f, 1.0f, 5)),
            1e-5f);
}

// With MLX's own exp, cos and sin for the angles and every product rounded on its own, the
// rotation is MLX's to the bit, for rows read through any strides.
TEST(RoPEKernel, BitwiseMLXOnStridedRows) {
  // Every layout ends in the same logical shape [B, H, L, D]; only the strides under it differ.
  enum class Layout { contiguous, transposed, sliced, everyOther };
  struct Case {
    Layout layout;
    mx::Shape shape;  // [B, L, H, D] before the layout's view
    int dims;
    bool traditional;
    std::optional<float> base;
    float scale;
    int offset;
    bool freqs;
  };
  const std::vector<Case> table = {
      {Layout::contiguous, {1, 1, 9, 64}, 64, false, 10000.0f, 1.0f, 37, false},
      {Layout::transposed, {1, 6, 4, 64}, 64, false, 10000.0f, 1.0f, 5, false},
      {Layout::transposed, {2, 33, 3, 64}, 64, true, 10000.0f, 1.0f, 0, false},
      {Layout::transposed, {1, 17, 2, 128}, 96, false, 1000000.0f, 1.0f, 4000, false},
      {Layout::transposed, {1, 5, 2, 80}, 80, true, 500000.0f, 0.25f, 123, false},
      {Layout::transposed, {1, 9, 3, 48}, 48, false, std::nullopt, 1.0f, 11, true},
      {Layout::transposed, {1, 9, 3, 36}, 36, true, std::nullopt, 1.0f, 2, true},
      {Layout::sliced, {1, 7, 4, 64}, 64, false, 10000.0f, 1.0f, 300, false},
      {Layout::sliced, {2, 3, 2, 32}, 26, true, 10000.0f, 2.0f, 1, false},
      {Layout::everyOther, {1, 5, 2, 32}, 32, false, 10000.0f, 1.0f, 9, false},
  };
  int seed = 300;
  for (const auto& c : table) {
    SCOPED_TRACE("layout " + std::to_string(static_cast<int>(c.layout)) + ", dims " +
                 std::to_string(c.dims) + (c.traditional ? " traditional" : "") + ", offset " +
                 std::to_string(c.offset));
    const int B = c.shape[0], L = c.shape[1], H = c.shape[2], D = c.shape[3];
    mx::array x = normal({B, H, L, D}, seed++);
    if (c.layout == Layout::transposed) {
      // Each row of D values stays contiguous, but consecutive positions of one head are H rows
      // apart.
      x = mx::transpose(normal({B, L, H, D}, seed++), {0, 2, 1, 3});
    } else if (c.layout == Layout::sliced) {
      // One part of a fused projection: rows of D values inside rows of 3D.
      x = mx::slice(normal({B, H, L, 3 * D}, seed++), {0, 0, 0, D}, {B, H, L, 2 * D});
    } else if (c.layout == Layout::everyOther) {
      // A step of 2 on the last axis leaves gaps between the values of a row, so the row cannot be
      // read as one contiguous run.
      x = mx::slice(normal({B, H, L, 2 * D}, seed++), {0, 0, 0, 0}, {B, H, L, 2 * D}, {1, 1, 1, 2});
    }
    mx::eval(x);
    std::optional<mx::array> freqs;
    if (c.freqs)
      freqs = mx::power(mx::array(10000.0f), mx::arange(0, c.dims, 2, mx::float32) / c.dims);
    auto got = nn::rope(x, c.dims, c.traditional, c.base, c.scale, c.offset, freqs);
    auto want = nn::ropeReference(x, c.dims, c.traditional, c.base, c.scale, c.offset, freqs);
    // Without this check, a call that fell back to the reference's own operations would pass the
    // equality below without testing the kernel.
    EXPECT_EQ(std::string(got.primitive().name()), "RoPEKernel");
    EXPECT_TRUE(mx::array_equal(got, want).item<bool>()) << maxDifference(got, want);
  }
  // Calls one after another whose angles differ in one thing only (the kernel keeps the last
  // angle tables).
  struct Angles {
    int length, offset;
    float scale, base;
  };
  // The second entry repeats the first, the next ones vary length, offset, scale and base, and the
  // last returns to the first. Tables reused on an incomplete match would give wrong angles and
  // fail the equality.
  const std::vector<Angles> sequence = {{4, 5, 1.0f, 10000.0f}, {4, 5, 1.0f, 10000.0f},
                                        {6, 5, 1.0f, 10000.0f}, {4, 6, 1.0f, 10000.0f},
                                        {4, 6, 0.5f, 10000.0f}, {4, 6, 0.5f, 20000.0f},
                                        {4, 5, 1.0f, 10000.0f}};
  for (const auto& a : sequence) {
    SCOPED_TRACE("length " + std::to_string(a.length) + ", offset " + std::to_string(a.offset));
    // Fresh values on each call, so a repeated set of angles still has to rotate new data.
    auto x = mx::transpose(normal({1, a.length, 2, 32}, seed++), {0, 2, 1, 3});
    auto got = nn::rope(x, 32, false, a.base, a.scale, a.offset);
    EXPECT_TRUE(mx::array_equal(got, nn::ropeReference(x, 32, false, a.base, a.scale, a.offset))
                    .item<bool>());
  }
}

// Each vector path of this machine against the products and sums written out, bitwise.
TEST(RoPEKernel, VectorRotationsRoundEachProduct) {
  using Rotate = void (*)(const float*, const float*, const float*, int, float*);
  // Both functions take the row, cosines, sines, number of pairs and output. halves pairs x[i]
  // with x[i + half], and pairs takes neighbours: with half 4, pair 1 is x[1] and x[5] in the
  // first, x[2] and x[3] in the second.
  struct Path {
    const char* name;
    Rotate halves, pairs;
  };
  std::vector<Path> paths;
  if (nn::cpuFeatures().avx2)
    paths.push_back({"avx2", nn::detail::rotateHalvesAvx2, nn::detail::rotatePairsAvx2});
  if (nn::cpuFeatures().avx512)
    paths.push_back({"avx512", nn::detail::rotateHalvesAvx512, nn::detail::rotatePairsAvx512});
  if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
  // Sized for the largest half below: 70 pairs are 140 values, with one cosine and one sine per
  // pair.
  std::vector<float> x(2 * 70), c(70), s(70);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(1.3f * i) * 3.7f + 1e-3f * i;
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[i] = std::cos(0.37f * i + 0.1f);
    s[i] = std::sin(0.37f * i + 0.1f);
  }
  for (const auto& p : paths) {
    for (int half : {1, 3, 4, 7, 8, 9, 16, 17, 32, 33, 64, 70}) {
      SCOPED_TRACE(std::string(p.name) + " half " + std::to_string(half));
      std::vector<float> a(2 * half), b(2 * half);
      p.halves(x.data(), c.data(), s.data(), half, a.data());
      p.pairs(x.data(), c.data(), s.data(), half, b.data());
      for (int i = 0; i < half; ++i) {
        // volatile forces each product to be stored as a rounded float before the sum. Otherwise
        // the compiler could fuse a product and the sum into one rounding, and the last bit could
        // differ from what the kernels are held to.
        volatile float ac = x[i] * c[i], bs = x[i + half] * s[i];
        volatile float as = x[i] * s[i], bc = x[i + half] * c[i];
        EXPECT_EQ(a[i], ac - bs) << i;
        EXPECT_EQ(a[i + half], as + bc) << i;
        volatile float pc = x[2 * i] * c[i], qs = x[2 * i + 1] * s[i];
        volatile float ps = x[2 * i] * s[i], qc = x[2 * i + 1] * c[i];
        EXPECT_EQ(b[2 * i], pc - qs) << i;
        EXPECT_EQ(b[2 * i + 1], ps + qc) << i;
      }
    }
  }
}

// The same cotangent is pulled back through the kernel and its reference, and the gradients of
// each input are compared: rows and weight for the norm, rows alone for the rotation.
TEST(FusedLayers, GradientsMatchMLX) {
  auto x = normal({2, 3, 16}, 3);
  auto w = normal({16}, 4);
  auto ct = normal({2, 3, 16}, 5);
  auto norm = [&](bool ours) {
    return [ours](const std::vector<mx::array>& in) {
      return std::vector<mx::array>{ours ? nn::rmsNorm(in[0], in[1], 1e-5f)
                                         : nn::rmsNormReference(in[0], in[1], 1e-5f)};
    };
  };
  auto a = mx::vjp(norm(true), {x, w}, {ct}).second;
  auto b = mx::vjp(norm(false), {x, w}, {ct}).second;
  for (int i = 0; i < 2; ++i) EXPECT_LE(maxDifference(a[i], b[i]), 1e-5f);

  auto q = normal({1, 2, 3, 16}, 6);
  auto qct = normal({1, 2, 3, 16}, 7);
  auto rotate = [](bool ours) {
    return [ours](const std::vector<mx::array>& in) {
      return std::vector<mx::array>{ours ? nn::rope(in[0], 16, false, 10000.0f, 1.0f, 4)
                                         : nn::ropeReference(in[0], 16, false, 10000.0f, 1.0f, 4)};
    };
  };
  EXPECT_LE(maxDifference(mx::vjp(rotate(true), {q}, {qct}).second[0],
                          mx::vjp(rotate(false), {q}, {qct}).second[0]),
            1e-5f);
}

// Inside a shapeless compiled function the kernels take each call's shapes.
TEST(FusedLayers, ShapelessCompiledFunctionsFollowTheShapes) {
  // in[2] serves as both keys and values. Its 2 heads are shared by the 4 query heads, and 0.25 is
  // 1 / sqrt(16) for the head width.
  auto layer = [](const std::vector<mx::array>& in) {
    auto h = nn::rope(nn::rmsNorm(in[0], in[1], 1e-5f), 16, false, 10000.0f, 1.0f, 3);
    return std::vector<mx::array>{nn::attentionKernel(h, in[2], in[2], 0.25f, false)};
  };
  // A shapeless function is not traced again when a size changes, so the call with 9 keys reuses
  // the graph traced with 5. A size fixed during tracing would show there.
  auto compiled = mx::compile(layer, /*shapeless=*/true);
  for (int keys : {5, 9}) {
    std::vector<mx::array> in{normal({1, 4, 2, 16}, keys), normal({16}, 1),
                              normal({1, 2, keys, 16}, keys + 1)};
    // The expected result comes from calling the layer directly, which builds its graph anew from
    // the current shapes.
    EXPECT_LE(maxDifference(compiled(in)[0], layer(in)[0]), 1e-6f) << keys << " keys";
  }
}

}  // namespace
}  // namespace corlith
