#include "runtime/nn/multi_projection.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/adapters/lora_linear.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/rms_norm_kernel.h"
#include "runtime/nn/rope_kernel.h"
#include "runtime/nn/tile_product.h"
#include "step_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using step_test::normal;

enum class Weights {
  float32,
  float16,
  bfloat16,
  affine4,
  affine8,
  affine4Bf16Scales,
  affine4Group64
};

// Quantized layers run together only on our kernels (not CORLITH_QUANTIZED_KERNEL=mlx).
bool coveredKind(Weights w) {
  return w == Weights::float32 || w == Weights::float16 || w == Weights::bfloat16 ||
         nn::quantizedKernelsReadHalfScales();
}

const char* nameOf(Weights w) {
  switch (w) {
    case Weights::float32:
      return "float32";
    case Weights::float16:
      return "float16";
    case Weights::bfloat16:
      return "bfloat16";
    case Weights::affine4:
      return "affine4";
    case Weights::affine8:
      return "affine8";
    case Weights::affine4Bf16Scales:
      return "affine4-bf16-scales";
    case Weights::affine4Group64:
      return "affine4-group64";
  }
  return "?";
}

std::shared_ptr<nn::Linear> floatLayer(int in, int out, bool bias, int seed) {
  std::optional<mx::array> b;
  if (bias) b = normal({out}, seed + 1000);
  return std::make_shared<nn::Linear>(normal({out, in}, seed), b);
}

std::shared_ptr<nn::Linear> makeLayer(Weights kind, int in, int out, bool bias, int seed) {
  auto source = floatLayer(in, out, bias, seed);
  switch (kind) {
    case Weights::float32:
      return source;
    // Half weights kept as stored, as loading keeps them.
    case Weights::float16:
    case Weights::bfloat16:
      return std::make_shared<nn::Linear>(
          mx::astype(source->weight, kind == Weights::float16 ? mx::float16 : mx::bfloat16),
          source->bias);
    case Weights::affine4:
      return std::make_shared<nn::QuantizedLinear>(*source, 32, 4);
    case Weights::affine8:
      return std::make_shared<nn::QuantizedLinear>(*source, 64, 8);
    case Weights::affine4Group64:
      return std::make_shared<nn::QuantizedLinear>(*source, 64, 4);
    case Weights::affine4Bf16Scales: {
      nn::QuantizedLinear q(*source, 32, 4);
      return std::make_shared<nn::QuantizedLinear>(q.weight, mx::astype(q.scales, mx::bfloat16),
                                                   mx::astype(*q.biases, mx::bfloat16), q.bias, 32,
                                                   4);
    }
  }
  return source;
}

std::vector<const nn::Linear*> pointers(const std::vector<std::shared_ptr<nn::Linear>>& layers) {
  std::vector<const nn::Linear*> p;
  for (const auto& l : layers) p.push_back(l.get());
  return p;
}

// The gradients of loss(true) (the combined call) and loss(false) (the separate operations) for
// `argnums`, equal within float32 rounding.
template <class Loss>
void expectSameGradients(Loss&& loss, const std::vector<mx::array>& primals,
                         const std::vector<int>& argnums) {
  std::vector<mx::array> ours = mx::value_and_grad(loss(true), argnums)(primals).second;
  std::vector<mx::array> theirs = mx::value_and_grad(loss(false), argnums)(primals).second;
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    float scale = mx::max(mx::abs(theirs[i])).item<float>();
    EXPECT_LE(mx::max(mx::abs(ours[i] - theirs[i])).item<float>(), 1e-5f * scale + 1e-30f)
        << "input " << i;
  }
}

// Every output against the layer's own forward, bit for bit.
void expectSameAsSeparate(const mx::array& x, const std::vector<const nn::Linear*>& layers,
                          const std::string& label) {
  auto together = nn::projectTogether(x, layers);
  ASSERT_EQ(together.size(), layers.size()) << label;
  std::vector<mx::array> separate;
  for (const auto* l : layers) separate.push_back((*l)(x));
  mx::eval(together);
  mx::eval(separate);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    ASSERT_EQ(together[i].shape(), separate[i].shape()) << label << " output " << i;
    ASSERT_EQ(together[i].dtype(), separate[i].dtype()) << label << " output " << i;
    EXPECT_TRUE(mx::array_equal(together[i], separate[i]).item<bool>())
        << label << " output " << i << ": max difference "
        << mx::max(mx::abs(together[i] - separate[i])).item<float>();
  }
}

// Whether projectTogether runs layers of this kind on `rows` rows in one call: up to 8 rows
// wherever the kind is covered, more where each layer alone would take the tiled product.
bool coveredRows(Weights w, std::size_t rows) {
  if (rows <= static_cast<std::size_t>(nn::fewRowsLimit)) return coveredKind(w);
  if (w == Weights::float32) return nn::tiledProductForFloatRows();
  if (w == Weights::float16 || w == Weights::bfloat16) return nn::tiledProductForHalfRows();
  return coveredKind(w) && nn::quantizedManyRowsTiled();
}

