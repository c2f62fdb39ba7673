// The ternary layer: its packed layout and scale against hand-worked bytes and the NumPy table
// of tests/bitnet/data/bitlinear_cases.json (scripts/oracle/tiny_bitnet.py), the kernel against
// its ops path, the refusals, and the one-time creation of the kernel holder.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <latch>
#include <thread>

#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/bit_linear.h"
#include "runtime/nn/bitlinear_kernel.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using nn::BitLinear;

std::vector<float> values(const mx::array& a) {
  auto f = mx::astype(a, mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

float maxAbs(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

// A layer whose packed weights are all code 1 (weight 0) except the given bytes.
struct Layer {
  std::shared_ptr<BitLinear> layer;
  Layer(int in, int out, std::vector<std::tuple<int, int, uint8_t>> bytes, float scale = 1.0f,
        bool bias = false, bool invert = false)
      : layer(std::make_shared<BitLinear>(in, out, bias, invert)) {
    std::vector<uint8_t> packed(static_cast<size_t>(out / 4) * in, 0x55);
    for (auto [r, i, b] : bytes) packed[static_cast<size_t>(r) * in + i] = b;
    layer->weight = mx::array(packed.data(), {out / 4, in}, mx::uint8);
    layer->weightScale = mx::array({scale});
  }
};

mx::array unitInput(int n, int at, float value = 1.0f) {
  std::vector<float> x(n, 0.0f);
  x[at] = value;
  return mx::array(x.data(), {1, n});
}

TEST(BitLinear, PackedLayoutScaleAndBias) {
  // 0x92 = codes 2, 0, 1, 2 from the lowest pair: +1 for r, -1 for r + Q, 0 for r + 2Q,
  // +1 for r + 3Q (O 16: Q 4, r 1, input 2).
  Layer a(4, 16, {{1, 2, 0x92}});
  auto y = values((*a.layer)(unitInput(4, 2, 3.0f)));
  std::vector<float> want(16, 0.0f);
  want[1] = 3, want[5] = -3, want[9] = 0, want[13] = 3;
  EXPECT_EQ(y, want);

  // O 8, N 4: output 5 is bit pair 2 of row 1 (Q 2: 5 = 1 + 2·2).
  Layer b(4, 8, {{1, 3, 0b01100101}});  // pair 2 holds code 2, the others code 1
  y = values((*b.layer)(unitInput(4, 3)));
  EXPECT_EQ(y, (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 0}));

  // Scale 0.5 halves the ternary product, inverted it doubles; a longer scale uses element 0.
  auto x = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4});
  Layer all(4, 4, {{0, 0, 0xAA}, {0, 1, 0xAA}, {0, 2, 0x00}, {0, 3, 0x55}});  // +1, +1, -1, 0
  all.layer->weightScale = mx::array({0.5f});
  EXPECT_EQ(values((*all.layer)(x)), std::vector<float>(4, 0.0f));    // (1 + 2 - 3) / 2
  Layer sum(4, 4, {{0, 0, 0xAA}, {0, 1, 0xAA}, {0, 3, 0xAA}}, 0.5f);  // 1 + 2 + 4 = 7
  EXPECT_EQ(values((*sum.layer)(x)), std::vector<float>(4, 3.5f));
  Layer inverted(4, 4, {{0, 0, 0xAA}, {0, 1, 0xAA}, {0, 3, 0xAA}}, 0.5f, false, true);
  EXPECT_EQ(values((*inverted.layer)(x)), std::vector<float>(4, 14.0f));
  sum.layer->weightScale = mx::array({0.5f, 100.0f, -3.0f});
  EXPECT_EQ(values((*sum.layer)(x)), std::vector<float>(4, 3.5f));

  // The bias joins after the scale: 0.5 · 7 + b.
  Layer biased(4, 4, {{0, 0, 0xAA}, {0, 1, 0xAA}, {0, 3, 0xAA}}, 0.5f, true);
  biased.layer->bias = mx::array({1.0f, -1.0f, 0.0f, 10.0f});
  EXPECT_EQ(values((*biased.layer)(x)), (std::vector<float>{4.5f, 2.5f, 3.5f, 13.5f}));
}

