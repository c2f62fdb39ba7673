// Rotating a projection's heads where they lie must give what reshaping, transposing and
// rotating gives, to the bit: attention layers take either route by their rotary layer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/nn/rope_kernel.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

TEST(RoPEHeads, EqualsRotatingTheTransposedHeadsBitwise) {
  struct Case {
    std::string name;
    int batch, length, heads, width, dims;
    bool traditional;
    int offset;
    bool freqs = false;
    bool sliced = false;  // x a slice of a wider projection
    mx::Dtype dtype = mx::float32;
  };
  const std::vector<Case> table = {
      {"one position", 1, 1, 9, 64, 64, false, 37},
      {"prompt, batch of two", 2, 17, 3, 64, 64, false, 0},
      {"pairs, partial rotation", 1, 5, 4, 80, 48, true, 12},
      {"periods", 1, 3, 2, 64, 64, false, 9, true},
      {"slice of a joint projection", 1, 4, 3, 32, 32, false, 250, false, true},
      {"bfloat16", 1, 6, 2, 64, 64, false, 3, false, false, mx::bfloat16},
  };
  int seed = 1;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const int features = c.heads * c.width;
    auto full = mx::astype(mx::random::normal({c.batch, c.length, features + (c.sliced ? 40 : 0)},
                                              mx::float32, 0.0, 1.0, mx::random::key(seed++)),
                           c.dtype);
    auto x = c.sliced ? mx::slice(full, {0, 0, 8}, {c.batch, c.length, 8 + features}) : full;
    mx::eval(x);
    std::optional<mx::array> freqs;
    std::optional<float> base = 10000.0f;
    if (c.freqs) {
      freqs = mx::power(mx::array(500.0f), mx::arange(0, c.dims, 2, mx::float32) / c.dims);
      base = std::nullopt;
    }
    auto heads =
        mx::transpose(mx::reshape(x, {c.batch, c.length, c.heads, c.width}), {0, 2, 1, 3});
    auto want = nn::rope(heads, c.dims, c.traditional, base, 1.0f, c.offset, freqs);
    auto got = nn::ropeHeads(x, c.heads, c.dims, c.traditional, base, 1.0f, c.offset, freqs);
    // The primitive reads the projection itself: no reshape or transpose in between.
    ASSERT_FALSE(got.inputs().empty());
    EXPECT_EQ(got.inputs()[0].id(), x.id());
    ASSERT_EQ(got.shape(), (mx::Shape{c.batch, c.heads, c.length, c.width}));
    EXPECT_EQ(got.dtype(), want.dtype());
    EXPECT_TRUE(mx::array_equal(got, want).item<bool>());
  }
}

TEST(RoPEHeads, GradientEqualsTheComposition) {
  auto x = mx::random::normal({1, 3, 2 * 32}, mx::float32, 0.0, 1.0, mx::random::key(7));
  auto cotangent = mx::random::normal({1, 2, 3, 32}, mx::float32, 0.0, 1.0, mx::random::key(8));
  auto ours = mx::vjp(
      [](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{nn::ropeHeads(in[0], 2, 32, false, 10000.0f, 1.0f, 4)};
      },
      {x}, {cotangent});
  auto composed = mx::vjp(
      [](const std::vector<mx::array>& in) {
        auto heads = mx::transpose(mx::reshape(in[0], {1, 3, 2, 32}), {0, 2, 1, 3});
        return std::vector<mx::array>{nn::ropeReference(heads, 32, false, 10000.0f, 1.0f, 4)};
      },
      {x}, {cotangent});
  EXPECT_LE(mx::max(mx::abs(ours.second[0] - composed.second[0])).item<float>(), 1e-5f);
}

}  // namespace
}  // namespace corlith
