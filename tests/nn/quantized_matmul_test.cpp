// Our quantized products against dequantize-then-matmul, on every kernel path this machine can
// run: modes, bit widths, group sizes, scale dtypes, both layouts, one row and many, batch
// dimensions with broadcasting, weights sliced out of a larger buffer, gather indices,
// half-precision inputs and gradients. Float paths must agree within float32 rounding; the
// rounded-activation paths within the rounding of the activations (activationRoundingErrorBound,
// and for short prompts' rounded activations half a step of max |x| / 127 (int16: / 32767) a
// value).
#include "runtime/nn/quantized_matmul.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "nn_test_support.h"
#include "runtime/nn/byte_activations.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/rounded_activations.h"

namespace corlith::quantized_matmul_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

using nn_test::scaleName;
using nn_test::scaleTypeOf;

std::vector<float> hostFloats(mx::array a) {
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

struct Quantized {
  mx::array w, scales;
  std::optional<mx::array> biases;
  mx::array dequantized;  // float32, computed with float32 scales
};

Quantized quantizeFor(const mx::array& weights, int groupSize, int bits, const std::string& mode,
                      mx::Dtype scaleDtype) {
  auto parts = mx::quantize(mx::astype(weights, scaleDtype), groupSize, bits, mode);
  std::optional<mx::array> biases;
  if (parts.size() > 2) biases = parts[2];
  std::optional<mx::array> biases32;
  if (biases) biases32 = mx::astype(*biases, mx::float32);
  auto scales32 = mode == "affine" ? mx::astype(parts[1], mx::float32) : parts[1];
  auto deq =
      mx::astype(mx::dequantize(parts[0], scales32, biases32, groupSize, bits, mode), mx::float32);
  return {parts[0], parts[1], biases, deq};
}

// Short prompts' products on float activations for the checks of the float route.
struct FloatActivations {
  FloatActivations() { setPromptActivations(PromptActivations::float32); }
  ~FloatActivations() { setPromptActivations(PromptActivations::words); }
};

// Σ |w[k]|·step/2 over a row, step = max |x| / most over each block of 32.
double byteRoundingBound(const float* x, const float* w, int K, double most) {
  double bound = 0.0;
  for (int b = 0; b + 32 <= K; b += 32) {
    float amax = 0.0f;
    for (int i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    for (int i = b; i < b + 32; ++i) bound += std::fabs(w[i]) * amax / most / 2.0;
  }
  return bound;
}

// Checks y ≈ x · W (x [rows, K], w [rows of W...] given as host data) element by element.
// wRowsAsN: W is given as [N, K] (transposed layout), else [K, N].
void expectProduct(const std::vector<float>& x, const std::vector<float>& w,
                   const std::vector<float>& y, int M, int N, int K, bool transposed, bool rounded,
                   int groupSize, const std::string& what, int bytesOf = 0) {
  int failures = 0;
  std::vector<float> column(K);
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      double exact = 0.0, magnitude = 0.0;
      for (int k = 0; k < K; ++k) {
        float wk =
            transposed ? w[static_cast<size_t>(n) * K + k] : w[static_cast<size_t>(k) * N + n];
        column[k] = wk;
        exact += static_cast<double>(x[static_cast<size_t>(m) * K + k]) * wk;
        magnitude += std::fabs(static_cast<double>(x[static_cast<size_t>(m) * K + k]) * wk);
      }
      double tolerance =
          2e-6 * magnitude + 1e-6 + 4e-7 * std::sqrt(static_cast<double>(K)) * magnitude;
      if (rounded)
        tolerance += 1.0001 * activationRoundingErrorBound(&x[static_cast<size_t>(m) * K],
                                                           column.data(), K, groupSize);
      if (bytesOf)
        tolerance += 1.0001 * byteRoundingBound(&x[static_cast<size_t>(m) * K], column.data(), K,
                                                bytesOf == 4 ? 127.0 : 32767.0);
      double got = y[static_cast<size_t>(m) * N + n];
      if (!(std::fabs(got - exact) <= tolerance) && failures++ < 3)
        ADD_FAILURE() << what << " at [" << m << ", " << n << "]: " << got << " vs " << exact
                      << " (tolerance " << tolerance << ")";
    }
  }
}

struct Case {
  std::string mode;
  int bits, groupSize, M, N, K;
  bool transpose;
};

std::string describe(const Case& c, mx::Dtype dtype, KernelPath path) {
  return c.mode + " " + std::to_string(c.bits) + "-bit g" + std::to_string(c.groupSize) + " M" +
         std::to_string(c.M) + " N" + std::to_string(c.N) + " K" + std::to_string(c.K) +
         (c.transpose ? " transposed" : " plain") + " scales " +
         (dtype == mx::float32    ? "f32"
          : dtype == mx::float16  ? "f16"
          : dtype == mx::bfloat16 ? "bf16"
                                  : "u8") +
         " path " + kernelPathName(path);
}

}  // namespace

