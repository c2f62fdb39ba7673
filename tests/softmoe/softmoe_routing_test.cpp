// The softmax routers: the fused single-row selection and the partition path give the same
// mixture, ties at the boundary go to the lower expert, and the weights sum to 1 exactly when
// the rule renormalises.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <cmath>
#include <map>
#include <vector>

#include "models/moe/softmax_routed_moe.h"

namespace corlith::moe {
namespace {

namespace mx = mlx::core;

// expert -> weight of each row, so slot order does not matter.
std::vector<std::map<uint32_t, float>> mixture(const layers::RouterTopK& r) {
  auto indices = mx::reshape(mx::astype(r.indices, mx::uint32), {-1, r.indices.shape(-1)});
  auto scores = mx::reshape(mx::astype(r.scores, mx::float32), {-1, r.scores.shape(-1)});
  mx::eval(indices, scores);
  std::vector<std::map<uint32_t, float>> out(indices.shape(0));
  for (int row = 0; row < indices.shape(0); ++row)
    for (int slot = 0; slot < indices.shape(1); ++slot)
      out[row][indices.data<uint32_t>()[row * indices.shape(1) + slot]] =
          scores.data<float>()[row * indices.shape(1) + slot];
  return out;
}

void expectSameMixture(const layers::RouterTopK& a, const layers::RouterTopK& b,
                       const std::string& label) {
  auto ma = mixture(a), mb = mixture(b);
  ASSERT_EQ(ma.size(), mb.size()) << label;
  for (size_t row = 0; row < ma.size(); ++row) {
    ASSERT_EQ(ma[row].size(), mb[row].size()) << label;
    for (const auto& [expert, w] : ma[row]) {
      ASSERT_TRUE(mb[row].count(expert)) << label << " expert " << expert;
      EXPECT_NEAR(mb[row].at(expert), w, 1e-6f) << label << " expert " << expert;
    }
  }
}

struct Rule {
  std::string name;
  SoftmaxRouterOptions options;
  bool sumsToOne;
};

std::vector<Rule> rules(int k) {
  using R = SoftmaxRouting;
  return {{"selected logits (Mixtral)", {.topK = k, .routing = R::selectedLogits}, true},
          {"all experts by probabilities (OLMoE)",
           {.topK = k, .routing = R::allExperts, .selectByProbabilities = true},
           false},
          {"all experts renormalised (OLMoE)",
           {.topK = k, .routing = R::allExperts, .selectByProbabilities = true, .normalize = true},
           true},
          {"all experts by logits (Qwen3 MoE)", {.topK = k, .routing = R::allExperts}, false},
          {"all experts by logits renormalised (Qwen3 MoE)",
           {.topK = k, .routing = R::allExperts, .normalize = true},
           true}};
}

float rowSum(const layers::RouterTopK& r) { return mx::sum(r.scores).item<float>(); }

TEST(SoftmaxRouter, FusedAndPartitionPathsGiveTheSameMixture) {
  auto logits = mx::random::normal({1, 1, 16}, mx::float32, mx::random::key(5));
  for (int k : {1, 3, 16})
    for (const auto& rule : rules(k)) {
      auto label = rule.name + " k=" + std::to_string(k);
      ASSERT_TRUE(layers::supportsFusedRouterTopK(logits, k));
      auto fused = routeSoftmax(logits, rule.options, true);
      auto partition = routeSoftmax(logits, rule.options, false);
      expectSameMixture(fused, partition, label);
      // The fused path puts the best expert first.
      auto best = mx::argmax(mx::reshape(logits, {-1})).item<uint32_t>();
      EXPECT_EQ(mx::take(mx::reshape(fused.indices, {-1}), 0).item<uint32_t>(), best) << label;
      if (rule.sumsToOne || k == 16)
        EXPECT_NEAR(rowSum(fused), 1.0f, 1e-6f) << label;
      else
        EXPECT_LT(rowSum(fused), 0.999f) << label;
    }
  // With k = E and renormalisation, the weights are the full softmax.
  auto all = routeSoftmax(logits, rules(16)[2].options);
  auto softmax = mx::reshape(mx::softmax(logits, -1, true), {-1});
  auto weights = mixture(all);
  for (const auto& [expert, w] : weights[0])
    EXPECT_NEAR(w, mx::take(softmax, static_cast<int>(expert)).item<float>(), 1e-6f);
  // Many rows always take the partition path, whatever the family allows.
  auto rows = mx::random::normal({2, 3, 16}, mx::float32, mx::random::key(6));
  for (const auto& rule : rules(2))
    expectSameMixture(routeSoftmax(rows, rule.options, true),
                      routeSoftmax(rows, rule.options, false), rule.name + " rows");
}

TEST(SoftmaxRouter, SingleRowTiesAtTheBoundaryGoToTheLowerExpert) {
  auto logits = mx::array({0.5f, 0.1f, 0.9f, 0.5f, 0.5f, -1.0f}, {1, 1, 6});
  for (const auto& rule : rules(2)) {
    auto r = routeSoftmax(logits, rule.options, true);
    auto indices = mx::reshape(r.indices, {-1});
    mx::eval(indices);
    EXPECT_EQ(indices.data<uint32_t>()[0], 2u) << rule.name;
    EXPECT_EQ(indices.data<uint32_t>()[1], 0u) << rule.name;
  }
  // A family that allows no fused selection: its single rows take argpartition too.
  SoftmaxRouterOptions unfused{.topK = 2, .fusedSingleRow = false};
  expectSameMixture(routeSoftmax(logits, unfused, true), routeSoftmax(logits, unfused, false),
                    "no fused selection");
}

TEST(SoftmaxRouter, SparseMixerWeighsEachPickAmongTheLogitsWithinItsMargin) {
  // Row 0: 1.99 is within 2% of 2 (relative to max(|l|, best)), so the best shares its softmax
  // with it; the runner-up has nothing within its margin. Row 1: negative logits, measured
  // against their own magnitude. The weights are not renormalised.
  auto logits = mx::array({2.0f, 1.99f, 0.0f, -1.0f, -3.0f, -1.0f, -5.0f, -1.01f}, {2, 4});
  auto r =
      routeSoftmax(logits, {.topK = 2, .routing = SoftmaxRouting::sparseMixer, .margin = 0.01f});
  auto indices = mx::astype(r.indices, mx::int32);
  mx::eval(indices, r.scores);
  const int* i = indices.data<int>();
  EXPECT_EQ(std::vector<int>(i, i + 4), (std::vector<int>{0, 1, 1, 3}));
  const float shared = 1.0f / (1.0f + std::exp(-0.01f));
  auto expected = mx::array({shared, 1.0f, shared, 1.0f}, {2, 2});
  EXPECT_TRUE(mx::allclose(r.scores, expected, 1e-6, 1e-6).item<bool>());
}

TEST(SoftmaxRoutedMoE, MixesTheChosenExperts) {
  // The block is the weighted sum of the routed experts' outputs.
  SoftmaxRoutedMoE block({.hiddenSize = 4,
                          .intermediateSize = 8,
                          .experts = 3,
                          .router = {.topK = 3, .routing = SoftmaxRouting::selectedLogits}});
  auto x = mx::random::normal({1, 2, 4}, mx::float32, mx::random::key(7));
  auto routed = block.route(x);
  auto y = (*block.switchMlp)(x, routed.indices);  // [1, 2, 3, 4]
  auto expected = mx::sum(mx::multiply(y, mx::expand_dims(routed.scores, -1)), -2);
  EXPECT_TRUE(mx::allclose(block(x), expected, 1e-6, 1e-6).item<bool>());
  EXPECT_EQ(block(x).shape(), (mx::Shape{1, 2, 4}));
}

TEST(SoftmaxRoutedMoE, EightExpertQuantizedBlocksTakeTheFusedReduction) {
  // Qwen3 MoE's real shape: bfloat16, 4-bit experts, eight a token.
  SoftmaxRoutedMoE block(
      {.hiddenSize = 64,
       .intermediateSize = 64,
       .experts = 16,
       .router = {.topK = 8, .routing = SoftmaxRouting::allExperts, .normalize = true}});
  block.gate->weight = mx::astype(block.gate->weight, mx::bfloat16);
  auto& glu = *block.switchMlp;
  for (auto* p : {&glu.gateProj, &glu.upProj, &glu.downProj}) {
    (*p)->weight = mx::astype((*p)->weight, mx::bfloat16);
    *p = std::make_shared<layers::QuantizedSwitchLinear>(**p, 64, 4);
  }
  auto x =
      mx::astype(mx::random::normal({1, 8, 64}, mx::float32, mx::random::key(8)), mx::bfloat16);
  auto routed = block.route(x);
  ASSERT_TRUE(glu.supportsDirectWeightedReduction(mx::reshape(x, {-1, 64}),
                                                  mx::reshape(routed.indices, {-1, 8}),
                                                  mx::reshape(routed.scores, {-1, 8})));
  auto y = block(x);
  EXPECT_EQ(y.shape(), x.shape());
  EXPECT_EQ(y.dtype(), mx::bfloat16);
  auto generic = layers::weightedExpertSum(glu(x, routed.indices), routed.scores);
  EXPECT_LT(
      mx::max(mx::abs(mx::subtract(mx::astype(y, mx::float32), mx::astype(generic, mx::float32))))
          .item<float>(),
      0.02f);
}

}  // namespace
}  // namespace corlith::moe
