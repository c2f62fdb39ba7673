// GLM-4 MoE: the record (required keys, fallbacks, limits, encoding), the sizes it derives
// (head width, rotary width, shared experts, dense and sparse layers), the router rule and
// `sanitize` (stacking, the prediction-layer prefix drop).
#include "models/moe/glm4_moe.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <map>

#include "glmmoe_folders.h"
#include "glmmoe_test_support.h"
#include "models/model_type_table.h"
#include "runtime/loading/model_factory_error.h"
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

// Base record for the tests below, in JSON5 with bare keys and single quotes. Its `head_dim` of 0
// gives heads of 64 / 4 = 16, and `first_k_dense_replace` of 1 makes layer 0 dense and layers 1
// and 2 sparse. The tests change one or two keys at a time, so a new value here shifts shapes and
// weights expected further down.
const std::string kGLM =
    "{model_type: 'glm4_moe', vocab_size: 64, hidden_size: 64, intermediate_size: 48,"
    " max_position_embeddings: 256, moe_intermediate_size: 16, norm_topk_prob: true,"
    " num_attention_heads: 4, n_group: 2, head_dim: 0, topk_group: 1, n_routed_experts: 8,"
    " n_shared_experts: 2, routed_scaling_factor: 2.5, num_experts_per_tok: 2,"
    " first_k_dense_replace: 1, num_hidden_layers: 3, num_key_value_heads: 2, rms_norm_eps: 1e-5,"
    " rope_theta: 10000, use_qk_norm: true, tie_word_embeddings: false, attention_bias: true,"
    " partial_rotary_factor: 0.5}";

GLM4MoEConfiguration decode(const std::string& text) {
  return GLM4MoEConfiguration::decode(json(text));
}

TEST(GLM4MoEConfiguration, RequiredKeysFallbacksAndEncoding) {
  auto c = decode(kGLM);
  EXPECT_EQ(c.scoringFunc, "sigmoid");
  EXPECT_EQ(c.topkMethod, "noaux_tc");
  // Each pass removes one key from the full record, so the error can only come from that key and
  // has to name it. `head_dim` is required although 0 is an accepted value.
  for (auto key : {"model_type", "head_dim", "n_group", "use_qk_norm", "routed_scaling_factor",
                   "first_k_dense_replace"}) {
    auto e = decodingError([&] { decode(without(kGLM, key)); });
    EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
  }
  // The rotary settings an older writer leaves out are transformers' defaults: half the head
  // at base 1e4.
  auto noRotary = decode(without(without(kGLM, "partial_rotary_factor"), "rope_theta"));
  EXPECT_EQ(noRotary.partialRotaryFactor, 0.5f);
  EXPECT_EQ(noRotary.ropeTheta, 10000.0f);
  // A null expert count decodes to an empty optional, which is how a fully dense model is
  // described.
  EXPECT_FALSE(decode(with(kGLM, "n_routed_experts", "null")).nRoutedExperts);
  auto encoded = c.encode().asObject();
  // The 24 keys of kGLM plus `scoring_func` and `topk_method`, which were filled in by fallback
  // and are written out all the same.
  EXPECT_EQ(encoded.size(), 26u);  // no "rope_scaling"
  EXPECT_NE(writeJSON(c.encode()).find("\"topk_method\":\"noaux_tc\""), std::string::npos);
  // The round trip goes through text, so it also shows that the written JSON is accepted by the
  // decoder.
  EXPECT_EQ(decode(writeJSON(c.encode())).encode(), c.encode());
  // Keys in the record's order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : encoded) keys.push_back(k);
  EXPECT_EQ(keys.front(), "model_type");
  EXPECT_EQ(keys.back(), "topk_method");
}

TEST(GLM4MoEConfiguration, HeadAndRotaryWidths) {
  const std::string big = with(with(kGLM, "hidden_size", "4096"), "num_attention_heads", "32");
  // 4096 / 32 = 128 per head, and half of that, 64, is rotated.
  EXPECT_EQ(decode(big).resolvedHeadDim(), 128);
  EXPECT_EQ(decode(big).ropeDims(), 64);
  auto d96 = with(with(big, "head_dim", "96"), "partial_rotary_factor", "0.3");
  EXPECT_EQ(decode(d96).resolvedHeadDim(), 96);
  // 96 x 0.3 is 28.8, and the fraction is cut off rather than rounded up to 29.
  EXPECT_EQ(decode(d96).ropeDims(), 28);
  // A negative width takes the same path as 0: hidden size over heads, 64 / 4 = 16.
  EXPECT_EQ(decode(with(kGLM, "head_dim", "-1")).resolvedHeadDim(), 16);
  GLM4MoEModel wide(decode(with(kGLM, "head_dim", "24")));
  // With an explicit width the projection no longer matches the hidden size: 4 heads x 24 = 96
  // rows over 64 inputs.
  EXPECT_EQ(shapeOf(wide, "model.layers.0.self_attn.q_proj.weight"), (std::vector<int>{96, 64}));
}