TEST(QuantizedMatmul, AgreesWithDequantizeThenMatmulOnEveryPath) {
  std::vector<Case> cases;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    // One row with an odd number of 32-blocks, a few rows, many rows; the plain layout
    // with a K that is no multiple of anything.
    cases.push_back({"affine", bits, 32, 1, 7, 96, true});
    cases.push_back({"affine", bits, 64, 3, 33, 192, true});
    cases.push_back({"affine", bits, 128, 8, 17, 256, true});
    cases.push_back({"affine", bits, 64, 13, 40, 320, true});
    cases.push_back({"affine", bits, 32, 1, 64, 5, false});
    cases.push_back({"affine", bits, 64, 11, 128, 17, false});
  }
  cases.push_back({"affine", 4, 32, 1, 1, 32, true});
  cases.push_back({"affine", 8, 32, 2, 300, 32, true});
  cases.push_back({"affine", 4, 128, 1, 513, 384, true});
  // 33 groups and odd row counts, on the decode loops and many rows.
  for (int bits : {4, 8}) {
    cases.push_back({"affine", bits, 32, 5, 37, 33 * 32, true});
    cases.push_back({"affine", bits, 64, 7, 11, 33 * 64, true});
    cases.push_back({"affine", bits, 128, 1, 9, 33 * 128, true});
    cases.push_back({"affine", bits, 64, 9, 21, 33 * 64, true});
  }
  for (auto [mode, bits, gs] : {std::tuple{"mxfp4", 4, 32}, {"mxfp8", 8, 32}, {"nvfp4", 4, 16}}) {
    cases.push_back({mode, bits, gs, 1, 9, 96, true});
    cases.push_back({mode, bits, gs, 17, 12, 64, true});
    cases.push_back({mode, bits, gs, 2, 96, 7, false});
  }
  mx::random::seed(31);
  for (const Case& c : cases) {
    std::vector<mx::Dtype> scaleDtypes{mx::float32};
    if (c.mode == "affine") scaleDtypes = {mx::float32, mx::float16, mx::bfloat16};
    int rowLength = c.transpose ? c.K : c.N, rows = c.transpose ? c.N : c.K;
    auto weights = mx::random::normal({rows, rowLength});
    auto x = mx::random::normal({c.M, c.K});
    auto xHost = hostFloats(x);
    for (mx::Dtype dtype : scaleDtypes) {
      Quantized q = quantizeFor(weights, c.groupSize, c.bits, c.mode, dtype);
      auto wHost = hostFloats(q.dequantized);
      for (KernelPath path : availableKernelPaths()) {
        auto y = quantizedMatmul(x, q.w, q.scales, q.biases, c.transpose, c.groupSize, c.bits,
                                 c.mode, {path});
        ASSERT_EQ(y.shape(), (mx::Shape{c.M, c.N}));
        ASSERT_STREQ(y.primitive().name(), "QuantizedProduct");
        QuantizedProduct shape;
        shape.M = c.M;
        shape.K = c.K;
        shape.transpose = c.transpose;
        shape.roundActivations = true;
        shape.format.mode = c.mode == "affine" ? QuantizedMode::affine : QuantizedMode::mxfp4;
        shape.format.bits = c.bits;
        shape.format.groupSize = c.groupSize;
        shape.format.scaleType = dtype == mx::float16    ? ScaleType::float16
                                 : dtype == mx::bfloat16 ? ScaleType::bfloat16
                                                         : ScaleType::float32;
        expectProduct(xHost, wHost, hostFloats(y), c.M, c.N, c.K, c.transpose,
                      usesRoundedActivations(shape, path), c.groupSize, describe(c, dtype, path),
                      usesByteActivations(shape, path) ? 8 : 0);
        if (usesByteActivations(shape, path)) {
          FloatActivations floats;
          auto f = quantizedMatmul(x, q.w, q.scales, q.biases, c.transpose, c.groupSize, c.bits,
                                   c.mode, {path});
          expectProduct(xHost, wHost, hostFloats(f), c.M, c.N, c.K, c.transpose, false, c.groupSize,
                        describe(c, dtype, path) + " float route");
        }
      }
    }
  }
}

TEST(QuantizedMatmul, BroadcastsBatchDimensionsAndReadsSlicedCaches) {
  mx::random::seed(32);
  // Attention over a quantized cache: keys [B, H, 1, L, D] broadcast over the grouped query
  // heads, cut out of a buffer with room for more positions (not row-contiguous as a whole).
  const int B = 2, H = 3, R = 2, L = 40, D = 64, capacity = 64;
  auto buffer = mx::random::normal({B, H, 1, capacity, D});
  auto parts = mx::quantize(buffer, 32, 8);
  auto cut = [&](const mx::array& a) {
    return mx::slice(a, {0, 0, 0, 0, 0}, {B, H, 1, L, a.shape(-1)});
  };
  auto w = cut(parts[0]), s = cut(parts[1]), b = cut(parts[2]);
  auto deq = mx::dequantize(w, s, b, 32, 8);
  for (int rowsPerHead : {1, 5, 12}) {
    auto q = mx::random::normal({B, H, R, rowsPerHead, D});
    auto values = mx::random::normal({B, H, R, rowsPerHead, L});
    for (KernelPath path : availableKernelPaths()) {
      auto reference = mx::matmul(q, mx::swapaxes(deq, -1, -2));
      // Float activations, as attention asks for them, and rounded ones.
      auto scores = quantizedMatmul(q, w, s, b, true, 32, 8, "affine", {path, false});
      ASSERT_EQ(scores.shape(), reference.shape());
      EXPECT_TRUE(mx::allclose(scores, reference, 1e-4, 1e-4).item<bool>())
          << kernelPathName(path) << " rows " << rowsPerHead;
      {
        // (Twelve rows take rounded activations by default: ByteActivations tests those.)
        FloatActivations floats;
        auto rounded = quantizedMatmul(q, w, s, b, true, 32, 8, "affine", {path});
        EXPECT_TRUE(mx::allclose(rounded, reference, 0.1, 0.1).item<bool>())
            << kernelPathName(path) << " rows " << rowsPerHead;
      }
      auto mixed = quantizedMatmul(values, w, s, b, false, 32, 8, "affine", {path});
      EXPECT_TRUE(mx::allclose(mixed, mx::matmul(values, deq), 1e-4, 1e-4).item<bool>())
          << kernelPathName(path) << " rows " << rowsPerHead;
    }
  }
  // A weight whose own rows are strided (every other packed word) is read through a copy.
  auto wide = mx::random::randint(0, 1 << 30, {16, 16}, mx::uint32);
  auto strided = mx::slice(wide, {0, 0}, {16, 16}, {1, 2});
  auto scales = mx::random::uniform({16, 2}), biases = mx::random::uniform({16, 2});
  auto x = mx::random::normal({1, 64});
  auto ours =
      quantizedMatmul(x, strided, scales, biases, true, 32, 4, "affine", {KernelPath::scalar});
  auto reference = mx::matmul(x, mx::transpose(mx::dequantize(strided, scales, biases, 32, 4)));
  EXPECT_TRUE(mx::allclose(ours, reference, 1e-4, 1e-4).item<bool>());
}

