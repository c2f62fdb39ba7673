// The greedy pick fused into a head's product (row_argmax.h): for float32, float16, bfloat16 and
// 4- and 8-bit weights it gives the pick of the product's own logits (argmaxLastAxis, itself
// pinned to mx::argmax) over random rows, ties spread over the threads' shares (the first index
// wins), NaN rows, all -inf and all-zero rows, up to 8 input rows, 262,144 weight rows and
// every kernel path of a half head; the logits themselves are never computed; and it declines
// what it cannot fuse.
#include "runtime/nn/row_argmax.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nn_test_support.h"
#include "runtime/nn/argmax_kernel.h"
#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/vector_matrix_product.h"

namespace corlith::row_argmax_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

using nn_test::kInf;
using nn_test::kNan;

enum class Kind { float32, float16, bfloat16, q4, q8 };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::float32:
      return "float32";
    case Kind::float16:
      return "float16";
    case Kind::bfloat16:
      return "bfloat16";
    case Kind::q4:
      return "4-bit";
    case Kind::q8:
      return "8-bit";
  }
  return "?";
}

bool quantized(Kind k) { return k == Kind::q4 || k == Kind::q8; }

// The head's product x · wᵀ as the layers build it, from float32 weights `w` [N, K].
std::function<mx::array(const mx::array&)> head(Kind kind, const std::vector<float>& w, int N,
                                                int K) {
  mx::array weights(w.data(), {N, K}, mx::float32);
  switch (kind) {
    case Kind::float32:
      mx::eval(weights);
      return [weights](const mx::array& x) { return matmulTransposedWeight(x, weights); };
    case Kind::float16:
    case Kind::bfloat16: {
      auto half = mx::astype(weights, kind == Kind::float16 ? mx::float16 : mx::bfloat16);
      mx::eval(half);
      return [half](const mx::array& x) { return matmulTransposedWeight(x, half); };
    }
    default: {
      const int bits = kind == Kind::q4 ? 4 : 8;
      // Half scales for 4 bits, as loading keeps them; float32 for 8.
      auto source = kind == Kind::q4 ? mx::astype(weights, mx::float16) : weights;
      auto q = mx::quantize(source, 64, bits);
      mx::eval(q);
      return [q, bits](const mx::array& x) {
        return quantizedMatmul(x, q[0], q[1], q[2], true, 64, bits, "affine");
      };
    }
  }
}

std::vector<std::uint32_t> values(const mx::array& picks) {
  auto flat = mx::flatten(mx::astype(picks, mx::uint32));
  mx::eval(flat);
  return std::vector<std::uint32_t>(flat.data<std::uint32_t>(),
                                    flat.data<std::uint32_t>() + flat.size());
}

std::vector<float> normals(std::size_t n, unsigned seed) {
  // The large head's 168 M values are drawn once.
  static std::vector<float> last;
  static std::pair<std::size_t, unsigned> lastKey{0, 0};
  if (lastKey == std::make_pair(n, seed)) return last;
  auto a = mx::random::normal({static_cast<int>(n)}, mx::float32, mx::random::key(seed));
  mx::eval(a);
  std::vector<float> v(a.data<float>(), a.data<float>() + n);
  if (n >= (std::size_t{1} << 24)) {
    last = v;
    lastKey = {n, seed};
  }
  return v;
}

enum class Pattern { random, ties, nan, minusInfinity, zeros };

struct Case {
  Kind kind;
  int N, K, rows;
  Pattern pattern;
};

std::string describe(const Case& c) {
  const char* patterns[] = {"random", "ties", "NaN", "-inf", "zeros"};
  return std::string(kindName(c.kind)) + " " + std::to_string(c.N) + " x " + std::to_string(c.K) +
         ", " + std::to_string(c.rows) + " rows, " + patterns[static_cast<int>(c.pattern)];
}