// Whether projectNormedSumTogether takes them: past the row kernels, float layers of a short
// prompt only.
bool normedSumCovered(Weights w, std::size_t rows) {
  if (rows <= static_cast<std::size_t>(nn::fewRowsLimit)) return coveredKind(w);
  const bool floats = w == Weights::float32 || w == Weights::float16 || w == Weights::bfloat16;
  return floats && rows <= nn::normedSumRowsLimit && coveredRows(w, rows);
}

struct BitwiseCase {
  Weights weights;
  bool bias;
  mx::Shape x;
  std::vector<int> widths;
};

// Each case's layers on its input, together and one by one.
void expectCasesSameAsSeparate(const std::vector<BitwiseCase>& cases, int seed) {
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<nn::Linear>> layers;
    for (int w : c.widths) layers.push_back(makeLayer(c.weights, c.x.back(), w, c.bias, seed++));
    auto x = normal(c.x, seed++);
    const std::size_t rows = x.size() / c.x.back();
    std::string label = std::string(nameOf(c.weights)) + (c.bias ? " bias" : "") + " rows " +
                        std::to_string(rows) + " K " + std::to_string(c.x.back());
    EXPECT_EQ(nn::projectsTogether(x, pointers(layers)), coveredRows(c.weights, rows)) << label;
    expectSameAsSeparate(x, pointers(layers), label);
  }
}

// The covered cases run as one call and give each layer's own result exactly: float and
// quantized weights, with and without a bias, one to eight rows, widths that are not multiples
// of anything (the quantized batch splits at their common divisor), two and three layers.
TEST(ProjectTogether, EqualsEachLayerBitwise) {
  const std::vector<BitwiseCase> cases = {
      {Weights::float32, false, {1, 1, 75}, {37, 13, 13}},
      {Weights::float32, false, {1, 3, 75}, {37, 13, 13}},
      {Weights::float32, false, {8, 75}, {300, 301}},
      {Weights::float32, true, {1, 1, 75}, {37, 13, 13}},
      {Weights::float32, true, {75}, {5, 600}},
      {Weights::affine4, false, {1, 1, 128}, {37, 13, 13}},
      {Weights::affine4, false, {1, 3, 128}, {37, 13, 13}},
      {Weights::affine4, false, {8, 128}, {96, 64}},
      {Weights::affine4, true, {1, 1, 128}, {37, 13, 13}},
      {Weights::affine4, true, {2, 4, 128}, {37, 13, 13}},
      {Weights::affine4, true, {1, 3, 576}, {576, 192, 192}},
      {Weights::affine8, false, {1, 1, 192}, {333, 111}},
      {Weights::affine8, true, {1, 3, 192}, {333, 111}},
      {Weights::affine8, true, {8, 192}, {7, 5, 3}},
      {Weights::affine4Bf16Scales, true, {1, 1, 96}, {48, 16, 16}},
      {Weights::affine4Bf16Scales, false, {1, 8, 96}, {48, 16, 16}},
      // A small model's q/k/v and gate/up, across many pool chunks.
      {Weights::float32, false, {1, 1, 576}, {576, 192, 192}},
      {Weights::float32, false, {1, 1, 576}, {1536, 1536}},
      {Weights::affine4, false, {1, 1, 576}, {576, 192, 192}},
      {Weights::affine4, false, {1, 2, 576}, {1536, 1536}},
      {Weights::affine8, true, {1, 1, 576}, {896, 128, 128}},
      {Weights::float16, false, {1, 1, 576}, {576, 192, 192}},
      {Weights::float16, true, {1, 1, 75}, {37, 13, 13}},
      {Weights::float16, false, {1, 5, 75}, {37, 13, 13}},
      {Weights::bfloat16, false, {8, 576}, {1536, 1536}},
  };
  expectCasesSameAsSeparate(cases, 1);
}

// A prompt's rows (more than the row kernels take) run as one tiled product wherever each
// layer's own forward runs the tiled product: the same floats as each layer alone, for widths
// that cut blocks of weight rows anywhere, quantized layers in many equal batches, and K deeper
// than one slice.
TEST(ProjectTogether, PromptRowsEqualEachLayerBitwise) {
  const std::vector<BitwiseCase> cases = {
      {Weights::float32, false, {1, 9, 75}, {37, 13, 13}},
      {Weights::float32, false, {1, 40, 576}, {576, 192, 192}},
      {Weights::float32, false, {20, 3000}, {50, 70}},
      {Weights::float16, false, {1, 33, 576}, {576, 192, 192}},
      {Weights::bfloat16, false, {70, 64}, {100, 48}},
      {Weights::affine4, false, {1, 9, 128}, {37, 13, 13}},
      {Weights::affine4, true, {1, 100, 640}, {640, 128, 128}},
      {Weights::affine8, true, {1, 33, 192}, {333, 111}},
      {Weights::affine4Bf16Scales, false, {1, 65, 96}, {48, 16, 16}},
      {Weights::affine4Group64, false, {40, 4096}, {100, 60}},
  };
  expectCasesSameAsSeparate(cases, 700);
}