TEST(QuantizedMatmul, GatherPicksExpertsAndRows) {
  mx::random::seed(33);
  const int E = 5, N = 24, K = 128;
  auto experts = mx::random::normal({E, N, K});
  for (int bits : {4, 8, 3}) {
    auto parts = mx::quantize(experts, 64, bits);
    // Switch-layer shape: x [B, L, 1, 1, K], experts chosen per token [B, L, topK].
    auto x = mx::random::normal({2, 3, 1, 1, K});
    auto picks = mx::array({0, 4, 2, 1, 1, 3, 0, 0, 4, 2, 3, 1}, {2, 3, 2}, mx::uint32);
    // Explicit row indices into a flat x batch, with out-of-range picks of neither side.
    auto xs = mx::random::normal({4, 9, K});
    auto lhs = mx::array({3, 0, 1, 1}, {4}, mx::uint32);
    auto rhs = mx::array({4, 4, 0, 2}, {4}, mx::uint32);
    for (KernelPath path : availableKernelPaths()) {
      auto ours = gatherQuantizedMatmul(x, parts[0], parts[1], parts[2], std::nullopt, picks, true,
                                        64, bits, "affine", false, {path});
      auto theirs =
          mx::gather_qmm(x, parts[0], parts[1], parts[2], std::nullopt, picks, true, 64, bits);
      ASSERT_EQ(ours.shape(), theirs.shape());
      float tolerance = path == KernelPath::scalar ? 1e-4f : 0.15f;
      EXPECT_TRUE(mx::allclose(ours, theirs, tolerance, tolerance).item<bool>())
          << kernelPathName(path);
      auto reference = mx::gather_qmm(xs, parts[0], parts[1], parts[2], lhs, rhs, true, 64, bits);
      {
        FloatActivations floats;
        auto rows = gatherQuantizedMatmul(xs, parts[0], parts[1], parts[2], lhs, rhs, true, 64,
                                          bits, "affine", true, {path});
        ASSERT_EQ(rows.shape(), reference.shape());
        EXPECT_TRUE(mx::allclose(rows, reference, 1e-4, 1e-4).item<bool>()) << kernelPathName(path);
      }
      // Nine rows a pick: on rounded activations by default, within their rounding.
      auto rows = gatherQuantizedMatmul(xs, parts[0], parts[1], parts[2], lhs, rhs, true, 64, bits,
                                        "affine", true, {path});
      EXPECT_TRUE(mx::allclose(rows, reference, 0.05, 0.3).item<bool>()) << kernelPathName(path);
    }
  }
}

// A switch layer over a ~200-token prompt: each token's two experts come out of the decode loops,
// each result bitwise its product with that expert alone.
TEST(QuantizedMatmul, GatherOfManyTokensEqualsEachTokensProduct) {
  mx::random::seed(37);
  const int E = 6, N = 37, K = 192, L = 203, topK = 2;
  auto experts = mx::random::normal({E, N, K});
  auto x = mx::random::normal({1, L, 1, 1, K});
  auto picks = mx::astype(mx::random::randint(0, E, {1, L, topK}), mx::uint32);
  mx::eval({x, picks});
  for (int bits : {4, 8}) {
    auto parts = mx::quantize(experts, 64, bits);
    mx::eval(parts);
    for (KernelPath path : availableKernelPaths()) {
      auto ours = gatherQuantizedMatmul(x, parts[0], parts[1], parts[2], std::nullopt, picks, true,
                                        64, bits, "affine", false, {path});
      auto theirs =
          mx::gather_qmm(x, parts[0], parts[1], parts[2], std::nullopt, picks, true, 64, bits);
      ASSERT_EQ(ours.shape(), theirs.shape());
      float tolerance = path == KernelPath::scalar ? 1e-4f : 0.15f;
      EXPECT_TRUE(mx::allclose(ours, theirs, tolerance, tolerance).item<bool>())
          << kernelPathName(path);
      auto got = hostFloats(ours);
      auto chosen = hostFloats(picks);
      for (int t = 0; t < L; t += 29)
        for (int k = 0; k < topK; ++k) {
          int e = static_cast<int>(chosen[t * topK + k]);
          auto slice = [&](const mx::array& a) {
            return mx::reshape(mx::slice(a, {e, 0, 0}, {e + 1, N, a.shape(-1)}), {N, a.shape(-1)});
          };
          auto xt = mx::reshape(mx::slice(x, {0, t, 0, 0, 0}, {1, t + 1, 1, 1, K}), {1, K});
          auto alone = hostFloats(
              quantizedMatmul(xt, mx::contiguous(slice(parts[0])), mx::contiguous(slice(parts[1])),
                              mx::contiguous(slice(parts[2])), true, 64, bits, "affine", {path}));
          for (int n = 0; n < N; ++n)
            ASSERT_EQ(got[(t * topK + k) * N + n], alone[n])
                << bits << "-bit " << kernelPathName(path) << " token " << t << " expert " << e;
        }
    }
  }
}