// Fused and unfused picks of one case: equal, with the logits left uncomputed.
void expectSamePicks(const Case& c, unsigned seed) {
  SCOPED_TRACE(describe(c));
  auto w = normals(static_cast<std::size_t>(c.N) * c.K, seed);
  auto x = normals(static_cast<std::size_t>(c.rows) * c.K, seed + 1);
  std::optional<std::uint32_t> expectedFirst;
  if (c.pattern == Pattern::zeros) {
    std::fill(w.begin(), w.end(), 0.0f);
    expectedFirst = 0;
  }
  if (c.pattern == Pattern::minusInfinity) {
    for (float& v : w) v = std::fabs(v) + 0.125f;
    for (int r = 0; r < c.rows; ++r) x[static_cast<std::size_t>(r) * c.K] = -kInf;
    expectedFirst = 0;
  }
  if (c.pattern == Pattern::nan) {
    for (int at : {c.N / 2 + 1, c.N - 1}) w[static_cast<std::size_t>(at) * c.K + c.K / 2] = kNan;
    expectedFirst = c.N / 2 + 1;
  }
  if (c.pattern == Pattern::ties) {
    // Input row 0's best weight row copied to places spread over the threads' shares: the
    // first of them wins.
    auto plain = values(
        argmaxLastAxis(head(c.kind, w, c.N, c.K)(mx::array(x.data(), {c.rows, c.K}, mx::float32))));
    const std::uint32_t best = plain[0];
    std::uint32_t first = best;
    for (int at : {c.N - 1, c.N / 2 + 3, c.N / 3, c.N / 7 + 1}) {
      if (at < 0 || at >= c.N || static_cast<std::uint32_t>(at) == best) continue;
      std::copy_n(w.begin() + static_cast<std::ptrdiff_t>(best) * c.K, c.K,
                  w.begin() + static_cast<std::ptrdiff_t>(at) * c.K);
      first = std::min<std::uint32_t>(first, at);
    }
    expectedFirst = first;
  }
  auto product = head(c.kind, w, c.N, c.K);
  mx::array input(x.data(), {c.rows, c.K}, mx::float32);
  auto logits = product(input);
  auto fused = argmaxFromProduct(logits);
  ASSERT_TRUE(fused.has_value());
  EXPECT_EQ(fused->dtype(), mx::uint32);
  EXPECT_EQ(fused->shape(), (mx::Shape{c.rows}));
  auto got = values(*fused);
  EXPECT_EQ(logits.status(), mx::array::Status::unscheduled) << "the logits were computed";
  auto want = values(argmaxLastAxis(product(input)));
  EXPECT_EQ(got, want);
  if (expectedFirst) {
    EXPECT_EQ(want[0], *expectedFirst) << "the case does not test what it says";
  }
}

TEST(FusedArgmax, EqualsThePickOfTheProductsLogits) {
  std::vector<Case> cases;
  unsigned seed = 1;
  for (Kind kind : {Kind::float32, Kind::float16, Kind::bfloat16, Kind::q4, Kind::q8}) {
    // Quantized widths are whole groups of 64; the float ones also off every vector width.
    std::vector<int> widths =
        quantized(kind) ? std::vector<int>{64, 640} : std::vector<int>{1, 33, 100, 640};
    for (int K : widths)
      for (int N : {1, 7, 1000, 40961})
        for (int rows : {1, 3, 8})
          if (N < 40961 || K <= 100) cases.push_back({kind, N, K, rows, Pattern::random});
    for (Pattern p : {Pattern::ties, Pattern::zeros})
      for (int rows : {1, 5}) cases.push_back({kind, 40961, 128, rows, p});
    if (!quantized(kind))
      for (Pattern p : {Pattern::nan, Pattern::minusInfinity})
        for (int rows : {1, 2}) cases.push_back({kind, 40961, 96, rows, p});
  }
  for (const Case& c : cases) expectSamePicks(c, ++seed);
}

TEST(FusedArgmax, LargeVocabularyHead) {
  // A 270M Gemma 3's 262,144 rows (of 128 here, not 640, to keep the test short).
  for (Kind kind : {Kind::float16, Kind::q4, Kind::q8})
    for (int rows : {1, 2}) expectSamePicks({kind, 262144, 128, rows, Pattern::ties}, 7);
}

