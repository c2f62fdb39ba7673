// Layers against plain MLX arithmetic, and quantization of layers and trees.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "runtime/nn/activations.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"
#include "runtime/nn/quantize.h"

namespace corlith::layers_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {
// The one tolerance serves as both the relative and the absolute bound, so a pair passes when |a -
// b| <= tol + tol * |b|. That makes b the reference side. Shapes that broadcast also compare as
// close, which is why shapes that matter get their own check. item() forces the lazy comparison to
// run.
bool close(const mx::array& a, const mx::array& b, double tol = 1e-5) {
  return mx::allclose(a, b, tol, tol).item<bool>();
}
}  // namespace

TEST(Layers, LinearWithAndWithoutBias) {
  // Weights are stored as {outputs, inputs}, so each row yields one output: 1*1 + 2*0 - 3 = -2 and
  // 4 - 6 = -2. The bias below then turns these into 8 and 18.
  auto w = mx::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3});
  auto x = mx::array({1.0f, 0.0f, -1.0f}, {1, 3});
  Linear plain(w, std::nullopt);
  EXPECT_TRUE(close(plain(x), mx::array({-2.0f, -2.0f}, {1, 2})));
  Linear biased(w, mx::array({10.0f, 20.0f}));
  EXPECT_TRUE(close(biased(x), mx::array({8.0f, 18.0f}, {1, 2})));
  Linear made(16, 8);
  EXPECT_EQ(made.weight.shape(), (mx::Shape{8, 16}));
  ASSERT_TRUE(made.bias);
  EXPECT_EQ(made.inputDims(), 16);
  // 0.25 is 1/sqrt(16), with 16 the input width. The check bounds the largest magnitude, so it
  // needs no fixed seed.
  EXPECT_LE(mx::max(mx::abs(made.weight)).item<float>(), 0.25f);
}

TEST(Layers, EmbeddingLookupAndTiedHead) {
  // Row i holds 3i, 3i+1, 3i+2, so a wrong row or column shows up directly in the values: id 3
  // must give 9, 10, 11.
  auto w = mx::reshape(mx::arange(12.0f), {4, 3});
  Embedding e(w);
  auto rows = e(mx::array({3, 0}, {1, 2}));
  EXPECT_EQ(rows.shape(), (mx::Shape{1, 2, 3}));
  EXPECT_TRUE(close(rows, mx::array({9.0f, 10.0f, 11.0f, 0.0f, 1.0f, 2.0f}, {1, 2, 3})));
  // The tied head multiplies by the transposed table. The unit vector picks column 0 of each row,
  // hence 0, 3, 6, 9: one logit per table entry.
  auto logits = e.asLinear(mx::array({1.0f, 0.0f, 0.0f}, {1, 3}));
  EXPECT_TRUE(close(logits, mx::array({0.0f, 3.0f, 6.0f, 9.0f}, {1, 4})));
}

TEST(Layers, Norms) {
  auto x = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4});
  RMSNorm rms(4, 1e-6f);
  // The root of 30/4 is about 2.739. The reference leaves out the epsilon, so the comparison uses
  // a looser tolerance.
  float r = std::sqrt((1 + 4 + 9 + 16) / 4.0f);
  EXPECT_TRUE(close(rms(x), mx::divide(x, mx::array(r)), 1e-4));
  LayerNorm ln(4, 1e-6f);
  // The mean is 2.5 and the squared deviations sum to 5. Dividing by 4, not by 3, gives the 1.25
  // used here.
  float sd = std::sqrt(1.25f);
  EXPECT_TRUE(
      close(ln(x), mx::array({-1.5f / sd, -0.5f / sd, 0.5f / sd, 1.5f / sd}, {1, 4}), 1e-4));
  // With the third argument false the layer has no parameters. Matching ln also shows that the
  // scale and shift of a fresh ln change nothing.
  LayerNorm bare(4, 1e-6f, false);
  EXPECT_TRUE(bare.parameters().empty());
  EXPECT_TRUE(close(bare(x), ln(x), 1e-5));
}

