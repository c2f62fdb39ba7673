// Gemma norm, residual clip, logit soft-cap and the shared KV state.
#include "runtime/layers/gemma_layers.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "runtime/layers/gemma4_shared_kv_state.h"

namespace mx = mlx::core;
using namespace corlith::layers;

TEST(GemmaLayers, RMSNormScalesByOnePlusWeight) {
  gemma::RMSNorm norm(4, 1e-6f);
  EXPECT_EQ(norm.weight.dtype(), mx::float32);
  EXPECT_TRUE(norm.parameterMap().count("weight"));
  auto x = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4});
  // The root mean square of 1, 2, 3, 4 is sqrt(30 / 4), about 2.739. The epsilon of 1e-6 is far
  // too small to matter beside 7.5.
  float r = std::sqrt(30.0f / 4.0f);
  // The factor of 2 is one plus an initial weight of 1.
  EXPECT_TRUE(
      mx::allclose(norm(x), mx::divide(mx::multiply(x, mx::array(2.0f)), mx::array(r)), 1e-5, 1e-5)
          .item<bool>());
  // The factors become 1, 0, 2 and 1.5: a weight of 0 leaves the normalised value alone and -1
  // removes it.
  norm.weight = mx::array({0.0f, -1.0f, 1.0f, 0.5f});
  auto expected = mx::multiply(mx::divide(x, mx::array(r)), mx::array({1.0f, 0.0f, 2.0f, 1.5f}));
  EXPECT_TRUE(mx::allclose(norm(x), expected, 1e-5, 1e-5).item<bool>());
}

TEST(GemmaLayers, ClipResidual) {
  auto big = mx::array({60000.0f, -60000.0f, 1.0f});
  auto add = mx::array({10000.0f, -10000.0f, 2.0f});
  // 60000 + 10000 passes 65504, the largest finite float16, and would turn into infinity. The clip
  // holds it at the limit with its sign, while 1 + 2 stays 3.
  auto half = gemma::clipResidual(mx::astype(big, mx::float16), mx::astype(add, mx::float16));
  EXPECT_EQ(half.dtype(), mx::float16);
  auto h = mx::astype(half, mx::float32);
  EXPECT_TRUE(mx::array_equal(h, mx::array({65504.0f, -65504.0f, 3.0f})).item<bool>());
  auto f = gemma::clipResidual(big, add);
  EXPECT_EQ(f.dtype(), mx::float32);
  EXPECT_EQ(mx::take(f, 0).item<float>(), 70000.0f);
  auto bf = gemma::clipResidual(mx::astype(big, mx::bfloat16), mx::astype(add, mx::bfloat16));
  // bfloat16 has the range of float32, so nothing is clipped, but its steps are coarse. The inputs
  // round to 59904 and 9984, and their sum to 69632, hence a lower bound and not 70000.
  EXPECT_GT(mx::take(mx::astype(bf, mx::float32), 0).item<float>(), 69000.0f);
  // Only x's dtype decides: float32 x with a float16 y is a plain sum.
  auto mixed = gemma::clipResidual(big, mx::astype(add, mx::float16));
  EXPECT_EQ(mixed.dtype(), mx::float32);
  EXPECT_EQ(mx::take(mixed, 0).item<float>(), 70000.0f);
}

TEST(GemmaLayers, LogitSoftcap) {
  auto x = mx::array({1000.0f, -1000.0f, 0.0f, 15.0f});
  // The cap is 30 · tanh(x / 30). 1000 / 30 is about 33, where tanh is 1 in float32, and 15 / 30
  // gives 30 · tanh(0.5), about 13.86.
  auto expected = mx::array({30.0f, -30.0f, 0.0f, 30.0f * std::tanh(0.5f)});
  auto cap = mx::array(30.0f);
  EXPECT_TRUE(mx::allclose(gemma4LogitSoftcap(x, cap), expected, 1e-5, 1e-5).item<bool>());
  EXPECT_TRUE(mx::allclose(gemma4LogitSoftcap(x, 30.0f), expected, 1e-5, 1e-5).item<bool>());
  for (auto dt : {mx::bfloat16, mx::float16}) {
    // These inputs are exact in both half formats, so the tight tolerance can stay as long as the
    // work is done in float32.
    auto r = gemma4LogitSoftcap(mx::astype(x, dt), cap);
    EXPECT_EQ(r.dtype(), mx::float32);
    EXPECT_TRUE(mx::allclose(r, expected, 1e-5, 1e-5).item<bool>());
    EXPECT_EQ(gemma4LogitSoftcap(mx::astype(x, dt), 30.0f).dtype(), mx::float32);
  }
  // A cap that is not float32 keeps the plain expression and its dtype.
  auto halfCap = gemma4LogitSoftcap(mx::astype(x, mx::float16), mx::array(30.0f, mx::float16));
  EXPECT_EQ(halfCap.dtype(), mx::float16);
  EXPECT_TRUE(mx::allclose(mx::astype(halfCap, mx::float32), expected, 1e-2, 1e-2).item<bool>());
}

TEST(GemmaLayers, SharedKVStateLength) {
  Gemma4SharedKVState regular{
      Gemma4SharedKVState::Regular{mx::zeros({1, 2, 7, 16}), mx::zeros({1, 2, 7, 16})}};
  // The length is the second axis from the end, here 7 of [1, 2, 7, 16].
  EXPECT_EQ(regular.sequenceLength(), 7);
  // 16 values of 4 bits are 64 bits, so a row packs into two uint32 words and has one scale.
  Gemma4SharedKVState::QuantizedTriple keys{mx::zeros({1, 2, 9, 2}, mx::uint32),
                                            mx::zeros({1, 2, 9, 1}), std::nullopt};
  Gemma4SharedKVState quantized{Gemma4SharedKVState::Quantized{keys, keys, 16, 4, "affine"}};
  EXPECT_EQ(quantized.sequenceLength(), 9);
  Gemma4SharedKVState::QuantizedTriple flat{mx::zeros({11, 2}, mx::uint32), mx::zeros({11, 1}),
                                            std::nullopt};
  // With only two axes the length is still found, because it is counted from the end: 11 of [11,
  // 2].
  EXPECT_EQ((Gemma4SharedKVState{Gemma4SharedKVState::Quantized{flat, flat, 16, 4, "affine"}}
                 .sequenceLength()),
            11);
}