TEST(FusedArgmax, HalfHeadOnEveryPath) {
  // The vector paths' values and the scalar loop's, each fused as the product computes them.
  const int N = 20011, K = 96;
  auto w = normals(static_cast<std::size_t>(N) * K, 21);
  for (int at : {N - 1, N / 2, 17}) std::copy_n(w.begin(), K, w.begin() + at * K);
  auto half = mx::astype(mx::array(w.data(), {N, K}, mx::float32), mx::float16);
  auto x = mx::random::normal({3, K}, mx::float32, mx::random::key(22));
  mx::eval(half, x);
  for (KernelPath path : availableKernelPaths()) {
    SCOPED_TRACE(kernelPathName(path));
    auto logits = halfWeightMatmul(x, half, path);
    auto fused = argmaxFromProduct(logits);
    ASSERT_TRUE(fused.has_value());
    EXPECT_EQ(values(*fused), values(argmaxLastAxis(halfWeightMatmul(x, half, path))));
    EXPECT_EQ(logits.status(), mx::array::Status::unscheduled);
  }
}

TEST(FusedArgmax, ThroughViewsThatKeepTheValues) {
  auto w = normals(3000 * 64, 5);
  auto product = head(Kind::float16, w, 3000, 64);
  // A decode step: [rows, 1, vocabulary], its last position sliced whole and squeezed.
  auto x = mx::random::normal({2, 1, 64});
  auto logits = product(x);
  auto last = mx::squeeze(mx::slice(logits, {0, 0, 0}, {2, 1, 3000}), 1);
  auto fused = argmaxFromProduct(last);
  ASSERT_TRUE(fused.has_value());
  EXPECT_EQ(fused->shape(), (mx::Shape{2}));
  EXPECT_EQ(values(*fused), values(argmaxLastAxis(mx::squeeze(product(x), 1))));
  auto reshaped = argmaxFromProduct(mx::reshape(product(x), {2, 3000}));
  ASSERT_TRUE(reshaped.has_value());
  EXPECT_EQ(values(*reshaped), values(*fused));
}

TEST(FusedArgmax, DeclinesWhatItCannotFuse) {
  auto w = normals(500 * 64, 9);
  mx::array weights(w.data(), {500, 64}, mx::float32);
  auto half = mx::astype(weights, mx::float16);
  mx::eval(weights, half);
  const auto before = fusedArgmaxCount();
  struct Declined {
    std::string name;
    std::function<mx::array()> logits;
  };
  const std::vector<Declined> declined = {
      {"more than 8 rows",
       [&] {
         return matmulTransposedWeight(mx::random::normal({9, 64}), half);
       }},
      {"a partial slice",
       [&] {
         auto l = matmulTransposedWeight(mx::random::normal({1, 3, 64}), half);
         return mx::slice(l, {0, 2, 0}, {1, 3, 500});
       }},
      {"a slice of part of the vocabulary",
       [&] {
         auto l = matmulTransposedWeight(mx::random::normal({1, 64}), weights);
         return mx::slice(l, {0, 0}, {1, 499});
       }},
      {"scaled logits",
       [&] {
         return mx::multiply(matmulTransposedWeight(mx::random::normal({1, 64}), weights),
                             mx::array(2.0f));
       }},
      {"computed logits",
       [&] {
         auto l = matmulTransposedWeight(mx::random::normal({1, 64}), weights);
         mx::eval(l);
         return l;
       }},
      {"3-bit weights",
       [&] {
         auto q = mx::quantize(weights, 64, 3);
         return quantizedMatmul(mx::random::normal({1, 64}), q[0], q[1], q[2], true, 64, 3,
                                "affine");
       }},
      {"float32 activations kept",
       [&] {
         auto q = mx::quantize(weights, 64, 4);
         QuantizedProductOptions options;
         options.roundActivations = false;
         return quantizedMatmul(mx::random::normal({1, 64}), q[0], q[1], q[2], true, 64, 4,
                                "affine", options);
       }},
      {"not a product",
       [&] {
         return mx::random::normal({1, 500});
       }},
  };
  for (const auto& d : declined) EXPECT_FALSE(argmaxFromProduct(d.logits()).has_value()) << d.name;
  EXPECT_EQ(fusedArgmaxCount(), before);
}

}  // namespace

}  // namespace corlith::row_argmax_test