// Strided views (a transposed input or weight) are read through their strides.
TEST(ProjectTogether, ReadsStridedInputs) {
  const int K = 64;
  auto x = mx::transpose(normal({K, 3}, 1));  // [3, K], not row-contiguous
  auto strided = std::make_shared<nn::Linear>(mx::transpose(normal({K, 40}, 2)), std::nullopt);
  auto plain = floatLayer(K, 24, false, 3);
  expectSameAsSeparate(x, {strided.get(), plain.get()}, "float, strided weight and input");
  auto q = makeLayer(Weights::affine4, K, 40, true, 4);
  auto k = makeLayer(Weights::affine4, K, 24, false, 5);
  expectSameAsSeparate(x, {q.get(), k.get()}, "quantized, strided input");
}

// What the one call does not cover still gives each layer's result, through the layers.
TEST(ProjectTogether, FallsBackToTheLayers) {
  const int K = 64;
  auto a = floatLayer(K, 24, false, 1);
  auto b = floatLayer(K, 40, false, 2);
  auto biased = floatLayer(K, 40, true, 3);
  auto q4 = makeLayer(Weights::affine4, K, 24, false, 4);
  auto q8 = makeLayer(Weights::affine8, K, 24, false, 5);
  auto lora = std::dynamic_pointer_cast<nn::Linear>(LoRALinear::from(*b, 4));
  ASSERT_TRUE(lora);
  // A LoRA factor of zeros would hide whether the adapter was applied.
  auto* adapter = dynamic_cast<LoRALinear*>(lora.get());
  adapter->loraB = normal(adapter->loraB.shape(), 6);
  auto half = std::make_shared<nn::Linear>(mx::astype(b->weight, mx::float16), std::nullopt);
  struct Case {
    std::string name;
    std::vector<const nn::Linear*> layers;
    mx::Shape x;
  };
  const std::vector<Case> cases = {
      {"LoRA layer", {a.get(), lora.get()}, {1, 1, K}},
      {"float and quantized", {a.get(), q4.get()}, {1, 1, K}},
      {"4 and 8 bits", {q4.get(), q8.get()}, {1, 1, K}},
      {"float bias, nine rows", {a.get(), biased.get()}, {1, 9, K}},
      {"float32 and float16 weights", {a.get(), half.get()}, {1, 1, K}},
      {"float bias, three rows", {a.get(), biased.get()}, {1, 3, K}},
      {"one layer", {a.get()}, {1, 1, K}},
  };
  int seed = 10;
  for (const auto& c : cases) {
    auto x = normal(c.x, seed++);
    EXPECT_FALSE(nn::projectsTogether(x, c.layers)) << c.name;
    expectSameAsSeparate(x, c.layers, c.name);
  }
  // A float16 input is not covered either.
  auto x16 = mx::astype(normal({1, 1, K}, 30), mx::float16);
  EXPECT_FALSE(nn::projectsTogether(x16, {a.get(), b.get()}));
}

// With one row the outputs are views into one buffer: a later operation that takes over one of
// them must not disturb the others.
TEST(ProjectTogether, SharedOutputsStayIndependent) {
  for (Weights w : {Weights::float32, Weights::affine4}) {
    auto q = makeLayer(w, 128, 64, false, 1);
    auto k = makeLayer(w, 128, 32, true, 2);
    auto x = normal({1, 1, 128}, 3);
    auto expectedK = (*k)(x);
    mx::array negated(0.0f), kOut(0.0f);
    {
      auto outs = nn::projectTogether(x, {q.get(), k.get()});
      negated = mx::negative(outs[0]);
      kOut = outs[1];
    }
    mx::eval(negated);
    mx::eval(kOut, expectedK);
    EXPECT_TRUE(mx::array_equal(negated, mx::negative((*q)(x))).item<bool>()) << nameOf(w);
    EXPECT_TRUE(mx::array_equal(kOut, expectedK).item<bool>()) << nameOf(w);
  }
}

