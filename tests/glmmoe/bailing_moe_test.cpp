// Bailing MoE: the record, the sizes it derives (fused projection, rotary width, shared width,
// dense and sparse layers), the router (the bias steers the choice, never the chosen weights;
// k = 1 is not renormalised) and the loads it refuses (no "expert_bias", per-expert experts).
// Also a one-expert-per-token forward through each sparse block of this folder's families.
#include "models/moe/bailing_moe.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <cmath>
#include <map>

#include "glmmoe_folders.h"
#include "glmmoe_test_support.h"
#include "models/model_type_table.h"
#include "models/moe/afmoe.h"
#include "models/moe/glm4_moe.h"
#include "support/module_testing.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_support::decodingError;
using test_support::hasParameter;
using test_support::shapeOf;

using test_glmmoe::json;
using test_glmmoe::with;
using test_glmmoe::without;

// Layer 0 is dense and layers 1 to 3 are sparse, with 8 experts in two groups of four, one of them
// kept. The 4 heads are 16 wide. Although "score_function" says 'softmax', the router test below
// expects sigmoid scores from this record.
const std::string kBailing =
    "{model_type: 'bailing_moe', hidden_size: 64, intermediate_size: 48, moe_intermediate_size: 16,"
    " num_experts: 8, num_shared_experts: 1, norm_topk_prob: true, num_attention_heads: 4,"
    " num_experts_per_tok: 2, num_hidden_layers: 4, num_key_value_heads: 2, rms_norm_eps: 1e-6,"
    " rope_theta: 10000, vocab_size: 64, first_k_dense_replace: 1, use_bias: false,"
    " use_qkv_bias: true, use_qk_norm: true, tie_word_embeddings: false,"
    " partial_rotary_factor: 0.5, moe_router_enable_expert_bias: false,"
    " routed_scaling_factor: 2.5, score_function: 'softmax', n_group: 2, topk_group: 1}";

BailingMoEConfiguration decodeBailing(const std::string& text) {
  return BailingMoEConfiguration::decode(json(text));
}

TEST(BailingMoEConfiguration, KeysWidthsAndLimits) {
  auto c = decodeBailing(kBailing);
  // These keys have no default: removing one must fail with an error that names it, even when,
  // like the expert-bias flag, its value here is false.
  for (auto key : {"model_type", "use_bias", "score_function", "n_group", "topk_group",
                   "moe_router_enable_expert_bias"}) {
    auto e = decodingError([&] { decodeBailing(without(kBailing, key)); });
    EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
  }
  // The same 25 keys the record above spells out; absent optional keys are not written as nulls.
  EXPECT_EQ(c.encode().asObject().size(), 25u);  // the three optional keys absent
  EXPECT_EQ(decodeBailing(writeJSON(c.encode())).encode(), c.encode());

  // Rotary width is the head width times the partial factor: 4096 / 32 = 128, and half of that is
  // 64.
  const std::string big = with(with(kBailing, "hidden_size", "4096"), "num_attention_heads", "32");
  EXPECT_EQ(decodeBailing(big).ropeDims(), 64);
  auto d96 = with(with(kBailing, "hidden_size", "3072"), "num_attention_heads", "32");
  // Heads of 96 x 0.3 give 28.8, which is cut down to 28 and not rounded to 29.
  EXPECT_EQ(decodeBailing(with(d96, "partial_rotary_factor", "0.3")).ropeDims(), 28);

  // Each value breaks one limit: 3 groups do not divide 8 experts, 3 kept groups exceed the 2
  // there are, 9 experts per token exceed 8, and a factor of 1e30 gives a rotary width no int can
  // hold.
  for (auto [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"vocab_size", "0"},
                                                        {"num_attention_heads", "0"},
                                                        {"num_hidden_layers", "-1"},
                                                        {"partial_rotary_factor", "1e30"},
                                                        {"n_group", "3"},
                                                        {"topk_group", "3"},
                                                        {"num_experts_per_tok", "9"},
                                                        {"num_experts_per_tok", "0"}}) {
    auto e = decodingError([&] { decodeBailing(with(kBailing, key, value)); });
    EXPECT_NE(e.message().find(key), std::string::npos) << key << ": " << e.message();
  }
  // With no experts the routing limits are skipped; otherwise the record's 2 experts per token
  // would already exceed 0.
  EXPECT_NO_THROW(decodeBailing(with(with(kBailing, "num_experts", "0"), "n_group", "3")));
}