TEST(BitLinear, ShapesAndOutputType) {
  BitLinear layer(8, 12);
  layer.weight = mx::random::randint(0, 3, {3, 8}, mx::uint8);
  auto x3 = mx::random::normal({2, 5, 8});
  auto y3 = layer(x3);
  EXPECT_EQ(y3.shape(), (mx::Shape{2, 5, 12}));
  auto y2 = layer(mx::reshape(x3, {10, 8}));
  // What ran (read before evaluation, which drops the graph): the shared kernel, with the launch of
  // one 32-lane group per four outputs.
  auto launch = nn::bitLinearLaunchOf(y2);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->outputType, mx::float32);
  EXPECT_FALSE(launch->invertWeightScales);
  EXPECT_EQ(launch->inFeatures, 8);
  EXPECT_EQ(launch->outFeatures, 12);
  EXPECT_EQ(launch->grid, (std::array<int, 3>{32, 10 * 12 / 4, 1}));
  EXPECT_EQ(launch->threadGroup, (std::array<int, 3>{32, 1, 1}));
  EXPECT_EQ(launch->outputShape, (mx::Shape{10, 12}));
  EXPECT_EQ(y2.shape(), (mx::Shape{10, 12}));
  EXPECT_EQ(values(mx::reshape(y3, {10, 12})), values(y2));

  // The scale's type decides the output's.
  EXPECT_EQ(layer(mx::astype(x3, mx::bfloat16)).dtype(), mx::float32);
  layer.weightScale = mx::array({1.0f}, mx::bfloat16);
  auto half = layer(x3);
  EXPECT_EQ(half.dtype(), mx::bfloat16);
  EXPECT_LT(maxAbs(half, y3), 0.05f);

  const auto& kernel = nn::BitLinearKernelManager::shared().bitlinearKernel;
  EXPECT_EQ(kernel.name, "bitlinear_matmul");
  EXPECT_EQ(kernel.inputNames, (std::vector<std::string>{"x", "packed_weights", "weight_scale"}));
  EXPECT_EQ(kernel.outputNames, (std::vector<std::string>{"out"}));
  EXPECT_EQ(kernel.templateNames,
            (std::vector<std::string>{"T", "invert_weight_scales", "in_features", "out_features"}));
  EXPECT_TRUE(kernel.ensureRowContiguous);
  EXPECT_FALSE(kernel.atomicOutputs);
  EXPECT_TRUE(kernel.header.empty());

  // Parameters as the loader fills them, before loading: zeros and a scale of 1.
  BitLinear fresh(8, 12, true);
  auto params = fresh.parameterMap();
  EXPECT_EQ(params.at("weight").shape(), (mx::Shape{3, 8}));
  EXPECT_EQ(params.at("weight").dtype(), mx::uint8);
  EXPECT_EQ(values(params.at("weight_scale")), std::vector<float>{1.0f});
  EXPECT_EQ(values(params.at("bias")), std::vector<float>(12, 0.0f));
  EXPECT_EQ(BitLinear(8, 12).parameterMap().count("bias"), 0u);
}

// transformers' BitLinear: each row on the int8 grid of its own maximum, halves to even, the
// integer product divided by the grid and the stored scale, the bias after.
TEST(BitLinear, QuantizedActivationsAreDividedByTheGridAndTheScale) {
  BitLinear layer(4, 4, true, true, true);
  layer.weight = mx::full({1, 4}, 0xAA, mx::uint8);  // every weight +1
  layer.weightScale = mx::array({0.5f});
  layer.bias = mx::array({1.0f, 2.0f, 3.0f, 4.0f});
  // Row 0: maximum 127, grid 1: 62.5 → 62, −3.5 → −4, 0.4 → 0; sum 185, over 0.5 · 1.
  // Row 1: zeros (the maximum floored at 1e-5) give the bias alone.
  // Row 2: maximum 2, grid 63.5: −127, 63.5 → 64, 31.75 → 32, 15.875 → 16; sum −15 over 31.75.
  const float rowsIn[] = {127.0f, 62.5f, -3.5f, 0.4f, 0, 0, 0, 0, -2.0f, 1.0f, 0.5f, 0.25f};
  auto x = mx::array(rowsIn, {3, 4});
  auto y = values(layer(x));
  const float rows[] = {185.0f / 0.5f, 0.0f, -15.0f / 31.75f};
  for (int r = 0; r < 3; ++r)
    for (int o = 0; o < 4; ++o) EXPECT_FLOAT_EQ(y[r * 4 + o], rows[r] + (o + 1)) << r << " " << o;
  // Rows are rows whatever the leading axes.
  EXPECT_EQ(values(layer(mx::reshape(x, {1, 3, 4}))), y);
  // The same layer without quantized activations, inverted: the plain product over 0.5.
  BitLinear plain(4, 4, false, true);
  plain.weight = layer.weight;
  plain.weightScale = layer.weightScale;
  EXPECT_FLOAT_EQ(values(plain(x))[0], (127.0f + 62.5f - 3.5f + 0.4f) / 0.5f);
}