TEST(Layers, Activations) {
  auto x = mx::array({-2.0f, -0.5f, 0.0f, 1.0f, 3.0f});
  std::vector<float> xs{-2.0f, -0.5f, 0.0f, 1.0f, 3.0f};
  // Computes the expected values one scalar at a time from xs, so xs must repeat the values of x
  // in the same order. The name only labels a failure.
  auto expect = [&](const mx::array& y, auto f, const char* name) {
    std::vector<float> want;
    for (float v : xs) want.push_back(f(v));
    EXPECT_TRUE(close(y, mx::array(want.data(), {5}), 1e-5)) << name;
  };
  expect(
      silu(x), [](float v) { return v / (1 + std::exp(-v)); }, "silu");
  expect(
      gelu(x), [](float v) { return 0.5f * v * (1 + std::erf(v / std::sqrt(2.0f))); }, "gelu");
  expect(
      geluApproximate(x),
      [](float v) {
        return 0.5f * v * (1 + std::tanh(std::sqrt(2 / float(M_PI)) * (v + 0.044715f * v * v * v)));
      },
      "gelu approx");
  expect(
      relu2(x), [](float v) { return v > 0 ? v * v : 0.0f; }, "relu2");
  // With the same array as both arguments, the result is silu(v) * v, which is v * v / (1 +
  // exp(-v)).
  expect(
      swiglu(x, x), [](float v) { return v * v / (1 + std::exp(-v)); }, "swiglu");
  // Constants inside the function must not promote a half-width input to float32.
  EXPECT_EQ(gelu(mx::astype(x, mx::bfloat16)).dtype(), mx::bfloat16);
}

TEST(Layers, QuantizedLinearMatchesDequantizedMatmul) {
  mx::random::seed(7);
  struct Case {
    int groupSize, bits;
    const char* mode;
  };
  std::vector<Case> cases;
  // All three group sizes divide the 256 input width, into 8, 4 and 2 groups per row. This gives
  // 18 affine cases, and the other modes add three.
  for (int gs : {32, 64, 128})
    for (int bits : {2, 3, 4, 5, 6, 8}) cases.push_back({gs, bits, "affine"});
  cases.push_back({32, 4, "mxfp4"});
  cases.push_back({32, 8, "mxfp8"});
  cases.push_back({16, 4, "nvfp4"});
  Linear source(256, 16, true);
  auto x = mx::random::normal({3, 256});
  for (const auto& c : cases) {
    QuantizedLinear q(source, c.groupSize, c.bits, c.mode);
    // These are the per-group quantization offsets, not the layer's own bias, which every case
    // here keeps. Only affine mode has them.
    EXPECT_EQ(q.biases.has_value(), std::string(c.mode) == "affine") << c.mode;
    EXPECT_EQ(q.inputDims(), 256);
    // The reference multiplies by the layer's own dequantized weight, not by source.weight.
    // Rounding lost in quantizing therefore cancels out and the tolerance can stay tight even at 2
    // bits.
    auto ref = mx::add(mx::matmul(x, mx::transpose(q.dequantizedWeight())), *source.bias);
    EXPECT_TRUE(close(q(x), ref, 1e-4)) << c.mode << " " << c.groupSize << "/" << c.bits;
    EXPECT_TRUE(q.trainableParameters().empty());
  }
}

TEST(Layers, QuantizedEmbeddingLookupAndHead) {
  mx::random::seed(8);
  Embedding source(6, 64);
  QuantizedEmbedding q(source, 32, 4);
  auto table = mx::dequantize(q.weight, q.scales, q.biases, 32, 4);
  // Covers the last row and a repeated id. Ids out of order must still come back in the order
  // asked.
  auto ids = mx::array({5, 1, 1}, {3});
  EXPECT_TRUE(close(q(ids), mx::take(table, ids, 0)));
  auto h = mx::random::normal({2, 64});
  EXPECT_TRUE(close(q.asLinear(h), mx::matmul(h, mx::transpose(table)), 1e-4));
  EXPECT_EQ(q.dimensions(), 64);
}