// A prompt's tokens sorted by expert ([rows, 1, K] with sorted picks): an expert with a long
// run of rows gets them as one product (where many-row products are tiled), bitwise what the
// rows give together against that expert alone; an expert with fewer keeps each row's one-row
// product.
TEST(QuantizedMatmul, SortedGatherRunsEqualEachExpertsProduct) {
  mx::random::seed(41);
  const int E = 8, N = 40, K = 320;
  // Rows per expert: runs at and past the long runs' limit and just short of it, runs at and
  // past the decode loops' eight, single rows, and an expert nobody picked (5).
  const std::vector<int> counts{tiledRunRows + 7, 3, tiledRunRows, tiledRunRows - 1, 9, 0, 1, 8};
  std::vector<std::uint32_t> picks;
  for (int e = 0; e < E; ++e) picks.insert(picks.end(), counts[e], static_cast<std::uint32_t>(e));
  const int R = static_cast<int>(picks.size());
  auto experts = mx::random::normal({E, N, K});
  auto x = mx::random::normal({R, 1, K});
  auto rhs = mx::array(picks.data(), {R}, mx::uint32);
  mx::eval({experts, x});
  auto slice = [&](const mx::array& a, int e) {
    return mx::contiguous(
        mx::reshape(mx::slice(a, {e, 0, 0}, {e + 1, N, a.shape(-1)}), {N, a.shape(-1)}));
  };
  for (int bits : {4, 8}) {
    auto parts = mx::quantize(experts, 64, bits);
    mx::eval(parts);
    for (KernelPath path : availableKernelPaths()) {
      const std::string what = std::to_string(bits) + "-bit " + kernelPathName(path);
      auto ours = gatherQuantizedMatmul(x, parts[0], parts[1], parts[2], std::nullopt, rhs, true,
                                        64, bits, "affine", true, {path});
      auto theirs = mx::gather_qmm(x, parts[0], parts[1], parts[2], std::nullopt, rhs, true, 64,
                                   bits, "affine", std::nullopt, true);
      ASSERT_EQ(ours.shape(), theirs.shape());
      float tolerance = path == KernelPath::scalar ? 1e-4f : 0.15f;
      EXPECT_TRUE(mx::allclose(ours, theirs, tolerance, tolerance).item<bool>()) << what;
      auto got = hostFloats(ours);
      int row = 0;
      for (int e = 0; e < E; ++e) {
        auto w = slice(parts[0], e), s = slice(parts[1], e), b = slice(parts[2], e);
        auto rows = mx::reshape(mx::slice(x, {row, 0, 0}, {row + counts[e], 1, K}), {counts[e], K});
        std::vector<float> expected;
        if (quantizedManyRowsTiled() && counts[e] >= tiledRunRows) {
          expected = hostFloats(quantizedMatmul(rows, w, s, b, true, 64, bits, "affine", {path}));
        } else {
          for (int r = 0; r < counts[e]; ++r) {
            auto one = hostFloats(quantizedMatmul(mx::slice(rows, {r, 0}, {r + 1, K}), w, s, b,
                                                  true, 64, bits, "affine", {path}));
            expected.insert(expected.end(), one.begin(), one.end());
          }
        }
        for (int i = 0; i < counts[e] * N; ++i)
          ASSERT_EQ(got[static_cast<std::size_t>(row) * N + i], expected[i])
              << what << " expert " << e << " row " << row + i / N << " column " << i % N;
        row += counts[e];
      }
    }
  }
}