TEST(BitLinear, NumPyTable) {
  auto cases = readJSON5File(std::filesystem::path(CORLITH_SOURCE_DIR) /
                             "tests/bitnet/data/bitlinear_cases.json");
  ASSERT_GT(cases.size(), 0u);
  auto matrix = [](const JSONValue& rows, mx::Dtype type) {
    std::vector<float> v;
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = 0; j < rows[i].size(); ++j) v.push_back(rows[i][j].asDouble());
    return mx::astype(
        mx::array(v.data(), {static_cast<int>(rows.size()), static_cast<int>(rows[0].size())}),
        type);
  };
  auto vector = [](const JSONValue& items) {
    std::vector<float> v;
    for (size_t i = 0; i < items.size(); ++i) v.push_back(items[i].asDouble());
    return mx::array(v.data(), {static_cast<int>(v.size())});
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto& t = cases[c];
    const bool bias = !t["bias"].isNull();
    BitLinear layer(t["in"].asInt(), t["out"].asInt(), bias, t["invert"].asBool());
    layer.weight = matrix(t["packed"], mx::uint8);
    layer.weightScale = vector(t["scale"]);
    if (bias) layer.bias = vector(t["bias"]);
    EXPECT_LT(maxAbs(layer(matrix(t["x"], mx::float32)), matrix(t["expected"], mx::float32)), 1e-5f)
        << "case " << c;
  }
}

TEST(BitLinear, KernelAgreesWithTheOpsPath) {
  mx::random::seed(3);
  auto packed = mx::random::randint(0, 256, {384 / 4, 256}, mx::int32);
  packed = mx::astype(packed, mx::uint8);  // code 3 (+2) included: both paths read it alike
  auto codes = mx::astype(mx::random::randint(0, 3, {384 / 4, 256}), mx::uint8);
  const auto& kernel = nn::BitLinearKernelManager::shared().bitlinearKernel;
  for (const auto& w : {packed, codes})
    for (bool invert : {false, true})
      for (auto type : {mx::float32, mx::bfloat16}) {
        auto x = mx::astype(mx::random::normal({7, 256}), type);
        auto scale = mx::array({0.037f, 9.0f});
        auto y = kernel(x, w, scale, 384, invert);
        auto ref = nn::bitLinearMatmulReference(x, w, scale, 384, invert);
        EXPECT_EQ(y.dtype(), mx::float32);
        EXPECT_LT(maxAbs(y, ref), invert ? 1e-3f : 1e-5f);  // inverted outputs are 730x larger
      }
  // A row's outputs do not depend on the rows computed with it.
  auto x = mx::random::normal({5, 256});
  auto all = kernel(x, codes, mx::array({0.5f}), 384, false);
  for (int r = 0; r < 5; ++r) {
    auto one = kernel(mx::slice(x, {r, 0}, {r + 1, 256}), codes, mx::array({0.5f}), 384, false);
    EXPECT_EQ(maxAbs(one, mx::slice(all, {r, 0}, {r + 1, 384})), 0.0f) << r;
  }
  // More rows than one cache block (256 rows of 256 inputs), an odd count; among 115k outputs
  // the largest reach ~30, so a few fp32 ulps exceed 1e-5.
  auto tall = mx::random::normal({301, 256});
  EXPECT_LT(maxAbs(kernel(tall, codes, mx::array({0.5f}), 384, false),
                   nn::bitLinearMatmulReference(tall, codes, mx::array({0.5f}), 384, false)),
            1e-4f);
  // A non-contiguous input reads as its logical values.
  auto xt = mx::transpose(mx::random::normal({256, 3}));
  EXPECT_LT(maxAbs(kernel(xt, codes, mx::array({1.0f}), 384, false),
                   nn::bitLinearMatmulReference(xt, codes, mx::array({1.0f}), 384, false)),
            1e-4f);
}

