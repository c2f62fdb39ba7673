// Rotating a projection's heads where they lie must give what reshaping, transposing and
// rotating gives, to the bit: attention layers take either route by their rotary layer.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/rope_kernel.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Each case builds the expected result by the long route (reshape, transpose, nn::rope) and
// compares ropeHeads on the unsplit projection with it exactly, with no tolerance, in float32 and
// bfloat16 alike.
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
    // A sliced case skips 8 features at the front and leaves 32 at the end: 3 heads of 32 take 96
    // of 136 features, so successive positions lie further apart than the features being rotated.
    auto x = c.sliced ? mx::slice(full, {0, 0, 8}, {c.batch, c.length, 8 + features}) : full;
    mx::eval(x);
    std::optional<mx::array> freqs;
    std::optional<float> base = 10000.0f;
    // Exactly one of base and freqs is set in each case, so explicit periods replace the base
    // rather than add to it.
    if (c.freqs) {
      // One period per rotated pair: dims 64 gives 32 values, 500^(i/64) for i = 0, 2, ... 62,
      // rising from 1 to about 412.
      freqs = mx::power(mx::array(500.0f), mx::arange(0, c.dims, 2, mx::float32) / c.dims);
      base = std::nullopt;
    }
    auto heads = mx::transpose(mx::reshape(x, {c.batch, c.length, c.heads, c.width}), {0, 2, 1, 3});
    auto want = nn::rope(heads, c.dims, c.traditional, base, 1.0f, c.offset, freqs);
    auto got = nn::ropeHeads(x, c.heads, c.dims, c.traditional, base, 1.0f, c.offset, freqs);
    // The primitive reads the projection itself: no reshape or transpose in between.
    ASSERT_FALSE(got.inputs().empty());
    // This must come before the comparison below, because evaluating an array detaches it from its
    // inputs.
    EXPECT_EQ(got.inputs()[0].id(), x.id());
    // The heads axis moves ahead of the positions: in the first case {1, 1, 576} becomes {1, 9, 1,
    // 64}.
    ASSERT_EQ(got.shape(), (mx::Shape{c.batch, c.heads, c.length, c.width}));
    // Checked separately because array_equal promotes differing types before comparing and would
    // not notice a widened result.
    EXPECT_EQ(got.dtype(), want.dtype());
    EXPECT_TRUE(mx::array_equal(got, want).item<bool>());
  }
}

TEST(RoPEHeads, GradientEqualsTheComposition) {
  auto x = mx::random::normal({1, 3, 2 * 32}, mx::float32, 0.0, 1.0, mx::random::key(7));
  // The cotangent has the shape of the output, {1, 2, 3, 32}, not that of the input, {1, 3, 64}.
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
  // Gradients are held to a largest elementwise difference of 1e-5, not to bitwise equality as the
  // forward results are.
  EXPECT_LE(mx::max(mx::abs(ours.second[0] - composed.second[0])).item<float>(), 1e-5f);
}

// One layer's queries and keys in one node: each equals its own ropeHeads, to the bit, also for
// slices of one joint projection (q, k and v side by side) and half precision.
TEST(RoPEHeads, QueryAndKeyPairEqualsEachAlone) {
  struct Case {
    std::string name;
    int length, queryHeads, keyHeads, width, dims;
    bool traditional;
    int offset;
    mx::Dtype dtype = mx::float32;
  };
  const std::vector<Case> table = {
      {"one position, grouped heads", 1, 9, 3, 64, 64, false, 271},
      {"prompt", 7, 4, 2, 32, 32, false, 0},
      {"pairs, partial rotation", 2, 6, 6, 48, 32, true, 5},
      {"bfloat16", 1, 8, 2, 64, 64, false, 40, mx::bfloat16},
  };
  int seed = 100;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // With 9 query and 3 key heads of width 64, qf is 576 and kf 192, so the joint projection has
    // 576 + 2 * 192 = 960 features; the last 192 stand for the values and are not rotated.
    const int qf = c.queryHeads * c.width, kf = c.keyHeads * c.width;
    auto joint = mx::astype(mx::random::normal({1, c.length, qf + 2 * kf}, mx::float32, 0.0, 1.0,
                                               mx::random::key(seed++)),
                            c.dtype);
    mx::eval(joint);
    auto q = mx::slice(joint, {0, 0, 0}, {1, c.length, qf});
    auto k = mx::slice(joint, {0, 0, qf}, {1, c.length, qf + kf});
    auto pair = nn::ropeHeadsPair(q, k, c.queryHeads, c.keyHeads, c.dims, c.traditional, 10000.0f,
                                  1.0f, c.offset);
    auto wantQ = nn::ropeHeads(q, c.queryHeads, c.dims, c.traditional, 10000.0f, 1.0f, c.offset);
    auto wantK = nn::ropeHeads(k, c.keyHeads, c.dims, c.traditional, 10000.0f, 1.0f, c.offset);
    // Equal ids show that both outputs come from one primitive. Compare them before anything is
    // evaluated: evaluation drops the primitive, and two empty ids would match whatever built the
    // arrays.
    EXPECT_EQ(pair[0].primitive_id(), pair[1].primitive_id());
    ASSERT_EQ(pair[0].shape(), wantQ.shape());
    ASSERT_EQ(pair[1].shape(), wantK.shape());
    EXPECT_TRUE(mx::array_equal(pair[0], wantQ).item<bool>());
    EXPECT_TRUE(mx::array_equal(pair[1], wantK).item<bool>());
  }
}

TEST(RoPEHeads, PairGradientsEqualTheComposition) {
  auto q = mx::random::normal({1, 3, 4 * 16}, mx::float32, 0.0, 1.0, mx::random::key(17));
  auto k = mx::random::normal({1, 3, 2 * 16}, mx::float32, 0.0, 1.0, mx::random::key(18));
  // Builds the same loss over either route, so that the two gradients can differ only through the
  // rotation.
  auto loss = [](bool paired) {
    return [paired](const std::vector<mx::array>& in) {
      std::array<mx::array, 2> r =
          paired ? nn::ropeHeadsPair(in[0], in[1], 4, 2, 16, false, 10000.0f, 1.0f, 6)
                 : std::array<mx::array, 2>{nn::ropeHeads(in[0], 4, 16, false, 10000.0f, 1.0f, 6),
                                            nn::ropeHeads(in[1], 2, 16, false, 10000.0f, 1.0f, 6)};
      // Summing gives the scalar that value_and_grad needs. Squaring one output and cubing the
      // other sends back different cotangents, 2r and 3r^2, so a pair gradient that mixed up
      // queries and keys would show.
      return std::vector<mx::array>{mx::sum(mx::square(r[0])) + mx::sum(r[1] * r[1] * r[1])};
    };
  };
  // Argument numbers {0, 1} ask for gradients of both q and k, returned in that order in second.
  auto ours = mx::value_and_grad(loss(true), {0, 1})({q, k}).second;
  auto theirs = mx::value_and_grad(loss(false), {0, 1})({q, k}).second;
  for (int i = 0; i < 2; ++i)
    EXPECT_LE(mx::max(mx::abs(ours[i] - theirs[i])).item<float>(), 1e-5f) << "input " << i;
}

}  // namespace
}  // namespace corlith