TEST(QuantizedMatmul, KeepsMlxDtypesAndGradients) {
  mx::random::seed(34);
  auto weights = mx::random::normal({48, 64});
  for (mx::Dtype scaleDtype : {mx::float32, mx::float16, mx::bfloat16}) {
    auto parts = mx::quantize(mx::astype(weights, scaleDtype), 32, 4);
    for (mx::Dtype xDtype : {mx::float32, mx::float16, mx::bfloat16}) {
      auto x = mx::astype(mx::random::normal({2, 64}), xDtype);
      auto ours = quantizedMatmul(x, parts[0], parts[1], parts[2], true, 32, 4, "affine",
                                  {KernelPath::scalar});
      auto theirs = mx::quantized_matmul(x, parts[0], parts[1], parts[2], true, 32, 4);
      EXPECT_EQ(ours.dtype(), theirs.dtype());
      // Against float32 arithmetic: our kernels compute in float32 and round once at the end
      // (MLX's own half-precision product is further off).
      auto exact =
          mx::matmul(mx::astype(x, mx::float32),
                     mx::transpose(mx::dequantize(parts[0], mx::astype(parts[1], mx::float32),
                                                  mx::astype(parts[2], mx::float32), 32, 4)));
      EXPECT_TRUE(mx::allclose(mx::astype(ours, mx::float32), exact, 0.01, 0.1).item<bool>());
    }
  }
  auto mxParts = mx::quantize(weights, 32, 4, "mxfp4");
  auto bx = mx::astype(mx::random::normal({1, 64}), mx::bfloat16);
  EXPECT_EQ(quantizedMatmul(bx, mxParts[0], mxParts[1], std::nullopt, true, 32, 4, "mxfp4").dtype(),
            mx::bfloat16);

  // The gradient with respect to the input, for adapters trained over a quantized base.
  auto parts = mx::quantize(weights, 64, 8);
  auto x = mx::random::normal({3, 64});
  auto loss = [&](bool ours) {
    return [&, ours](const std::vector<mx::array>& a) {
      auto y = ours ? quantizedMatmul(a[0], parts[0], parts[1], parts[2], true, 64, 8, "affine",
                                      {KernelPath::scalar})
                    : mx::quantized_matmul(a[0], parts[0], parts[1], parts[2], true, 64, 8);
      return mx::sum(mx::multiply(y, y));
    };
  };
  auto ours = mx::grad(loss(true))({x})[0];
  auto theirs = mx::grad(loss(false))({x})[0];
  EXPECT_TRUE(mx::allclose(ours, theirs, 1e-4, 1e-4).item<bool>());
}

TEST(QuantizedMatmul, LeavesWhatItDoesNotCoverToMlx) {
  auto weights = mx::random::normal({8, 64});
  auto parts = mx::quantize(weights, 64, 4);
  // Inputs that do not match report MLX's own error.
  EXPECT_THROW(quantizedMatmul(mx::random::normal({1, 32}), parts[0], parts[1], parts[2], true, 64,
                               4, "affine")
                   .eval(),
               std::invalid_argument);
  // Biases missing in affine mode: MLX's op decides.
  EXPECT_ANY_THROW(quantizedMatmul(mx::random::normal({1, 64}), parts[0], parts[1], std::nullopt,
                                   true, 64, 4, "affine")
                       .eval());
}

namespace {

// Packed weights [N, K] with their scales and biases in host memory, for the raw kernel entry.
struct HostWeights {
  mx::array w, scales, biases;
  QuantizedFormat format;
  int N, K;
  std::size_t rowBytes() const { return static_cast<std::size_t>(K) * format.bits / 8; }
  std::size_t scaleBytes() const { return scales.itemsize(); }
};

HostWeights hostWeights(int N, int K, int bits, int groupSize, mx::Dtype scaleDtype) {
  auto parts = mx::quantize(mx::astype(mx::random::normal({N, K}), scaleDtype), groupSize, bits);
  mx::eval(parts);
  QuantizedFormat f;
  f.bits = bits;
  f.groupSize = groupSize;
  f.scaleType = scaleTypeOf(scaleDtype);
  return {parts[0], parts[1], parts[2], f, N, K};
}

// x [M, K] times rows [firstRow, firstRow + rows) of W, through runQuantizedProduct.
std::vector<float> rawProduct(const HostWeights& h, const float* x, int M, KernelPath path,
                              int firstRow = 0, int rows = -1) {
  if (rows < 0) rows = h.N - firstRow;
  const std::size_t groups = static_cast<std::size_t>(h.K) / h.format.groupSize;
  QuantizedProduct p;
  p.x = x;
  p.w = h.w.data<std::uint8_t>() + firstRow * h.rowBytes();
  p.scales = h.scales.data<std::uint8_t>() + firstRow * groups * h.scaleBytes();
  p.biases = h.biases.data<std::uint8_t>() + firstRow * groups * h.scaleBytes();
  p.M = M;
  p.N = rows;
  p.K = h.K;
  p.format = h.format;
  std::vector<float> out(static_cast<std::size_t>(M) * rows);
  p.out = out.data();
  runQuantizedProduct(p, path);
  return out;
}

}  // namespace