TEST(BitLinear, GradientFlowsThroughTheInput) {
  auto w = mx::astype(mx::random::randint(0, 3, {2, 8}), mx::uint8);
  auto scale = mx::array({0.5f});
  auto x = mx::random::normal({3, 8});
  const auto& kernel = nn::BitLinearKernelManager::shared().bitlinearKernel;
  auto loss = [&](bool ops) {
    return [&, ops](const mx::array& in) {
      auto y = ops ? nn::bitLinearMatmulReference(in, w, scale, 8, false)
                   : kernel(in, w, scale, 8, false);
      return mx::sum(mx::square(y));
    };
  };
  EXPECT_LT(maxAbs(mx::grad(loss(false))(x), mx::grad(loss(true))(x)), 1e-5f);
}

TEST(BitLinear, RefusesWhatWouldReadPastTheWeights) {
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no refusal";
  };
  auto has = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  BitLinear layer(8, 12);
  EXPECT_TRUE(has(message([&] {
                    layer(mx::zeros({2, 16}));
                  }),
                  "the input's last axis must be 8, got 16"));
  EXPECT_TRUE(has(message([&] { layer(mx::zeros({2, 4})); }), "must be 8, got 4"));
  EXPECT_TRUE(has(message([&] { layer(mx::zeros({8})); }), "at least two axes, got 1"));
  EXPECT_TRUE(
      has(message([] { BitLinear(6, 12); }), "input width must be a positive multiple of 4"));
  EXPECT_TRUE(
      has(message([] { BitLinear(8, 10); }), "output width must be a positive multiple of 4"));
  EXPECT_TRUE(has(message([] { BitLinear(0, 8); }), "positive multiple of 4, got 0"));

  // The kernel checks its own inputs too: weights of another shape, an empty scale.
  const auto& kernel = nn::BitLinearKernelManager::shared().bitlinearKernel;
  auto x = mx::zeros({2, 8});
  EXPECT_TRUE(has(message([&] {
                    kernel(x, mx::zeros({2, 8}, mx::uint8), mx::array({1.0f}), 12, false);
                  }),
                  "the packed weights must have shape [3, 8]"));
  EXPECT_TRUE(has(message([&] {
                    kernel(x, mx::zeros({3, 8}, mx::int32), mx::array({1.0f}), 12, false);
                  }),
                  "uint8"));
  EXPECT_TRUE(has(message([&] {
                    kernel(x, mx::zeros({3, 8}, mx::uint8), mx::zeros({0}), 12, false);
                  }),
                  "at least one element"));
  EXPECT_TRUE(
      has(message([&] {
            kernel(mx::zeros({2, 6}), mx::zeros({3, 6}, mx::uint8), mx::array({1.0f}), 12, false);
          }),
          "positive multiple of 4, got 6"));
  // A loaded weight of the wrong shape is caught at the call, not read past.
  layer.weight = mx::zeros({2, 8}, mx::uint8);
  EXPECT_TRUE(has(message([&] { layer(x); }), "must have shape [3, 8]"));
}

// In a fresh process (the threadsafe death-test style re-runs this test alone), so the two
// threads really are the first users.
TEST(BitLinearKernelManager, CreatedOnceUnderConcurrentFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto firstUse = [] {
    const bool fresh = nn::BitLinearKernelManager::creations() == 0;
    nn::BitLinearKernelManager* seen[2] = {nullptr, nullptr};
    std::latch start(2);
    auto use = [&](int i) {
      start.arrive_and_wait();
      seen[i] = &nn::BitLinearKernelManager::shared();
    };
    std::thread a(use, 0), b(use, 1);
    a.join();
    b.join();
    const bool once = nn::BitLinearKernelManager::creations() == 1 && seen[0] == seen[1] &&
                      seen[0]->bitlinearKernel.name == "bitlinear_matmul";
    std::exit(fresh && once ? 0 : 1);
  };
  EXPECT_EXIT(firstUse(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corlith
