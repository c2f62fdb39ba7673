// The shared expert toolkit: per-expert stacking, the 128 x 128 block dequantizer, and the
// group-limited router under the DeepSeek-V2, DeepSeek-V3 and GLM-4 MoE Lite rules.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <set>

#include "models/moe/common/block_scaled_weights.h"
#include "models/moe/common/expert_stacking.h"
#include "models/moe/common/group_limited_router.h"
#include "models/moe/deepseek_v3.h"
#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/float8.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using moe::GroupLimitedRouterOptions;

// MLX arrays are lazy and may be strided views, so the array is made contiguous and evaluated
// before its buffer is read; without that, the pointer could walk the elements in the wrong order.
// The result is a row-major copy that outlives f, so element [r, c] of a matrix is at r * cols +
// c.
std::vector<float> values(const mx::array& a) {
  auto f = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}
// Works like values() for the router's expert numbers. Unsigned results let the tests divide by
// the group size to get a group number and compare it without sign conversions.
std::vector<uint32_t> indices(const mx::array& a) {
  auto u = mx::contiguous(mx::astype(a, mx::uint32));
  mx::eval(u);
  return std::vector<uint32_t>(u.data<uint32_t>(), u.data<uint32_t>() + u.size());
}

TEST(ExpertStacking, StacksEveryPartOfEveryLayerAndLeavesStackedOnesAlone) {
  nn::WeightMap w;
  // Each expert's arrays are filled with its own number, so a slice of the stacked array tells
  // which expert it came from. Sixteen experts are enough to expose string ordering: sorted as
  // text, "10" comes before "2" and index 11 would hold expert 5.
  for (int e = 0; e < 16; ++e)
    for (auto part : {"weight", "scales", "biases"})
      w.insert_or_assign("model.layers.3.mlp.experts." + std::to_string(e) + ".up_proj." + part,
                         mx::full({4, 8}, static_cast<float>(e)));
  // Layer 1 is already in stacked form, and layers 0 and 2 have no entries at all; stacking has to
  // pass over both kinds.
  w.insert_or_assign("model.layers.1.mlp.switch_mlp.gate_proj.weight", mx::zeros({16, 4, 8}));
  moe::ExpertStackingOptions o;
  o.layerCount = 4;
  o.expertCount = 16;
  moe::stackExperts(w, o);
  // The 48 per-expert entries become 3 stacked ones, and layer 1's entry makes 4. Per-expert keys
  // left behind would raise the count.
  EXPECT_EQ(w.size(), 4u);
  for (auto part : {"weight", "scales", "biases"}) {
    auto stacked = w.at(std::string("model.layers.3.mlp.switch_mlp.up_proj.") + part);
    EXPECT_EQ(stacked.shape(), (mx::Shape{16, 4, 8}));
    EXPECT_EQ(values(mx::take(stacked, 11, 0))[0], 11.0f);  // expert order kept
  }
  EXPECT_TRUE(w.count("model.layers.1.mlp.switch_mlp.gate_proj.weight"));

  // Another family's names, and a condition.
  nn::WeightMap mixtral;
  // Both layers get a full set of experts, so the condition alone decides which one is stacked.
  for (int l = 0; l < 2; ++l)
    for (int e = 0; e < 2; ++e)
      mixtral.insert_or_assign("model.layers." + std::to_string(l) + ".block_sparse_moe.experts." +
                                   std::to_string(e) + ".w1.weight",
                               mx::zeros({2, 2}));
  // Resetting first keeps the 4 layers and 16 experts of the previous case out of this one.
  o = {};
  o.layerCount = 2;
  o.expertCount = 2;
  o.expertsPath = "block_sparse_moe.experts";
  o.stackedPath = "block_sparse_moe.switch_mlp";
  // Each pair is the name in the checkpoint followed by the name after stacking: w1 is written as
  // gate_proj.
  o.projections = {{"w1", "gate_proj"}};
  o.condition = [](int layer) { return layer == 1; };
  moe::stackExperts(mixtral, o);
  EXPECT_TRUE(mixtral.count("model.layers.1.block_sparse_moe.switch_mlp.gate_proj.weight"));
  EXPECT_TRUE(mixtral.count("model.layers.0.block_sparse_moe.experts.1.w1.weight"));
}

