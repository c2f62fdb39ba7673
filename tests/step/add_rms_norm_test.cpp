// The residual sum and its RMS norm in one primitive must be, bit for bit, the add and the norm.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/rms_norm_kernel.h"
#include "step_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using step_test::normal;

// array_equal promotes differing dtypes before it compares, so the dtype is checked first: a
// bfloat16 result would otherwise match its float32 widening. item evaluates both graphs.
bool bitwiseEqual(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() && mx::array_equal(a, b).item<bool>();
}

TEST(AddRMSNorm, EqualsTheAddAndTheNormBitwise) {
  struct Case {
    std::string name;
    mx::Shape shape;
    bool weight;
    bool transposedA = false;
    mx::Dtype dtype = mx::float32;
    // Primitive expected behind the normed output; the bfloat16 row names the plain norm's
    // instead.
    const char* node = "AddRMSNormKernel";
  };
  const std::vector<Case> table = {
      {"decode row", {1, 1, 576}, true},
      {"prompt rows, odd width", {2, 13, 100}, true},
      {"no weight", {3, 5, 64}, false},
      {"strided residual", {4, 6, 48}, true, true},
      {"bfloat16 takes the add and the norm",
       {1, 2, 64},
       true,
       false,
       mx::bfloat16,
       "RMSNormKernel"},
  };
  int seed = 1;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto a = mx::astype(normal(c.shape, seed++) * 4.0f, c.dtype);
    if (c.transposedA) {
      // The swap back restores shape and values but not the layout: {4, 6, 48} is stored as {6, 4,
      // 48}, so the strides become 48, 192, 1 instead of 288, 48, 1.
      auto stored = mx::contiguous(mx::swapaxes(a, 0, 1));
      mx::eval(stored);
      a = mx::swapaxes(stored, 0, 1);
    }
    auto b = mx::astype(normal(c.shape, seed++), c.dtype);
    std::optional<mx::array> w;
    if (c.weight) w = mx::astype(normal({c.shape.back()}, seed++), c.dtype);
    auto [sum, normed] = nn::addRmsNorm(a, b, w, 1e-5f);
    // Read before any evaluation, since MLX drops an array's primitive once it is computed.
    EXPECT_STREQ(normed.primitive().name(), c.node);
    auto wantSum = mx::add(a, b);
    auto wantNormed = nn::rmsNorm(wantSum, w, 1e-5f);
    EXPECT_TRUE(bitwiseEqual(sum, wantSum));
    EXPECT_TRUE(bitwiseEqual(normed, wantNormed));
  }
}

TEST(AddRMSNorm, GradientsEqualTheComposition) {
  auto a = normal({2, 3, 32}, 50), b = normal({2, 3, 32}, 51), w = normal({32}, 52);
  // One cotangent per output, so the gradients join the paths through the sum and through the
  // norm.
  std::vector<mx::array> cotangents{normal({2, 3, 32}, 53), normal({2, 3, 32}, 54)};
  auto ours = mx::vjp(
      [](const std::vector<mx::array>& in) {
        auto [s, n] = nn::addRmsNorm(in[0], in[1], in[2], 1e-5f);
        return std::vector<mx::array>{s, n};
      },
      {a, b, w}, cotangents);
  auto composed = mx::vjp(
      [](const std::vector<mx::array>& in) {
        auto s = mx::add(in[0], in[1]);
        return std::vector<mx::array>{s, nn::rmsNormReference(s, in[2], 1e-5f)};
      },
      {a, b, w}, cotangents);
  // Order a, b, w as in the primals. The backward passes may round differently, hence a tolerance
  // rather than equal bits.
  for (int i = 0; i < 3; ++i)
    EXPECT_LE(mx::max(mx::abs(ours.second[i] - composed.second[i])).item<float>(), 1e-4f) << i;
}

}  // namespace
}  // namespace corlith