// Decode rows take several weight rows per pass and several input rows at once; every result
// must still be bitwise its one-row product (speculative verification compares them), whatever
// the input row count and wherever the row falls in a pass or a run.
TEST(QuantizedMatmul, DecodeRowsEqualTheirOneRowProducts) {
  mx::random::seed(35);
  struct Shape {
    int bits, groupSize, N, K;
  };
  std::vector<Shape> shapes;
  for (int bits : {4, 8}) {
    for (int gs : {32, 64, 128}) shapes.push_back({bits, gs, 37, 33 * gs});  // 33 groups
    shapes.push_back({bits, 32, 19, 96});    // an odd number of 32-blocks
    shapes.push_back({bits, 64, 203, 576});  // several runs
  }
  for (const Shape& s : shapes) {
    auto xa = mx::random::normal({8, s.K});
    mx::eval(xa);
    const float* x = xa.data<float>();
    for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
      HostWeights h = hostWeights(s.N, s.K, s.bits, s.groupSize, dtype);
      for (KernelPath path : availableKernelPaths()) {
        std::string what = std::to_string(s.bits) + "-bit g" + std::to_string(s.groupSize) + " N" +
                           std::to_string(s.N) + " K" + std::to_string(s.K) + " " +
                           scaleName(dtype) + " " + kernelPathName(path);
        std::vector<std::vector<float>> single;
        for (int m = 0; m < 8; ++m) single.push_back(rawProduct(h, x + m * s.K, 1, path));
        for (int M : {2, 3, 4, 5, 6, 7, 8}) {
          auto many = rawProduct(h, x, M, path);
          for (int m = 0; m < M; ++m)
            for (int n = 0; n < s.N; ++n)
              ASSERT_EQ(many[m * s.N + n], single[m][n])
                  << what << " M" << M << " [" << m << ", " << n << "]";
        }
        // The same rows starting one to five rows later: other pass and run boundaries.
        for (int shift = 1; shift <= 5; ++shift)
          for (int M : {1, 3}) {
            auto shifted = rawProduct(h, x, M, path, shift);
            for (int m = 0; m < M; ++m)
              for (int n = shift; n < s.N; ++n)
                ASSERT_EQ(shifted[m * (s.N - shift) + n - shift], single[m][n])
                    << what << " shifted " << shift << " M" << M << " [" << m << ", " << n << "]";
          }
        // And against dequantize-then-multiply within the activation rounding.
        auto deq =
            hostFloats(mx::dequantize(h.w, mx::astype(h.scales, mx::float32),
                                      mx::astype(h.biases, mx::float32), s.groupSize, s.bits));
        std::vector<float> x3(x, x + 3 * s.K);
        QuantizedProduct shape;
        shape.M = 3;
        shape.K = s.K;
        shape.format = h.format;
        expectProduct(x3, deq, rawProduct(h, x, 3, path), 3, s.N, s.K, true,
                      usesRoundedActivations(shape, path), s.groupSize, what);
      }
    }
  }
}

// A row's last, part chunk of groups may read its scales and biases several at a time into the
// next rows' values and mask those lanes: whatever later rows hold, even infinities and NaNs,
// must not reach its result.
TEST(QuantizedMatmul, LaterRowsScalesNeverReachARowsResult) {
  mx::random::seed(36);
  struct Shape {
    int bits, groupSize, K;
  };
  // Part chunks of one, two and three groups (the last spanning several rows of scales).
  const std::vector<Shape> shapes{
      {4, 64, 576}, {4, 64, 640}, {4, 64, 192}, {8, 64, 576}, {4, 32, 320}};
  const int N = 43;
  for (const Shape& s : shapes) {
    auto xa = mx::random::normal({3, s.K});
    mx::eval(xa);
    for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
      HostWeights h = hostWeights(N, s.K, s.bits, s.groupSize, dtype);
      // Every odd row's scales NaN and biases infinite.
      HostWeights poisoned = h;
      const int groups = s.K / s.groupSize;
      auto poison = [&](const mx::array& a, std::uint32_t bits32, std::uint16_t bits16) {
        const std::size_t n = a.size();
        if (dtype == mx::float32) {
          std::vector<std::uint32_t> v(a.data<std::uint32_t>(), a.data<std::uint32_t>() + n);
          for (int r = 1; r < N; r += 2) std::fill_n(v.begin() + r * groups, groups, bits32);
          auto out = mx::view(mx::array(v.begin(), a.shape(), mx::uint32), mx::float32);
          mx::eval(out);
          return out;
        }
        std::vector<std::uint16_t> v(a.data<std::uint16_t>(), a.data<std::uint16_t>() + n);
        for (int r = 1; r < N; r += 2) std::fill_n(v.begin() + r * groups, groups, bits16);
        auto out = mx::view(mx::array(v.begin(), a.shape(), mx::uint16), dtype);
        mx::eval(out);
        return out;
      };
      const bool bf = dtype == mx::bfloat16;
      poisoned.scales = poison(h.scales, 0x7fc00000u, bf ? 0x7fc0 : 0x7e00);
      poisoned.biases = poison(h.biases, 0x7f800000u, bf ? 0x7f80 : 0x7c00);
      for (KernelPath path : availableKernelPaths())
        for (int M : {1, 3}) {
          auto clean = rawProduct(h, xa.data<float>(), M, path);
          auto mixed = rawProduct(poisoned, xa.data<float>(), M, path);
          for (int m = 0; m < M; ++m)
            for (int n = 0; n < N; n += 2)
              ASSERT_EQ(mixed[m * N + n], clean[m * N + n])
                  << s.bits << "-bit K" << s.K << " " << scaleName(dtype) << " "
                  << kernelPathName(path) << " M" << M << " [" << m << ", " << n << "]";
        }
    }
  }
}