TEST(ExpertStacking, MissingLaterExpertIsALoadingErrorAndChangesNothing) {
  nn::WeightMap w;
  // Expert 0 is present, so the layer does look unstacked, and the gap at 2 must be reported
  // instead of being taken for a layer with nothing to do.
  for (int e = 0; e < 4; ++e)
    if (e != 2)
      w.insert_or_assign("model.layers.0.mlp.experts." + std::to_string(e) + ".gate_proj.weight",
                         mx::zeros({2, 2}));
  // up_proj is incomplete as well, lacking experts 1 to 3. The message expected below names
  // gate_proj, so that projection has to be the one reported.
  w.insert_or_assign("model.layers.0.mlp.experts.0.up_proj.weight", mx::zeros({2, 2}));
  moe::ExpertStackingOptions o;
  o.layerCount = 1;
  o.expertCount = 4;
  try {
    moe::stackExperts(w, o);
    ADD_FAILURE() << "stacked with a hole";
  } catch (const nn::ModuleError& e) {
    EXPECT_EQ(e.caseName(), "keyNotFound");
    EXPECT_NE(e.message().find("model.layers.0.mlp.experts.2.gate_proj.weight"), std::string::npos)
        << e.message();
  }
  // Three gate_proj entries and one up_proj entry. Stacking that erased or added keys before
  // finding the gap would change this count.
  EXPECT_EQ(w.size(), 4u);
}

TEST(BlockScaledWeights, EveryBlockTimesItsScaleWithPaddedEdges) {
  // One scale per 128 x 128 block, in 2 rows of 3. The values are all different, so a block
  // multiplied by its neighbour's scale shows up. The same grid fits both cases: 200 x 300 splits
  // into rows of 128 and 72 and columns of 128, 128 and 44.
  auto scale = mx::array({2.0f, 3.0f, 5.0f, 7.0f, 11.0f, 13.0f}, {2, 3});
  struct Case {
    int rows, cols;
  } cases[] = {{256, 384}, {200, 300}};
  for (auto [rows, cols] : cases) {
    // Decoded FP8 values, as the loader hands them over (codes below 0x7F: no NaN).
    auto codes = mx::astype(mx::random::randint(0, 0x7F, {rows, cols}), mx::uint8);
    auto weight = nn::decodeFloat8E4M3(codes);
    auto out = moe::dequantizeBlockScaled(weight, scale, "w");
    ASSERT_EQ(out.shape(), (mx::Shape{rows, cols}));
    EXPECT_EQ(out.dtype(), mx::float32);
    auto w = values(weight), o = values(out), s = values(scale);
    // Steps of 37 and 41 reach all six blocks at varying offsets without checking each element.
    // For i = 148, j = 287 the scale index is 1 * 3 + 2 = 5, so the factor is 13. An FP8 value
    // times such a small integer is exact in float32, hence no tolerance.
    for (int i = 0; i < rows; i += 37)
      for (int j = 0; j < cols; j += 41)
        EXPECT_EQ(o[i * cols + j], w[i * cols + j] * s[(i / 128) * 3 + j / 128]) << i << "," << j;
  }
  // Scales of another block grid, and codes that were never decoded, are refused.
  EXPECT_THROW(moe::dequantizeBlockScaled(mx::zeros({256, 384}), mx::ones({2, 2})),
               nn::ModuleError);
  // The 1 x 1 scale grid does fit a 128 x 128 weight, so the uint8 type is the only reason left to
  // refuse.
  EXPECT_THROW(moe::dequantizeBlockScaled(mx::zeros({128, 128}, mx::uint8), mx::ones({1, 1})),
               nn::ModuleError);

  nn::WeightMap map;
  map.insert_or_assign("model.layers.0.self_attn.q_a_proj.weight",
                       mx::ones({256, 384}, mx::bfloat16));
  map.insert_or_assign("model.layers.0.self_attn.q_a_proj.weight_scale_inv", scale);
  // This scale has no weight beside it. The single entry expected afterwards shows that it is
  // dropped along with the scale that was used.
  map.insert_or_assign("model.layers.0.self_attn.orphan.weight_scale_inv", scale);
  map = moe::dequantizeBlockScaledWeights(std::move(map));
  ASSERT_EQ(map.size(), 1u);
  // The last element, row 255 and column 383, lies in block row 1 and block column 2. That is
  // scale 1 * 3 + 2 = 5, so 1 * 13 = 13.
  EXPECT_EQ(values(map.at("model.layers.0.self_attn.q_a_proj.weight"))[255 * 384 + 383], 13.0f);
}

// Random logits [rows, experts].
mx::array logits(int rows, int experts, int seed) {
  // The explicit key makes the same seed give the same logits on each run, with mean 0 and
  // standard deviation 2.
  return mx::random::normal({rows, experts}, mx::float32, 0.0f, 2.0f, mx::random::key(seed));
}