TEST(GLM4MoEConfiguration, LimitsAreDecodingErrorsNamingTheKey) {
  // Each text breaks one limit. 8 experts do not divide into 3 groups, 3 kept groups exceed the 2
  // there are, and 9 chosen experts exceed 8. Zero heads come with `head_dim` 0, where the width
  // would be a division by the head count. A rotary factor of 1e30 gives a width that no int can
  // hold.
  struct Case {
    std::string text, key;
  } cases[] = {
      {with(kGLM, "vocab_size", "0"), "vocab_size"},
      {with(kGLM, "num_hidden_layers", "-1"), "num_hidden_layers"},
      {with(with(kGLM, "num_attention_heads", "0"), "head_dim", "0"), "num_attention_heads"},
      {with(kGLM, "partial_rotary_factor", "1e30"), "partial_rotary_factor"},
      {with(kGLM, "n_group", "3"), "n_group"},
      {with(kGLM, "topk_group", "3"), "topk_group"},
      {with(kGLM, "num_experts_per_tok", "9"), "num_experts_per_tok"},
      {with(kGLM, "num_experts_per_tok", "0"), "num_experts_per_tok"},
      {with(kGLM, "n_routed_experts", "100000000"), "n_routed_experts"},
  };
  for (const auto& k : cases) {
    // `decodingError` hands back the error for its message to be searched, and the key is printed
    // with a failure to tell the cases apart.
    auto e = decodingError([&] { decode(k.text); });
    EXPECT_NE(e.message().find(k.key), std::string::npos) << k.key << ": " << e.message();
  }
  // Without sparse layers the routing keys are not consulted.
  EXPECT_NO_THROW(decode(with(with(kGLM, "n_routed_experts", "null"), "n_group", "3")));
  // Three leading dense layers out of three leave no sparse one, so even zero chosen experts pass.
  EXPECT_NO_THROW(
      decode(with(with(kGLM, "first_k_dense_replace", "3"), "num_experts_per_tok", "0")));
}

TEST(GLM4MoEModel, LayersNormsBiasesAndSharedExperts) {
  GLM4MoEModel model(decode(kGLM));
  // One entry per layer, each the record's 2 key/value heads.
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(model.toolCallFormat(), std::optional<ToolCallFormatName>("glm4"));
  EXPECT_FALSE(model.reasoningConfig());
  // Layer 0 is dense and takes `intermediate_size` 48. The sparse layers take
  // `moe_intermediate_size` 16 instead, with the 8 experts stacked on a leading axis.
  EXPECT_EQ(shapeOf(model, "model.layers.0.mlp.gate_proj.weight"), (std::vector<int>{48, 64}));
  EXPECT_EQ(shapeOf(model, "model.layers.1.mlp.switch_mlp.down_proj.weight"),
            (std::vector<int>{8, 64, 16}));
  EXPECT_EQ(shapeOf(model, "model.layers.2.mlp.gate.e_score_correction_bias"),
            (std::vector<int>{8}));
  // The shared experts are one unit of their combined width, 2 x 16 = 32.
  EXPECT_EQ(shapeOf(model, "model.layers.1.mlp.shared_experts.up_proj.weight"),
            (std::vector<int>{32, 64}));
  // The query norm works on a single head, so its weight has the head width of 16, not the 64 of
  // all heads.
  EXPECT_EQ(shapeOf(model, "model.layers.1.self_attn.q_norm.weight"), (std::vector<int>{16}));
  EXPECT_TRUE(hasParameter(model, "model.layers.1.self_attn.k_proj.bias"));
  // `attention_bias` is on in this record, yet the output projection has no bias.
  EXPECT_FALSE(hasParameter(model, "model.layers.1.self_attn.o_proj.bias"));

  GLM4MoEModel plain(
      decode(with(with(with(kGLM, "use_qk_norm", "false"), "attention_bias", "false"),
                  "n_shared_experts", "0")));
  // Switched-off parts have to be absent as parameters, not merely unused, since the parameter
  // names are what a checkpoint is matched against.
  EXPECT_FALSE(hasParameter(plain, "model.layers.0.self_attn.q_norm.weight"));
  EXPECT_FALSE(hasParameter(plain, "model.layers.0.self_attn.q_proj.bias"));
  EXPECT_FALSE(hasParameter(plain, "model.layers.1.mlp.shared_experts.up_proj.weight"));

  // The two ends of the dense/sparse choice: with no leading dense layers even layer 0 has a
  // router, and without an expert count even the last layer is a plain MLP.
  GLM4MoEModel allSparse(decode(with(kGLM, "first_k_dense_replace", "0")));
  EXPECT_TRUE(hasParameter(allSparse, "model.layers.0.mlp.gate.weight"));
  GLM4MoEModel dense(decode(with(kGLM, "n_routed_experts", "null")));
  EXPECT_TRUE(hasParameter(dense, "model.layers.2.mlp.gate_proj.weight"));

  // 2 x 1408 shared width.
  auto wide =
      decode(with(with(kGLM, "moe_intermediate_size", "1408"), "first_k_dense_replace", "3"));
  // The block is built directly from the record, so it is sparse although the record's three dense
  // layers would give a whole model none.
  EXPECT_EQ(shapeOf(*makeGLM4MoE(wide), "shared_experts.gate_proj.weight"),
            (std::vector<int>{2816, 64}));
}