// Gradients through the one call are the separate layers' gradients (LoRA training takes them
// through frozen projections), also when only some outputs reach the loss.
TEST(ProjectTogether, GradientsEqualTheSeparateLayers) {
  for (Weights kind : {Weights::float32, Weights::affine4}) {
    for (int rows : {1, 12})
      for (bool allOutputs : {true, false}) {
        const int K = 64;
        auto q = makeLayer(kind, K, 48, false, 1);
        // Float layers with a bias run together on one row only.
        auto k = makeLayer(kind, K, 16, rows == 1, 2);
        auto v = makeLayer(kind, K, 16, false, 3);
        auto x = normal({1, rows, K}, 4);
        const bool covered = coveredRows(kind, rows);
        auto loss = [&](bool together) {
          return [&, together](const std::vector<mx::array>& in) {
            // Float layers from the traced weights; quantized ones keep their packed weights.
            std::vector<std::shared_ptr<nn::Linear>> layers{q, k, v};
            if (kind == Weights::float32)
              for (int i = 0; i < 3; ++i)
                layers[i] = std::make_shared<nn::Linear>(in[i + 1], layers[i]->bias);
            auto p = pointers(layers);
            std::vector<mx::array> outs;
            if (together) {
              EXPECT_EQ(nn::projectsTogether(in[0], p), covered);
              outs = nn::projectTogether(in[0], p);
            } else {
              for (const auto* l : p) outs.push_back((*l)(in[0]));
            }
            auto total = mx::sum(mx::square(outs[0]));
            if (allOutputs) total = total + mx::sum(outs[1] * outs[2]);
            return std::vector<mx::array>{total};
          };
        };
        std::vector<mx::array> primals{x, q->weight, k->weight, v->weight};
        std::vector<int> argnums{0};
        if (kind == Weights::float32) argnums = {0, 1, 2, 3};
        auto [ourLoss, ours] = mx::value_and_grad(loss(true), argnums)(primals);
        auto [theirLoss, theirs] = mx::value_and_grad(loss(false), argnums)(primals);
        std::string label = std::string(nameOf(kind)) + " rows " + std::to_string(rows) +
                            (allOutputs ? " all" : " first only");
        EXPECT_TRUE(mx::array_equal(ourLoss[0], theirLoss[0]).item<bool>()) << label;
        ASSERT_EQ(ours.size(), theirs.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
          ASSERT_EQ(ours[i].shape(), theirs[i].shape()) << label << " input " << i;
          // The input's gradient sums three products; the order of that sum may differ.
          float scale = mx::max(mx::abs(theirs[i])).item<float>();
          EXPECT_LE(mx::max(mx::abs(ours[i] - theirs[i])).item<float>(), 1e-6f * scale + 1e-30f)
              << label << " input " << i;
          if (!allOutputs && i >= 2) {
            EXPECT_EQ(mx::max(mx::abs(ours[i])).item<float>(), 0.0f) << label << " input " << i;
          }
        }
      }
  }
}

}  // namespace
}  // namespace corlith