TEST(GroupLimitedRouter, DeepseekV2GroupLimitedGreedyStaysInTheBestGroup) {
  // 16 experts in 4 groups, one group kept: every chosen expert comes from the group whose best
  // probability is highest; the weights are those probabilities times the factor.
  GroupLimitedRouterOptions o;
  // 16 experts in 4 groups are 4 per group, so with one group kept, topK 4 takes that whole group.
  o.topK = 4;
  o.groupCount = 4;
  o.keptGroups = 1;
  o.scoreFunction = moe::RouterScoreFunction::softmax;
  o.groupRanking = moe::GroupRanking::maxScore;
  o.weightSource = moe::RouterWeightSource::choice;
  o.scalingFactor = 1.5f;
  auto l = logits(32, 16, 1);
  auto [chosen, weights] = moe::routeGroupLimited(l, std::nullopt, o);
  auto probabilities = values(mx::softmax(l, -1, true));
  auto idx = indices(chosen);
  auto w = values(weights);
  for (int r = 0; r < 32; ++r) {
    int best = 0;
    // With groups ranked by their best score, the winning group is the one holding the best expert
    // of the row. If that is expert 9, the group is 9 / 4 = 2.
    for (int e = 0; e < 16; ++e)
      if (probabilities[r * 16 + e] > probabilities[r * 16 + best]) best = e;
    float sum = 0;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(idx[r * 4 + k] / 4, static_cast<uint32_t>(best / 4)) << "row " << r;
      EXPECT_FLOAT_EQ(w[r * 4 + k], probabilities[r * 16 + idx[r * 4 + k]] * 1.5f);
      sum += w[r * 4 + k];
    }
    // Four of sixteen softmax probabilities add up to less than 1, so the weights stay below the
    // factor. Renormalised weights would add up to about 1.5 and fail here.
    EXPECT_LT(sum, 1.5f);
  }
}

DeepseekV3Configuration v3(bool norm, int topK) {
  // 64 experts in 8 groups of 8, with 3 groups kept, leave 24 candidates, enough for the 6 or 1
  // experts a token that the tests ask for.
  return DeepseekV3Configuration::decode(parseJSON(
      "{vocab_size: 256, hidden_size: 64, intermediate_size: 96, moe_intermediate_size: 32,"
      " num_hidden_layers: 2, num_attention_heads: 4, num_key_value_heads: 4,"
      " routed_scaling_factor: 2.0, kv_lora_rank: 32, q_lora_rank: 32, qk_rope_head_dim: 16,"
      " v_head_dim: 16, qk_nope_head_dim: 16, moe_layer_freq: 1, first_k_dense_replace: 1,"
      " max_position_embeddings: 256, rms_norm_eps: 1e-6, rope_theta: 10000,"
      " attention_bias: false, n_routed_experts: 64, n_group: 8, topk_group: 3,"
      " norm_topk_prob: " +
          std::string(norm ? "true" : "false") + ", num_experts_per_tok: " + std::to_string(topK) +
          "}",
      json5()));
}

// The groups (of 8) holding the 3 best sums of two best corrected scores, per row.
std::set<uint32_t> keptGroups(const std::vector<float>& corrected, int r) {
  // The sum comes first in the pair, so sorting the pairs ranks the groups by sum and carries the
  // group number along.
  std::vector<std::pair<float, uint32_t>> sums;
  for (uint32_t g = 0; g < 8; ++g) {
    std::vector<float> group(corrected.begin() + r * 64 + g * 8,
                             corrected.begin() + r * 64 + g * 8 + 8);
    // Sorting through reverse iterators puts the largest values first, so group[0] and group[1]
    // are the two best. The sort works on a copy and leaves the corrected scores in expert order.
    std::sort(group.rbegin(), group.rend());
    sums.emplace_back(group[0] + group[1], g);
  }
  std::sort(sums.rbegin(), sums.rend());
  return {sums[0].second, sums[1].second, sums[2].second};
}

TEST(GroupLimitedRouter, DeepseekV3WeightsArePlainScoresRenormalisedAndScaled) {
  auto l = logits(16, 64, 2);
  auto bias = mx::random::uniform(-0.1f, 0.1f, {64}, mx::float32, mx::random::key(3));
  auto scores = values(mx::sigmoid(l));
  auto corrected = values(mx::add(mx::sigmoid(l), bias));
  for (bool norm : {true, false}) {
    auto [chosen, weights] = moe::routeGroupLimited(l, bias, deepseekV3RouterOptions(v3(norm, 6)));
    auto idx = indices(chosen);
    auto w = values(weights);
    for (int r = 0; r < 16; ++r) {
      // The kept groups follow from the corrected scores, while the weights below are compared
      // with the uncorrected ones. Mixing up the two in the router would break one of the checks.
      auto kept = keptGroups(corrected, r);
      float sum = 0, scoreSum = 0;
      for (int k = 0; k < 6; ++k) {
        EXPECT_TRUE(kept.count(idx[r * 6 + k] / 8)) << "row " << r << " expert " << idx[r * 6 + k];
        sum += w[r * 6 + k];
        scoreSum += scores[r * 64 + idx[r * 6 + k]];
      }
      // A second loop is needed because scoreSum is complete only after the first. A score of 0.9
      // in a sum of 4.5 gives 0.9 / 4.5 * 2 = 0.4 when renormalised and 1.8 otherwise.
      for (int k = 0; k < 6; ++k) {
        float score = scores[r * 64 + idx[r * 6 + k]];
        EXPECT_NEAR(w[r * 6 + k], norm ? score / scoreSum * 2.0f : score * 2.0f, 1e-6f);
      }
      if (norm) {
        EXPECT_NEAR(sum, 2.0f, 1e-5f);
      }
    }
  }
  // One expert a token: renormalised it weighs the factor (its score over itself); without
  // norm_topk_prob its score times the factor.
  for (bool norm : {true, false}) {
    auto [one, oneWeight] = moe::routeGroupLimited(l, bias, deepseekV3RouterOptions(v3(norm, 1)));
    auto i1 = indices(one);
    auto w1 = values(oneWeight);
    for (int r = 0; r < 16; ++r)
      EXPECT_NEAR(w1[r], norm ? 2.0f : scores[r * 64 + i1[r]] * 2.0f, 1e-6f) << "row " << r;
  }
}