TEST(GLM4MoEModel, RefusedSparseBlocksAreConfigurationErrors) {
  auto c = decode(kGLM);
  // Cleared after decoding, because a null count in the text would make each layer dense and the
  // sparse block would not be asked for. Building the block directly reaches its own check.
  c.nRoutedExperts.reset();
  try {
    makeGLM4MoE(c);
    ADD_FAILURE() << "built";
  } catch (const ModelFactoryError& e) {
    EXPECT_NE(std::string(e.what()).find("GLM4MoE requires nRoutedExperts"), std::string::npos);
  }
  auto greedy = with(kGLM, "topk_method", "'greedy'");
  EXPECT_THROW(GLM4MoEModel{decode(greedy)}, ModelFactoryError);
  // Without sparse layers the method is never consulted.
  EXPECT_NO_THROW(GLM4MoEModel{decode(with(greedy, "first_k_dense_replace", "3"))});
}

// expert -> weight of the one token.
std::map<uint32_t, float> route(const GLM4MoEConfiguration& c, std::vector<float> logits,
                                std::vector<float> bias) {
  // The options come from the record through the model's own mapping, so the router tests cover
  // that mapping as well as the routing.
  return test_glmmoe::route(glm4MoERouterOptions(c), std::move(logits), std::move(bias));
}

using test_glmmoe::sigmoid;

TEST(GLM4MoERouter, GroupsBiasRenormalisationAndScoreFunction) {
  // Experts 0..7; groups of two with n_group 4.
  const std::vector<float> logits = {2.0f, 1.9f, -1.0f, -1.1f, 1.0f, 0.9f, 1.5f, -3.0f};
  const std::vector<float> zero(8, 0.0f);
  // A single group rules out any group limit, and without normalisation the raw sigmoid scores
  // stay visible: 2.5 x 0.881 = 2.202 for expert 0 and 2.5 x 0.870 = 2.175 for expert 1.
  auto c = decode(with(with(kGLM, "n_group", "1"), "norm_topk_prob", "false"));
  auto plain = route(c, logits, zero);
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_NEAR(plain.at(0), 2.5f * sigmoid(2.0f), 1e-6f);
  EXPECT_NEAR(plain.at(1), 2.5f * sigmoid(1.9f), 1e-6f);

  // A strong bias picks expert 7, whose weight stays its unbiased probability.
  std::vector<float> bias(8, 0.0f);
  // Expert 7 scores sigmoid(-3) = 0.047. The bias lifts it to 5.047 for the selection, above the
  // best unbiased 0.881, while its weight stays 2.5 x 0.047 = 0.119.
  bias[7] = 5.0f;
  auto biased = route(c, logits, bias);
  ASSERT_TRUE(biased.count(7));
  EXPECT_NEAR(biased.at(7), 2.5f * sigmoid(-3.0f), 1e-6f);

  // 4 groups, 2 kept: the top-two sums rank {0,1} and {4,5} above {6,7}, so expert 6 loses
  // to expert 4 although its score is higher.
  auto grouped =
      decode(with(with(with(kGLM, "n_group", "4"), "topk_group", "2"), "num_experts_per_tok", "3"));
  // The group sums are 1.751 for {0,1}, 0.519 for {2,3}, 1.442 for {4,5} and 0.865 for {6,7}.
  // Expert 4 with 0.731 is thus chosen over expert 6 with 0.818.
  auto g = route(grouped, logits, zero);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_TRUE(g.count(0) && g.count(1) && g.count(4)) << "expert 6's group is dropped";
  // `norm_topk_prob` is still on here, so the three weights add up to 1 before the factor is
  // applied.
  float sum = 0;
  for (auto [expert, w] : g) sum += w;
  EXPECT_NEAR(sum, 2.5f, 1e-5f);
  // Keeping every group: the plain top 3.
  auto all = route(
      decode(with(with(with(kGLM, "n_group", "4"), "topk_group", "4"), "num_experts_per_tok", "3")),
      logits, zero);
  // With no group dropped, expert 6's 0.818 beats expert 4's 0.731 again.
  EXPECT_TRUE(all.count(0) && all.count(1) && all.count(6));

  // k = 1 with norm_topk_prob: the single weight over itself, times the factor; without it the
  // plain score times the factor.
  auto one =
      route(decode(with(with(kGLM, "n_group", "1"), "num_experts_per_tok", "1")), logits, zero);
  EXPECT_NEAR(one.at(0), 2.5f, 1e-6f);
  auto oneUnnormalised =
      route(decode(with(with(with(kGLM, "n_group", "1"), "num_experts_per_tok", "1"),
                        "norm_topk_prob", "false")),
            logits, zero);
  EXPECT_NEAR(oneUnnormalised.at(0), 2.5f * sigmoid(2.0f), 1e-6f);

  // Any other score function: a softmax over all experts.
  auto soft = route(decode(with(with(with(kGLM, "n_group", "1"), "norm_topk_prob", "false"),
                                "scoring_func", "'softmax'")),
                    logits, zero);
  // The logits' exponentials sum to about 24.49, so expert 0 gets 2.5 x 7.389 / 24.49 = 0.754. The
  // sum runs over all eight experts, not just the two chosen.
  float denominator = 0;
  for (float l : logits) denominator += std::exp(l);
  EXPECT_NEAR(soft.at(0), 2.5f * std::exp(2.0f) / denominator, 1e-6f);
}