namespace {
// The widths matter: 64 divides into groups of 32 or 64, while the 40 inputs of odd divide into
// neither. Tests rely on odd being registered last.
struct Pair : Module {
  std::shared_ptr<Embedding> embed;
  std::shared_ptr<Linear> up, odd;
  Pair() {
    registerModule("embed", embed, std::make_shared<Embedding>(8, 64));
    registerModule("up", up, std::make_shared<Linear>(64, 32));
    registerModule("odd", odd, std::make_shared<Linear>(40, 8));
  }
};
}  // namespace

TEST(Layers, QuantizeTreeWithPerLayerSettings) {
  Pair p;
  auto paths =
      quantize(p, [](const std::string& path, const Module&) -> std::optional<QuantizationSpec> {
        if (path == "up") return QuantizationSpec{32, 8, "affine"};
        if (path == "embed") return QuantizationSpec{64, 4, "affine"};
        return std::nullopt;
      });
  EXPECT_EQ(paths, (std::vector<std::string>{"embed", "up"}));
  // The slot is declared as a Linear, so only a cast tells whether the object in it was swapped
  // for the quantized kind.
  auto up = std::dynamic_pointer_cast<QuantizedLinear>(p.up);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->bits, 8);
  EXPECT_EQ(up->groupSize, 32);
  ASSERT_TRUE(std::dynamic_pointer_cast<QuantizedEmbedding>(p.embed));
  EXPECT_FALSE(std::dynamic_pointer_cast<QuantizedLinear>(p.odd));
  EXPECT_EQ(p.parameterMap().count("up.scales"), 1u);
  EXPECT_EQ(p.parameterMap().count("up.biases"), 1u);

  // A uniform setting skips widths that do not divide into groups.
  Pair all;
  // 64 inputs make one group of 64, but 40 do not fill one, so odd is left out of the result
  // without an error.
  EXPECT_EQ(quantize(all, QuantizationSpec{64, 4, "affine"}),
            (std::vector<std::string>{"embed", "up"}));

  // Forcing it names the layer.
  Pair forced;
  try {
    // A callback that returns settings for a path is taken as an explicit request, so a width that
    // does not fit is an error here rather than a skip.
    quantize(forced, [](const std::string&, const Module&) {
      return std::optional<QuantizationSpec>(QuantizationSpec{64, 4, "affine"});
    });
    FAIL();
  } catch (const ModuleError& e) {
    EXPECT_EQ(e.caseName(), "quantizationFailed");
    EXPECT_EQ(e.payload().at(0), "path: \"odd\"");
  }
  // embed precedes odd and would quantize without trouble, so swapping layers one by one would
  // already have changed it. Keeping it plain shows that a failure leaves the tree whole.
  EXPECT_FALSE(std::dynamic_pointer_cast<QuantizedEmbedding>(forced.embed));  // nothing replaced

  // Settings MLX does not have (affine 7 bits, nvfp4 with group 32) carry MLX's reason.
  for (auto node : {QuantizationSpec{64, 7, "affine"}, QuantizationSpec{32, 4, "nvfp4"}}) {
    Pair p2;
    try {
      quantize(p2, [&](const std::string& path, const Module&) {
        return path == "up" ? std::optional<QuantizationSpec>(node) : std::nullopt;
      });
      FAIL();
    } catch (const ModuleError& e) {
      EXPECT_EQ(e.caseName(), "quantizationFailed");
      EXPECT_NE(e.reason().find("[quantize]"), std::string::npos) << e.reason();
      // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
      // message is left open.
      EXPECT_EQ(e.message().rfind("Cannot quantize up: ", 0), 0u) << e.message();
    }
  }
}

}  // namespace corlith::layers_test