namespace corlith {
namespace {

// The gated pair: the activation of the first projection times the second, bitwise what the
// activation kernel gives on the two separate outputs; one to eight rows, every weight kind.
TEST(ProjectGatedTogether, EqualsTheActivationOfTheSeparateLayers) {
  struct Case {
    Weights weights;
    bool bias;
    mx::Shape x;
    int width;
  };
  const std::vector<Case> cases = {
      {Weights::float32, false, {1, 1, 576}, 1536},
      {Weights::float32, true, {1, 1, 75}, 37},
      {Weights::float32, false, {1, 3, 75}, 37},
      {Weights::affine4, false, {1, 1, 576}, 1536},
      {Weights::affine4, true, {2, 4, 128}, 96},
      {Weights::affine8, false, {1, 1, 192}, 333},
      {Weights::float16, false, {1, 1, 576}, 1536},
      {Weights::affine4Bf16Scales, false, {1, 8, 96}, 48},
      // More than one pool chunk of the activation: 8 rows of 4,096.
      {Weights::affine4, false, {8, 128}, 4096},
      // One row, quantized: the activation made block by block as the runs complete, biases first.
      {Weights::affine4, true, {1, 1, 256}, 640},
      {Weights::affine8, true, {1, 1, 128}, 2048},
      // Float rows, made block by block too, also from pool chunks that end in the second
      // layer's rows past where the first layer's chunks end.
      {Weights::float16, false, {1, 3, 576}, 1536},
      {Weights::float32, false, {1, 2, 128}, 320},
      {Weights::bfloat16, false, {5, 64}, 192},
  };
  int seed = 500;
  for (const auto& c : cases) {
    auto gate = makeLayer(c.weights, c.x.back(), c.width, c.bias, seed++);
    auto up = makeLayer(c.weights, c.x.back(), c.width, c.bias, seed++);
    auto x = normal(c.x, seed++);
    std::string label =
        std::string(nameOf(c.weights)) + " rows " + std::to_string(x.size() / c.x.back());
    auto gated = nn::projectGatedTogether(x, *gate, *up, nn::SigmoidGate::silu);
    // Taken exactly where the pair would run together (float layers with a bias: one row only).
    ASSERT_EQ(gated.has_value(), nn::projectsTogether(x, {gate.get(), up.get()})) << label;
    if (!gated) continue;
    auto want = nn::sigmoidGate(nn::SigmoidGate::silu, (*gate)(x), (*up)(x));
    ASSERT_EQ(gated->shape(), want.shape()) << label;
    EXPECT_TRUE(mx::array_equal(*gated, want).item<bool>())
        << label << ": max difference " << mx::max(mx::abs(*gated - want)).item<float>();
  }
  // Layers of different widths are no gated pair.
  auto a = makeLayer(Weights::float32, 64, 32, false, 1),
       b = makeLayer(Weights::float32, 64, 48, false, 2);
  EXPECT_FALSE(nn::projectGatedTogether(normal({1, 64}, 3), *a, *b, nn::SigmoidGate::silu));
}

TEST(ProjectGatedTogether, GradientsEqualTheSeparateLayers) {
  const int K = 64;
  auto gate = makeLayer(Weights::float32, K, 40, true, 11);
  auto up = makeLayer(Weights::float32, K, 40, false, 12);
  auto loss = [&](bool together) {
    return [&, together](const std::vector<mx::array>& in) {
      nn::Linear g(in[1], gate->bias), u(in[2], up->bias);
      std::optional<mx::array> y;
      if (together) {
        y = nn::projectGatedTogether(in[0], g, u, nn::SigmoidGate::silu);
        EXPECT_TRUE(y.has_value());
      }
      if (!y) y = nn::sigmoidGate(nn::SigmoidGate::silu, g(in[0]), u(in[0]));
      return std::vector<mx::array>{mx::sum(mx::square(*y))};
    };
  };
  // One row: float layers with a bias run together only then.
  std::vector<mx::array> primals{normal({1, 1, K}, 13), gate->weight, up->weight};
  auto [ourLoss, ours] = mx::value_and_grad(loss(true), {0, 1, 2})(primals);
  auto [theirLoss, theirs] = mx::value_and_grad(loss(false), {0, 1, 2})(primals);
  EXPECT_NEAR(ourLoss[0].item<float>(), theirLoss[0].item<float>(),
              1e-6f * std::abs(theirLoss[0].item<float>()));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    float scale = mx::max(mx::abs(theirs[i])).item<float>();
    EXPECT_LE(mx::max(mx::abs(ours[i] - theirs[i])).item<float>(), 1e-5f * scale + 1e-30f)
        << "input " << i;
  }
}

// The residual sum and its norm taken along by the projections: the sum and every output equal
// addRmsNorm and then the projections (or the gated pair) of its norm, bit for bit.
TEST(ProjectNormedSumTogether, EqualsTheAddAndNormThenTheProjections) {
  struct Case {
    Weights weights;
    mx::Shape x;
    std::vector<int> widths;
    bool gated;
  };
  const std::vector<Case> cases = {
      {Weights::affine4, {1, 1, 576}, {576, 192, 192}, false},
      {Weights::affine4, {1, 1, 576}, {1536, 1536}, true},
      {Weights::affine8, {1, 3, 192}, {333, 111}, false},
      {Weights::float32, {1, 1, 75}, {37, 37}, true},
      {Weights::float16, {1, 5, 75}, {37, 13, 13}, false},
      {Weights::affine4Bf16Scales, {1, 8, 96}, {48, 48}, true},
      // A short prompt's rows, on the tiled product.
      {Weights::float16, {1, 9, 576}, {576, 192, 192}, false},
      {Weights::float16, {1, 16, 576}, {1536, 1536}, true},
      {Weights::float32, {1, 12, 96}, {200, 40}, false},
      {Weights::bfloat16, {2, 32, 64}, {64, 64}, true},
      // Past a short prompt, or quantized rows past the row kernels: the separate nodes.
      {Weights::float16, {1, 65, 64}, {64, 64}, false},
      {Weights::affine4, {1, 9, 576}, {1536, 1536}, true},
  };
  int seed = 900;
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<nn::Linear>> layers;
    for (int w : c.widths) layers.push_back(makeLayer(c.weights, c.x.back(), w, false, seed++));
    auto a = normal(c.x, seed++), b = normal(c.x, seed++);
    auto weight = normal({c.x.back()}, seed++);
    std::string label = std::string(nameOf(c.weights)) + (c.gated ? " gated" : "");
    std::optional<nn::SigmoidGate> gate;
    if (c.gated) gate = nn::SigmoidGate::silu;
    auto outs = nn::projectNormedSumTogether(a, b, weight, 1e-5f, pointers(layers), gate);
    const std::size_t rows = a.size() / c.x.back();
    label += " rows " + std::to_string(rows);
    ASSERT_EQ(outs.has_value(), normedSumCovered(c.weights, rows)) << label;
    if (!outs) continue;
    auto [sum, normed] = nn::addRmsNorm(a, b, weight, 1e-5f);
    std::vector<mx::array> want{sum};
    if (c.gated) {
      want.push_back(
          nn::sigmoidGate(nn::SigmoidGate::silu, (*layers[0])(normed), (*layers[1])(normed)));
    } else {
      for (const auto& l : layers) want.push_back((*l)(normed));
    }
    ASSERT_EQ(outs->size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ((*outs)[i].shape(), want[i].shape()) << label << " output " << i;
      EXPECT_TRUE(mx::array_equal((*outs)[i], want[i]).item<bool>()) << label << " output " << i;
    }
  }
  // One row: the values' output as heads [1, H, 1, D], the same numbers, read correctly through
  // views; more rows or a width the heads do not divide are not taken.
  {
    std::vector<std::shared_ptr<nn::Linear>> qkv;
    for (int w : {64, 32, 32}) qkv.push_back(makeLayer(Weights::affine4, 64, w, false, seed++));
    auto a = normal({1, 1, 64}, seed++), b = normal({1, 1, 64}, seed++), w = normal({64}, seed++);
    auto outs = nn::projectNormedSumTogether(a, b, w, 1e-5f, pointers(qkv), std::nullopt, 4);
    ASSERT_TRUE(outs.has_value());
    auto normed = nn::addRmsNorm(a, b, w, 1e-5f)[1];
    auto want = mx::reshape((*qkv[2])(normed), {1, 4, 1, 8});
    ASSERT_EQ((*outs)[3].shape(), (mx::Shape{1, 4, 1, 8}));
    EXPECT_TRUE(mx::array_equal((*outs)[3], want).item<bool>());
    EXPECT_TRUE(mx::array_equal(mx::contiguous(mx::transpose((*outs)[3], {0, 2, 1, 3})),
                                mx::transpose(want, {0, 2, 1, 3}))
                    .item<bool>());
    EXPECT_TRUE(mx::array_equal((*outs)[1], (*qkv[0])(normed)).item<bool>());
    EXPECT_FALSE(nn::projectNormedSumTogether(normal({1, 2, 64}, 1), normal({1, 2, 64}, 2), w,
                                              1e-5f, pointers(qkv), std::nullopt, 4));
    EXPECT_FALSE(nn::projectNormedSumTogether(a, b, w, 1e-5f, pointers(qkv), std::nullopt, 5));
  }
  // A weight of another width, or a and b of other shapes, are not taken.
  auto l = makeLayer(Weights::float32, 64, 32, false, 1),
       m = makeLayer(Weights::float32, 64, 32, false, 2);
  EXPECT_FALSE(nn::projectNormedSumTogether(normal({1, 64}, 3), normal({1, 64}, 4), normal({63}, 5),
                                            1e-5f, {l.get(), m.get()}));
  EXPECT_FALSE(nn::projectNormedSumTogether(normal({1, 64}, 3), normal({2, 64}, 4), std::nullopt,
                                            1e-5f, {l.get(), m.get()}));
}