TEST(GLM4MoESanitize, StacksExpertsAndDropsThePredictionLayer) {
  // The layers are numbered 0 to 45, so index 46 is the prediction layer. All 46 are dense, which
  // keeps expert stacking out of this part.
  auto text = with(with(kGLM, "num_hidden_layers", "46"), "first_k_dense_replace", "46");
  GLM4MoEModel model(decode(text));
  WeightMap w;
  for (auto name : {"model.layers.46.mlp.gate.weight", "model.layers.460.x.weight",
                    "model.layers.45.mlp.gate_proj.weight", "model.layers.4.mlp.up_proj.weight",
                    "lm_head.weight"})
    w.insert_or_assign(name, mx::zeros({1}));
  auto out = model.sanitize(w);
  EXPECT_FALSE(out.count("model.layers.46.mlp.gate.weight"));
  // The prefix is compared as plain text, without a dot after the number, so 460 goes along with
  // 46. Layer 4 is shorter than the prefix and stays.
  EXPECT_FALSE(out.count("model.layers.460.x.weight"));
  EXPECT_TRUE(out.count("model.layers.45.mlp.gate_proj.weight"));
  EXPECT_TRUE(out.count("model.layers.4.mlp.up_proj.weight"));
  EXPECT_TRUE(out.count("lm_head.weight"));

  GLM4MoEModel small(decode(kGLM));
  WeightMap experts;
  // Each expert's arrays are filled with its own number, so the value found in the stack tells
  // which expert landed there.
  for (int e = 0; e < 8; ++e)
    for (auto part : {"weight", "scales", "biases"})
      experts.insert_or_assign(
          "model.layers.1.mlp.experts." + std::to_string(e) + ".up_proj." + part,
          mx::full({2, 3}, static_cast<float>(e)));
  auto stacked = small.sanitize(experts);
  // The 24 arrays, 8 experts by 3 parts, become one stack per part.
  EXPECT_EQ(stacked.size(), 3u);
  auto up = stacked.at("model.layers.1.mlp.switch_mlp.up_proj.scales");
  EXPECT_EQ(up.shape(), (mx::Shape{8, 2, 3}));
  // Slot 5 must hold expert 5. An ordering mistake would leave another number here.
  EXPECT_EQ(mx::max(mx::take(up, 5, 0)).item<float>(), 5.0f);
  // A missing expert names itself.
  experts.erase("model.layers.1.mlp.experts.6.up_proj.weight");
  // Expert 0 is still there, so stacking begins and runs into the gap at 6. The error has to give
  // the full name of the array.
  try {
    small.sanitize(experts);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("model.layers.1.mlp.experts.6.up_proj.weight"),
              std::string::npos)
        << e.what();
  }
  // Without n_routed_experts nothing is stacked.
  GLM4MoEModel dense(decode(with(kGLM, "n_routed_experts", "null")));
  // The set that was just refused, with its gap, passes through with its 23 entries.
  EXPECT_EQ(dense.sanitize(experts).size(), experts.size());
}

}  // namespace
}  // namespace corlith
