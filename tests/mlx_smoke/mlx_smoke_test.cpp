// What this build of MLX does on the CPU; docs/MLX_CPU.md records the results.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/temp_names.h"

namespace mx = mlx::core;

TEST(MLXSmoke, MatmulOnCpu) {
  auto a = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  auto c = mx::matmul(a, a);
  // MLX is lazy: the product has to be evaluated before data() can be read. Squaring [[1, 2], [3,
  // 4]] gives [[7, 10], [15, 22]], and the first and last entries are checked.
  mx::eval(c);
  EXPECT_FLOAT_EQ(c.data<float>()[0], 7.0f);
  EXPECT_FLOAT_EQ(c.data<float>()[3], 22.0f);
}

TEST(MLXSmoke, AffineQuantizedMatmulMatchesDequantized) {
  mx::random::seed(3);
  auto w = mx::random::normal({64, 128});
  auto x = mx::random::normal({4, 128});
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    auto q = mx::quantize(w, 64, bits);
    // The true flag multiplies by the transpose of w, [4, 128] by [128, 64], so the reference has
    // to transpose the dequantized matrix itself. Each row of 128 columns holds two groups of 64.
    auto y = mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, bits);
    auto wd = mx::dequantize(q[0], q[1], q[2], 64, bits);
    auto ref = mx::matmul(x, mx::transpose(wd));
    EXPECT_TRUE(mx::allclose(y, ref, 1e-4, 1e-4).item<bool>()) << "bits " << bits;
  }
}

TEST(MLXSmoke, FastAttentionAndCompile) {
  auto q = mx::random::normal({1, 4, 8, 16});
  auto k = mx::random::normal({1, 4, 8, 16});
  auto v = mx::random::normal({1, 4, 8, 16});
  // The scale 0.25 is 1 / sqrt(16) for a head width of 16.
  auto o = mx::fast::scaled_dot_product_attention(q, k, v, 0.25f, "causal");
  EXPECT_EQ(o.shape(), (mx::Shape{1, 4, 8, 16}));
  auto f = mx::compile(
      [](const std::vector<mx::array>& xs) { return std::vector<mx::array>{mx::exp(xs[0]) * 2}; });
  // exp(0) · 2 = 2, so the compiled function must keep both operations.
  auto r = f({mx::array(0.0f)});
  EXPECT_FLOAT_EQ(r[0].item<float>(), 2.0f);
}

TEST(MLXSmoke, SafetensorsRoundTripWithMetadata) {
  auto path =
      corlith::test_support::uniqueTempPath("corlith_smoke").replace_extension(".safetensors");
  std::unordered_map<std::string, mx::array> arrays{{"w", mx::arange(6.0f)}};
  std::unordered_map<std::string, std::string> meta{{"format", "mlx"}};
  mx::save_safetensors(path.string(), arrays, meta);
  auto [loaded, loadedMeta] = mx::load_safetensors(path.string());
  EXPECT_EQ(loadedMeta.at("format"), "mlx");
  EXPECT_TRUE(mx::array_equal(loaded.at("w"), mx::arange(6.0f)).item<bool>());
  // Loaded arrays are read from the file when they are evaluated, so it may go only after the
  // comparison. A failed EXPECT does not end the test, so this line is still reached.
  std::filesystem::remove(path);
}