// Queries and keys rotated in the projections' node: bitwise ropeHeadsPair of the separate
// projections, for one row (values as heads; quantized, each run of heads rotated as the run
// completes, biases added first) and several, half-split and interleaved pairs, a partial
// rotation; shapes the rotation does not take are refused.
TEST(ProjectNormedSumTogether, RotatesQueriesAndKeysAsTheRotaryKernel) {
  struct Case {
    Weights weights;
    int rows, heads, kvHeads, width, dims;
    bool traditional;
    bool bias = false;
    int K = 64;
    bool keysFromQueries = false;  // one layer makes both
  };
  const std::vector<Case> cases = {
      {Weights::affine4, 1, 9, 3, 64, 64, false},
      // Quantized rows: rotated as the runs complete each head, for every position at once.
      {Weights::affine4, 3, 9, 3, 64, 64, false, true, 576},
      {Weights::affine4, 5, 9, 3, 64, 64, false, false, 576},
      {Weights::affine8, 4, 8, 2, 32, 16, true, true, 256},
      // The keys' runs read the queries' weights: both layers' heads rotated all the same.
      {Weights::affine4, 1, 4, 4, 64, 64, false, false, 128, true},
      {Weights::affine4, 3, 4, 4, 64, 64, true, true, 256, true},
      {Weights::float16, 3, 4, 2, 32, 16, true},
      {Weights::affine8, 1, 2, 1, 64, 32, false},
      {Weights::float32, 5, 4, 4, 16, 16, false},
      {Weights::affine4, 1, 14, 2, 64, 64, false, true, 896},
      {Weights::affine8, 1, 8, 2, 32, 16, true, true, 256},
      {Weights::affine4, 2, 4, 2, 64, 64, false, true, 128},
      // Float rows: each run of heads rotated as the pool's chunk completes, every position.
      {Weights::float16, 1, 9, 3, 64, 64, false, false, 576},
      {Weights::float32, 3, 9, 3, 64, 64, false, false, 576},
      {Weights::bfloat16, 8, 6, 2, 64, 32, true, false, 128},
      // A short prompt's rows: rotated after the tiled product.
      {Weights::float16, 9, 9, 3, 64, 64, false, false, 576},
      {Weights::float32, 16, 4, 2, 32, 16, true},
      {Weights::bfloat16, 20, 8, 2, 32, 16, true, false, 256},
      // Quantized rows past the row kernels: the separate nodes.
      {Weights::affine4, 9, 9, 3, 64, 64, false, true, 576},
  };
  int seed = 1500;
  for (const auto& c : cases) {
    const std::string label = std::string(nameOf(c.weights)) + " rows " + std::to_string(c.rows) +
                              " heads " + std::to_string(c.heads) + (c.bias ? " biased" : "");
    const int K = c.K;
    std::vector<std::shared_ptr<nn::Linear>> qkv;
    for (int w : {c.heads * c.width, c.kvHeads * c.width, c.kvHeads * c.width})
      qkv.push_back(makeLayer(c.weights, K, w, c.bias, seed++));
    if (c.keysFromQueries) qkv[1] = qkv[0];
    auto a = normal({1, c.rows, K}, seed++), b = normal({1, c.rows, K}, seed++);
    auto w = normal({K}, seed++);
    const nn::RopeHeads rope{c.heads, c.kvHeads, c.dims, c.traditional, 10000.0f, 1.0f, 7};
    const int lastHeads = c.rows == 1 ? c.kvHeads : 0;
    auto outs =
        nn::projectNormedSumTogether(a, b, w, 1e-5f, pointers(qkv), std::nullopt, lastHeads, rope);
    ASSERT_EQ(outs.has_value(), normedSumCovered(c.weights, c.rows)) << label;
    if (!outs) continue;
    auto [sum, normed] = nn::addRmsNorm(a, b, w, 1e-5f);
    auto want = nn::ropeHeadsPair((*qkv[0])(normed), (*qkv[1])(normed), c.heads, c.kvHeads, c.dims,
                                  c.traditional, 10000.0f, 1.0f, 7);
    ASSERT_EQ(outs->size(), 4u) << label;
    EXPECT_TRUE(mx::array_equal((*outs)[0], sum).item<bool>()) << label;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ((*outs)[1 + i].shape(), want[i].shape()) << label << " output " << i;
      EXPECT_TRUE(mx::array_equal((*outs)[1 + i], want[i]).item<bool>())
          << label << " output " << i;
    }
    auto values = (*qkv[2])(normed);
    if (lastHeads) values = mx::reshape(values, {1, c.kvHeads, 1, c.width});
    EXPECT_TRUE(mx::array_equal((*outs)[3], values).item<bool>()) << label;
  }
  // A rotated width wider than a head is refused.
  std::vector<std::shared_ptr<nn::Linear>> qkv;
  for (int width : {64, 32, 32})
    qkv.push_back(makeLayer(Weights::float32, 64, width, false, seed++));
  EXPECT_FALSE(nn::projectNormedSumTogether(normal({1, 1, 64}, 1), normal({1, 1, 64}, 2),
                                            std::nullopt, 1e-5f, pointers(qkv), std::nullopt, 0,
                                            nn::RopeHeads{4, 2, 32, false, 10000.0f, 1.0f, 0}));
}