TEST(BailingMoEModel, FusedProjectionLayersAndSharedExperts) {
  BailingMoEModel model(decodeBailing(kBailing));
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_FALSE(model.toolCallFormat());
  EXPECT_EQ(shapeOf(model, "model.word_embeddings.weight"), (std::vector<int>{64, 64}));
  // (4 + 2 x 2) heads of 16: queries at 0 ..< 64, keys at 64 ..< 96, values at 96 ..< 128.
  EXPECT_EQ(shapeOf(model, "model.layers.0.attention.query_key_value.weight"),
            (std::vector<int>{128, 64}));
  // Two separate flags: use_qkv_bias gives the fused projection its bias, while use_bias, false
  // here, governs the output projection.
  EXPECT_TRUE(hasParameter(model, "model.layers.0.attention.query_key_value.bias"));
  EXPECT_FALSE(hasParameter(model, "model.layers.0.attention.dense.bias"));
  // The query norm works on a single head, so its width is 16 and not 64.
  EXPECT_EQ(shapeOf(model, "model.layers.0.attention.query_layernorm.weight"),
            (std::vector<int>{16}));
  EXPECT_EQ(shapeOf(model, "model.layers.0.mlp.gate_proj.weight"), (std::vector<int>{48, 64}));
  for (int i = 1; i < 4; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".mlp.";
    EXPECT_EQ(shapeOf(model, p + "gate.gate_proj.weight"), (std::vector<int>{8, 64}));
    // The bias is a parameter even though moe_router_enable_expert_bias is false, which is why a
    // load without it is refused below.
    EXPECT_EQ(shapeOf(model, p + "gate.expert_bias"), (std::vector<int>{8}));
    EXPECT_EQ(shapeOf(model, p + "switch_mlp.up_proj.weight"), (std::vector<int>{8, 16, 64}));
  }
  auto shared = with(with(kBailing, "num_shared_experts", "2"), "moe_intermediate_size", "512");
  // The shared experts are one feed-forward of combined width: 2 x 512 = 1024.
  EXPECT_EQ(shapeOf(BailingMoEModel(decodeBailing(shared)),
                    "model.layers.1.mlp.shared_experts.up_proj.weight"),
            (std::vector<int>{1024, 64}));
  // Zero shared experts and no query-key norm remove those parameters altogether, while use_bias
  // reaches both the attention output and the experts.
  BailingMoEModel plain(
      decodeBailing(with(with(with(kBailing, "num_shared_experts", "0"), "use_qk_norm", "false"),
                         "use_bias", "true")));
  EXPECT_FALSE(hasParameter(plain, "model.layers.1.mlp.shared_experts.up_proj.weight"));
  EXPECT_FALSE(hasParameter(plain, "model.layers.0.attention.key_layernorm.weight"));
  EXPECT_TRUE(hasParameter(plain, "model.layers.0.attention.dense.bias"));
  EXPECT_TRUE(hasParameter(plain, "model.layers.1.mlp.switch_mlp.down_proj.bias"));
  // Without experts the dense block is used in every position, including layer 3, which
  // first_k_dense_replace = 1 would otherwise make sparse.
  BailingMoEModel dense(decodeBailing(with(kBailing, "num_experts", "0")));
  EXPECT_TRUE(hasParameter(dense, "model.layers.3.mlp.gate_proj.weight"));
}

using test_glmmoe::route;
using test_glmmoe::sigmoid;

TEST(BailingMoERouter, BiasSteersTheChoiceNotTheWeights) {
  const std::vector<float> logits = {2.0f, 1.0f, -1.0f, 0.5f, 1.5f, -2.0f, 0.0f, 0.2f};
  // One group and one expert per token take group selection and normalisation out of the picture,
  // so the weight shows the raw score.
  auto one = bailingMoERouterOptions(
      decodeBailing(with(with(kBailing, "num_experts_per_tok", "1"), "n_group", "1")));
  std::vector<float> bias(8, 0.0f);
  // Expert 0 has the highest score, sigmoid(2) = 0.881, so its weight is about 2.202. Dividing the
  // score by itself would have given 2.5.
  EXPECT_NEAR(route(one, logits, bias).at(0), 2.5f * sigmoid(2.0f), 1e-6f);  // k = 1: no norm
  // The bias is added to the score, after the sigmoid: 0.119 + 3 beats 0.881, so expert 5 wins.
  // Added to the logit it would give -2 + 3 = 1, still below expert 0's 2. The weight then comes
  // from the unbiased score: 2.5 x 0.119, about 0.298.
  bias[5] = 3.0f;
  auto steered = route(one, logits, bias);
  ASSERT_TRUE(steered.count(5));
  EXPECT_NEAR(steered.at(5), 2.5f * sigmoid(-2.0f), 1e-6f);

  // Two groups of four, one kept: {0..3} ranks by 0.88 + 0.73, {4..7} by 0.82 + 0.55.
  auto grouped = bailingMoERouterOptions(decodeBailing(kBailing));
  auto g = route(grouped, logits, std::vector<float>(8, 0.0f));
  // Expert 4 has the second highest score overall, 0.82, so choosing without groups would take it
  // in place of expert 1.
  EXPECT_TRUE(g.count(0) && g.count(1)) << "expert 4 sits in the dropped group";
  // With two experts the scores are divided by their sum before scaling: 0.881 / 1.612 x 2.5 is
  // about 1.366 and 0.731 / 1.612 x 2.5 about 1.134. The sum shows the scaling, and the ratio
  // shows that the scores keep their proportions.
  EXPECT_NEAR(g.at(0) + g.at(1), 2.5f, 1e-5f);
  EXPECT_NEAR(g.at(0) / g.at(1), sigmoid(2.0f) / sigmoid(1.0f), 1e-5f);
}