// Where the CPU has VNNI the AVX-512 path takes its dot products; the loops without it (what a
// CPU with AVX-512 alone runs) must give the same floats.
TEST(QuantizedMatmul, Avx512DecodeLoopsGiveTheSameFloatsWithAndWithoutVnni) {
  if (!cpuFeatures().avx512Vnni) GTEST_SKIP() << "no VNNI on this machine";
  mx::random::seed(36);
  for (int bits : {4, 8})
    for (int gs : {32, 64, 128})
      for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
        const int N = 37, K = 9 * gs;
        HostWeights h = hostWeights(N, K, bits, gs, dtype);
        auto xa = mx::random::normal({8, K});
        mx::eval(xa);
        RoundedRows rounded;
        roundActivationRows(xa.data<float>(), 8, K, bits, gs,
                            detail::decodeCodeOrder(true, bits, gs), KernelPath::avx512, rounded);
        const std::size_t groups = static_cast<std::size_t>(K) / gs;
        detail::WeightRun run{h.w.data<std::uint8_t>(),
                              h.scales.data<std::uint8_t>(),
                              h.biases.data<std::uint8_t>(),
                              h.rowBytes(),
                              groups,
                              dtype == mx::float32   ? detail::StoredScale::float32
                              : dtype == mx::float16 ? detail::StoredScale::float16
                                                     : detail::StoredScale::bfloat16,
                              bits,
                              gs,
                              K};
        for (int R : {1, 3, 8}) {
          std::vector<float> plain(8 * N), vnni(8 * N);
          detail::RoundedInputs in{};
          in.rows = R;
          for (int r = 0; r < R; ++r) {
            in.q[r] = rounded.q.data() + r * rounded.paddedK;
            in.step[r] = rounded.step.data() + r * rounded.blocksPadded();
            in.stepWide[r] = rounded.stepWide.data() + r * rounded.blocksPadded() * 8;
            in.groupStep[r] = rounded.groupStep.data() + r * rounded.groups;
            in.groupSum[r] = rounded.groupSum.data() + r * rounded.groups;
          }
          for (int r = 0; r < R; ++r) in.out[r] = plain.data() + r * N;
          detail::decodeRowsAvx512(run, N, in);
          for (int r = 0; r < R; ++r) in.out[r] = vnni.data() + r * N;
          detail::decodeRowsAvx512Vnni(run, N, in);
          EXPECT_EQ(plain, vnni) << bits << "-bit g" << gs << " " << scaleName(dtype) << " R" << R;
        }
      }
}

// The vector unpacking of 4- and 8-bit affine groups that many-row products use gives exactly
// the scalar floats, from any first group and for every float scale type.
TEST(QuantizedMatmul, UnpackingEqualsScalarDequantize) {
  mx::random::seed(36);
  for (int bits : {4, 8})
    for (int gs : {32, 64, 128})
      for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
        const int K = 5 * gs;
        HostWeights h = hostWeights(3, K, bits, gs, dtype);
        const std::size_t groups = 5;
        for (int row = 0; row < 3; ++row) {
          const std::uint8_t* packed = h.w.data<std::uint8_t>() + row * h.rowBytes();
          const std::uint8_t* scales =
              h.scales.data<std::uint8_t>() + row * groups * h.scaleBytes();
          const std::uint8_t* biases =
              h.biases.data<std::uint8_t>() + row * groups * h.scaleBytes();
          for (std::size_t first : {0u, 1u, 3u}) {
            const std::size_t count = groups - first;
            std::vector<float> expected(count * gs), got(count * gs);
            dequantizeGroups(h.format, packed, scales, biases, first, count, expected.data());
            for (KernelPath path : availableKernelPaths()) {
              std::fill(got.begin(), got.end(), -1.0f);
              dequantizeGroups(path, h.format, packed, scales, biases, first, count, got.data());
              for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], expected[i])
                    << bits << "-bit g" << gs << " " << scaleName(dtype) << " "
                    << kernelPathName(path) << " from group " << first << " value " << i;
            }
            // Without biases (w = scale·q).
            dequantizeGroups(h.format, packed, scales, nullptr, first, count, expected.data());
            for (KernelPath path : availableKernelPaths()) {
              dequantizeGroups(path, h.format, packed, scales, nullptr, first, count, got.data());
              EXPECT_EQ(got, expected) << kernelPathName(path) << " without biases";
            }
          }
        }
      }
}

// Many-row products unpack the weights with each path's unpacking; the floats are the same, so with
// one product for every path (the tiled product, or sgemm on slabs) every path gives the scalar
// path's results exactly.
TEST(QuantizedMatmul, ManyRowsEqualOnEveryPath) {
  if (!manyRowsSameOnEveryPath()) GTEST_SKIP() << "slabs are multiplied on each path's own loops";
  FloatActivations floats;
  mx::random::seed(38);
  for (int bits : {4, 8})
    for (int gs : {32, 64, 128})
      for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
        const int N = 23, K = 3 * gs;
        HostWeights h = hostWeights(N, K, bits, gs, dtype);
        for (int M : {9, 17}) {
          auto xa = mx::random::normal({M, K});
          mx::eval(xa);
          auto expected = rawProduct(h, xa.data<float>(), M, KernelPath::scalar);
          for (KernelPath path : availableKernelPaths())
            EXPECT_EQ(rawProduct(h, xa.data<float>(), M, path), expected)
                << bits << "-bit g" << gs << " " << scaleName(dtype) << " M" << M << " "
                << kernelPathName(path);
        }
      }
}