TEST(ProjectNormedSumTogether, RotatedGradientsEqualTheSeparateOperations) {
  const int K = 32;
  const nn::RopeHeads rope{2, 1, 16, false, 10000.0f, 1.0f, 3};
  auto loss = [&](bool together) {
    return [&, together](const std::vector<mx::array>& in) {
      nn::Linear lq(in[2], std::nullopt), lk(in[3], std::nullopt), lv(in[4], std::nullopt);
      std::vector<mx::array> o;
      if (together) {
        auto outs = nn::projectNormedSumTogether(in[0], in[1], std::nullopt, 1e-5f, {&lq, &lk, &lv},
                                                 std::nullopt, 0, rope);
        EXPECT_TRUE(outs.has_value());
        o = *outs;
      } else {
        auto [s, normed] = nn::addRmsNorm(in[0], in[1], std::nullopt, 1e-5f);
        auto r = nn::ropeHeadsPair(lq(normed), lk(normed), 2, 1, 16, false, 10000.0f, 1.0f, 3);
        o = {s, r[0], r[1], lv(normed)};
      }
      return std::vector<mx::array>{mx::sum(o[0] * o[0]) + mx::sum(o[1] * o[1]) +
                                    mx::sum(o[2] * o[2]) + mx::sum(o[3])};
    };
  };
  std::vector<mx::array> primals{normal({1, 2, K}, 41), normal({1, 2, K}, 42), normal({32, K}, 43),
                                 normal({16, K}, 44), normal({16, K}, 45)};
  expectSameGradients(loss, primals, {0, 1, 2, 3, 4});
}