TEST(BailingMoELoading, RefusesMissingBiasAndPerExpertTensors) {
  const std::string config = writeJSON(json(kBailing));
  // An empty string means the load succeeded. This baseline shows that the failures below come
  // from the tensors changed, not from the record.
  EXPECT_EQ(test_support::loadFailure("bailing_moe", config, {}), "");
  auto missing =
      test_support::loadFailure("bailing_moe", config, {}, {"model.layers.2.mlp.gate.expert_bias"});
  EXPECT_NE(missing.find("expert_bias"), std::string::npos) << missing;
  test_support::ShapedNames perExpert;
  std::vector<std::string> stacked;
  // Swaps the three stacked tensors of layer 1 for 8 tensors each, one per expert, in matching
  // shapes. Unlike AfMoE, this family does not stack them while loading, so the names must not be
  // accepted.
  for (auto p : {"gate_proj", "up_proj", "down_proj"}) {
    stacked.push_back(std::string("model.layers.1.mlp.switch_mlp.") + p + ".weight");
    for (int e = 0; e < 8; ++e)
      perExpert.push_back(
          {"model.layers.1.mlp.experts." + std::to_string(e) + "." + p + ".weight",
           p == std::string("down_proj") ? std::vector<int>{64, 16} : std::vector<int>{16, 64}});
  }
  EXPECT_NE(test_support::loadFailure("bailing_moe", config, perExpert, stacked), "");
}

// k = 1 takes the plain product in place of the compiled weighted sum (which faults there).
TEST(SigmoidRoutedBlocks, OneExpertPerTokenRuns) {
  // One sequence of 5 tokens, as wide as the hidden size of both records, so the two blocks can
  // share it.
  auto x = mx::random::normal({1, 5, 64});
  auto glm = makeGLM4MoE(GLM4MoEConfiguration::decode(
      json("{model_type: 'glm4_moe', vocab_size: 64, hidden_size: 64, intermediate_size: 48,"
           " max_position_embeddings: 256, moe_intermediate_size: 16, norm_topk_prob: true,"
           " num_attention_heads: 4, n_group: 1, head_dim: 0, topk_group: 1, n_routed_experts: 4,"
           " routed_scaling_factor: 1.0, num_experts_per_tok: 1, first_k_dense_replace: 0,"
           " num_hidden_layers: 1, num_key_value_heads: 2, rms_norm_eps: 1e-5, rope_theta: 10000,"
           " use_qk_norm: false, tie_word_embeddings: true, attention_bias: false,"
           " partial_rotary_factor: 0.5}")));
  auto bailing =
      makeBailingMoESparseBlock(decodeBailing(with(kBailing, "num_experts_per_tok", "1")));
  for (nn::Module* block :
       {static_cast<nn::Module*>(glm.get()), static_cast<nn::Module*>(bailing.get())}) {
    // A fixed seed gives the blocks repeatable weights.
    test_support::randomize(*block, 7);
    // The block is held as a module for randomising, and cast across to the feed-forward interface
    // to be called.
    auto* ff = dynamic_cast<DenseFeedForward*>(block);
    auto y = (*ff)(x);
    // MLX builds its graph lazily, so a fault in the weighted sum would appear only when the
    // result is evaluated, not at the call above.
    mx::eval(y);
    EXPECT_EQ(y.shape(), x.shape());
    EXPECT_TRUE(mx::all(mx::isfinite(y)).item<bool>());
  }
}

}  // namespace
}  // namespace corlith