TEST(GroupLimitedRouter, CorrectionBiasChangesTheChoiceNeverAWeight) {
  auto options = deepseekV3RouterOptions(v3(false, 6));
  // Without the group limit all 64 experts compete directly, so the outcome depends on the bias
  // and not on how the groups rank.
  options.limitGroups = false;
  auto l = logits(1, 64, 4);
  auto scores = values(mx::sigmoid(l));
  int weakest = static_cast<int>(std::min_element(scores.begin(), scores.end()) - scores.begin());
  std::vector<float> b(64, 0.0f);
  // Sigmoid scores do not exceed 1, so adding 10 lifts the weakest expert above all the others.
  b[weakest] = 10.0f;
  auto bias = mx::array(b.data(), {64});
  for (auto [routedBias, expectChosen] : {std::pair{std::optional<mx::array>(), false},
                                          std::pair{std::optional<mx::array>(bias), true}}) {
    auto [chosen, weights] = moe::routeGroupLimited(l, routedBias, options);
    auto idx = indices(chosen);
    auto w = values(weights);
    EXPECT_EQ(std::count(idx.begin(), idx.end(), static_cast<uint32_t>(weakest)) == 1,
              expectChosen);
    // The boosted expert must still weigh its small plain score times 2; a bias leaking into the
    // weight would add about 20.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(w[k], scores[idx[k]] * 2.0f, 1e-6f);
  }
}

TEST(GroupLimitedRouter, DroppedGroupsKeepChoiceValueZero) {
  // Every corrected score below zero: the experts of dropped groups (choice 0) outrank the kept
  // group's, as with the oracle's masking; their weights are still their plain scores.
  GroupLimitedRouterOptions o;
  // Score function, group ranking and weight source keep their defaults. The checks below take
  // these to be sigmoid, the sum of the two best, and the plain score.
  o.topK = 3;
  o.groupCount = 4;
  o.keptGroups = 1;
  o.scalingFactor = 1.0f;
  auto l = logits(8, 16, 5);
  // Sigmoid values lie between 0 and 1, so each corrected score falls between -2 and -1. The 12
  // dropped experts at 0 beat them and are more than enough to fill the 3 places.
  auto bias = mx::full({16}, -2.0f);
  auto corrected = values(mx::add(mx::sigmoid(l), bias));
  auto scores = values(mx::sigmoid(l));
  for (auto rows : {1, 8}) {  // the single-row and the batched selection
    // The slice starts at row 0, so row r of the part still matches row r of the scores computed
    // from the full logits.
    auto part = mx::slice(l, {0, 0}, {rows, 16});
    auto [chosen, weights] = moe::routeGroupLimited(part, bias, o);
    auto idx = indices(chosen);
    auto w = values(weights);
    for (int r = 0; r < rows; ++r) {
      int keptGroup = 0;
      // The start value has to lie below any possible sum. The sums here run from -4 to -2, so
      // starting at 0 would never pick a group.
      float best = -1e9f;
      for (int g = 0; g < 4; ++g) {
        std::vector<float> group(corrected.begin() + r * 16 + g * 4,
                                 corrected.begin() + r * 16 + g * 4 + 4);
        std::sort(group.rbegin(), group.rend());
        if (group[0] + group[1] > best) best = group[0] + group[1], keptGroup = g;
      }
      for (int k = 0; k < 3; ++k) {
        EXPECT_NE(idx[r * 3 + k] / 4, static_cast<uint32_t>(keptGroup)) << "row " << r;
        EXPECT_FLOAT_EQ(w[r * 3 + k], scores[r * 16 + idx[r * 3 + k]]);
      }
    }
  }
}

}  // namespace
}  // namespace corlith