// A whole gated MLP in one call: the sum and the next layer's output on the gated product equal
// addRmsNorm, the gated pair and that layer's own forward, bit for bit, also where the next
// layer's weights are of another kind than the pair's. With one row and a quantized next layer
// the gated blocks are rounded for it as they are made (each code order: groups of 32 and 64,
// 4 and 8 bits), else by the next layer.
TEST(ProjectNormedSumGatedThen, EqualsTheSeparateMlp) {
  struct Case {
    Weights pair, down;
    mx::Shape x;
    int hidden, out;
    bool downBias;
  };
  const std::vector<Case> cases = {
      {Weights::affine4, Weights::affine4, {1, 1, 576}, 1536, 576, false},
      {Weights::affine4Group64, Weights::affine4Group64, {1, 1, 576}, 1536, 576, false},
      {Weights::affine4Group64, Weights::affine8, {1, 1, 128}, 192, 64, true},
      {Weights::affine4Group64, Weights::affine4Group64, {1, 2, 128}, 192, 64, false},
      {Weights::affine4Bf16Scales, Weights::affine8, {1, 3, 128}, 320, 128, false},
      // A draft's verification: a few rows at a real model's widths, the gated blocks made and
      // rounded for the next layer as the runs complete them.
      {Weights::affine4Group64, Weights::affine4Group64, {1, 3, 576}, 1536, 576, false},
      {Weights::affine4, Weights::affine4, {1, 5, 576}, 1536, 576, true},
      {Weights::affine8, Weights::float32, {1, 1, 64}, 96, 40, true},
      {Weights::float16, Weights::float16, {1, 5, 75}, 37, 75, false},
      {Weights::bfloat16, Weights::affine4, {1, 1, 64}, 128, 33, true},
      {Weights::float32, Weights::bfloat16, {1, 8, 48}, 64, 48, false},
  };
  int seed = 1300;
  for (const auto& c : cases) {
    const std::string label =
        std::string(nameOf(c.pair)) + " then " + nameOf(c.down) + " rows " + std::to_string(c.x[1]);
    auto gate = makeLayer(c.pair, c.x.back(), c.hidden, false, seed++);
    auto up = makeLayer(c.pair, c.x.back(), c.hidden, false, seed++);
    auto down = makeLayer(c.down, c.hidden, c.out, c.downBias, seed++);
    auto a = normal(c.x, seed++), b = normal(c.x, seed++), weight = normal({c.x.back()}, seed++);
    auto outs = nn::projectNormedSumGatedThen(a, b, weight, 1e-5f, *gate, *up,
                                              nn::SigmoidGate::silu, *down);
    ASSERT_EQ(outs.has_value(), coveredKind(c.pair) && coveredKind(c.down)) << label;
    if (!outs) continue;
    auto [sum, normed] = nn::addRmsNorm(a, b, weight, 1e-5f);
    auto want = (*down)(nn::sigmoidGate(nn::SigmoidGate::silu, (*gate)(normed), (*up)(normed)));
    EXPECT_TRUE(mx::array_equal((*outs)[0], sum).item<bool>()) << label;
    ASSERT_EQ((*outs)[1].shape(), want.shape()) << label;
    EXPECT_TRUE(mx::array_equal((*outs)[1], want).item<bool>())
        << label << ": max difference " << mx::max(mx::abs((*outs)[1] - want)).item<float>();
  }
  // A next layer whose input width is not the pair's output width is not taken.
  auto gate = makeLayer(Weights::float32, 64, 32, false, 1);
  auto up = makeLayer(Weights::float32, 64, 32, false, 2);
  auto wrong = makeLayer(Weights::float32, 31, 64, false, 3);
  EXPECT_FALSE(nn::projectNormedSumGatedThen(normal({1, 64}, 4), normal({1, 64}, 5), std::nullopt,
                                             1e-5f, *gate, *up, nn::SigmoidGate::silu, *wrong));
}

TEST(ProjectNormedSumGatedThen, GradientsEqualTheSeparateOperations) {
  const int K = 40, H = 24;
  auto loss = [&](bool together) {
    return [&, together](const std::vector<mx::array>& in) {
      nn::Linear gate(in[3], std::nullopt), up(in[4], std::nullopt), down(in[5], std::nullopt);
      mx::array sum = in[0], out = in[0];
      if (together) {
        auto outs = nn::projectNormedSumGatedThen(in[0], in[1], in[2], 1e-5f, gate, up,
                                                  nn::SigmoidGate::silu, down);
        EXPECT_TRUE(outs.has_value());
        sum = (*outs)[0];
        out = (*outs)[1];
      } else {
        auto [s, normed] = nn::addRmsNorm(in[0], in[1], in[2], 1e-5f);
        sum = s;
        out = down(nn::sigmoidGate(nn::SigmoidGate::silu, gate(normed), up(normed)));
      }
      return std::vector<mx::array>{mx::sum(sum * sum) + mx::sum(out * out)};
    };
  };
  std::vector<mx::array> primals{normal({1, 2, K}, 31), normal({1, 2, K}, 32), normal({K}, 33),
                                 normal({H, K}, 34),    normal({H, K}, 35),    normal({K, H}, 36)};
  expectSameGradients(loss, primals, {0, 1, 2, 3, 4, 5});
}

TEST(ProjectNormedSumTogether, GradientsEqualTheSeparateOperations) {
  const int K = 48;
  auto q = makeLayer(Weights::float32, K, 24, false, 21);
  auto k = makeLayer(Weights::float32, K, 24, false, 22);
  auto loss = [&](bool together) {
    return [&, together](const std::vector<mx::array>& in) {
      nn::Linear lq(in[3], std::nullopt), lk(in[4], std::nullopt);
      mx::array sum = in[0], first = in[0], second = in[0];
      if (together) {
        auto outs = nn::projectNormedSumTogether(in[0], in[1], in[2], 1e-5f, {&lq, &lk});
        EXPECT_TRUE(outs.has_value());
        sum = (*outs)[0];
        first = (*outs)[1];
        second = (*outs)[2];
      } else {
        auto [s, normed] = nn::addRmsNorm(in[0], in[1], in[2], 1e-5f);
        sum = s;
        first = lq(normed);
        second = lk(normed);
      }
      return std::vector<mx::array>{mx::sum(sum * sum) + mx::sum(first * second)};
    };
  };
  std::vector<mx::array> primals{normal({1, 2, K}, 23), normal({1, 2, K}, 24), normal({K}, 25),
                                 q->weight, k->weight};
  expectSameGradients(loss, primals, {0, 1, 2, 3, 4});
}

}  // namespace
}  // namespace corlith