// The activation rounding gives nearbyint's integers over the whole range it sees: every tie
// (ties go to even), the ends of the int16 range, values just off a tie, random values.
TEST(QuantizedMatmul, ActivationRoundingEqualsNearbyint) {
  auto same = [](float v) { ASSERT_EQ(roundToNearestEven(v), std::nearbyint(v)) << v; };
  for (int k = -32768; k <= 32767; ++k) {
    const float tie = static_cast<float>(k) + 0.5f;
    same(tie);
    same(std::nextafter(tie, 0.0f));
    same(std::nextafter(tie, tie * 2.0f));
    same(static_cast<float>(k));
  }
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 32767.0f, -32767.0f, 32766.5f, -32766.5f}) same(v);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-32767.0f, 32767.0f);
  for (int i = 0; i < 100000; ++i) same(d(gen));
}

// The hook after each run of output rows: every row of every batch handed over exactly once,
// in whole multiples of runMultiple, with its final values, on each path, for a few rows (runs
// on the pool's threads) or many (per batch after the product), in the product's own layout or
// with each batch's rows placed elsewhere (side by side, rows wider apart), and with both
// batches reading the same weights (then after the product); the placed values equal the plain.
TEST(QuantizedMatmul, AfterRunSeesEachFinalRowOnce) {
  const int N = 384, K = 256, multiple = 64;
  const std::size_t batches = 2;
  auto weights = mx::random::normal({static_cast<int>(batches) * N, K}, mx::float32, 0.0, 1.0,
                                    mx::random::key(91));
  auto q = quantizeFor(weights, 64, 4, "affine", mx::float32);
  mx::eval({q.w, q.scales, *q.biases});
  struct Seen {
    std::mutex mutex;
    const QuantizedProduct* p;
    std::vector<int> calls;  // per (batch, row)
    std::vector<float> snapshot;
    int misaligned = 0;
    std::size_t (*at)(const QuantizedProduct&, std::size_t, int, std::size_t);
  };
  // Where row m of batch b's output lies.
  auto at = [](const QuantizedProduct& p, std::size_t b, int m, std::size_t r) {
    const std::size_t n = static_cast<std::size_t>(p.N);
    if (!p.outOffsets) return b * p.M * n + m * n + r;
    return static_cast<std::size_t>(p.outOffsets[b] + m * p.outRowStrides[b]) + r;
  };
  for (KernelPath path : availableKernelPaths())
    for (int M : {1, 3, 12})
      for (bool placed : {false, true})
        for (bool sameWeights : {false, true}) {
          const std::string what = std::string(kernelPathName(path)) + " M" + std::to_string(M) +
                                   (placed ? " placed" : "") + (sameWeights ? " same weights" : "");
          std::vector<float> x(static_cast<std::size_t>(M) * K);
          for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
          // Placed: the batches side by side in rows of 2N + 16.
          const std::size_t stride = 2 * N + 16;
          std::vector<float> out(placed ? M * stride : batches * M * N, 0.0f);
          QuantizedProduct p;
          p.x = x.data();
          p.w = q.w.data<std::uint8_t>();
          p.scales = q.scales.data<float>();
          p.biases = q.biases->data<float>();
          p.out = out.data();
          p.M = M;
          p.N = N;
          p.K = K;
          p.format = {QuantizedMode::affine, 4, 64, ScaleType::float32};
          p.batches = batches;
          // Both batches read the same activations.
          std::vector<std::int64_t> xOffsets(batches, 0), wOffsets{0, 0}, groupOffsets{0, 0};
          p.xOffsets = xOffsets.data();
          if (sameWeights) {
            p.wOffsets = wOffsets.data();
            p.scaleOffsets = groupOffsets.data();
            p.biasOffsets = groupOffsets.data();
          }
          std::vector<std::int64_t> outOffsets{0, N}, outStrides(batches, stride);
          if (placed) {
            p.outOffsets = outOffsets.data();
            p.outRowStrides = outStrides.data();
          }
          Seen seen;
          seen.p = &p;
          seen.calls.assign(batches * N, 0);
          seen.snapshot.assign(out.size(), 0.0f);
          seen.at = at;
          p.afterRun = [](void* context, std::size_t batch, std::size_t row, std::size_t rows) {
            auto& s = *static_cast<Seen*>(context);
            std::lock_guard lock(s.mutex);
            if (row % 64 != 0 || rows % 64 != 0) ++s.misaligned;
            for (std::size_t r = row; r < row + rows; ++r) {
              ++s.calls[batch * s.p->N + r];
              for (int m = 0; m < s.p->M; ++m) {
                const std::size_t i = s.at(*s.p, batch, m, r);
                s.snapshot[i] = s.p->out[i];
              }
            }
          };
          p.afterRunContext = &seen;
          p.runMultiple = multiple;
          runQuantizedProduct(p, path);
          EXPECT_EQ(seen.misaligned, 0) << what;
          EXPECT_EQ(std::count(seen.calls.begin(), seen.calls.end(), 1),
                    static_cast<long>(seen.calls.size()))
              << what;
          EXPECT_EQ(seen.snapshot, out) << what;
          // The same values as the product's own layout gives.
          std::vector<float> plain(batches * M * N);
          QuantizedProduct q2 = p;
          q2.out = plain.data();
          q2.outOffsets = q2.outRowStrides = nullptr;
          q2.afterRun = nullptr;
          runQuantizedProduct(q2, path);
          for (std::size_t b = 0; b < batches; ++b)
            for (int m = 0; m < M; ++m)
              for (int r = 0; r < N; ++r)
                ASSERT_EQ(out[at(p, b, m, r)], plain[at(q2, b, m, r)]) << what;
        }
}

}  // namespace corlith::quantized_matmul_test
