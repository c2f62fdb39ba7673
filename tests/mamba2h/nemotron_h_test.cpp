// Nemotron-H: the pattern (block kinds, cache list, mask sources, refusals), the record's
// time-step limits and its encoding, sanitize's expert stacking, the router, the expert block
// sorted and unsorted, and the shared mixer under a left-padding mask.
#include "models/hybrid/nemotron_h.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
// Small JSON records built around a block pattern are decoded, and the resulting configuration
// builds a whole model or a single expert block. The pattern decides the layer kinds, which layers
// own a cache and which cache each mask is made from. Numeric tests write random or chosen weights
// straight into the blocks' fields, then compare the result with a formula written in plain array
// operations or with the same block run another way. Refusal tests check at which stage bad input
// is rejected, and in some cases the exact message.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The pattern is pasted in as raw JSON, so callers supply their own quotes and can also pass
// arrays, numbers or null. Extra must start with a comma. It may repeat a key of the base text,
// and the later value counts: the router test's num_experts_per_tok of 1 replaces the 2 given
// here.
std::string record(const std::string& pattern, const std::string& extra = "") {
  return R"({"vocab_size": 32, "hidden_size": 16, "num_hidden_layers": 6, "num_attention_heads": 2,
    "num_key_value_heads": 1, "mamba_num_heads": 4, "mamba_head_dim": 4, "ssm_state_size": 8,
    "conv_kernel": 3, "n_groups": 2, "intermediate_size": 24, "moe_intermediate_size": 8,
    "moe_shared_expert_intermediate_size": 8, "n_routed_experts": 4, "num_experts_per_tok": 2,
    "hybrid_override_pattern": )" +
         pattern + extra + "}";
}

NemotronHConfiguration decode(const std::string& pattern, const std::string& extra = "") {
  return NemotronHConfiguration::decode(parseJSON(record(pattern, extra)));
}

TEST(NemotronHPattern, BlocksCachesAndMaskSources) {
  NemotronHModel all(decode(R"("M-M*-E")"));
  EXPECT_EQ(all.backbone->layers.size(), 6u);
  // One entry per cache, not per layer: zero for each Mamba block and num_key_value_heads for the
  // attention block. The MLP and expert blocks keep no state, so six layers give three entries.
  EXPECT_EQ(all.kvHeads(), (std::vector<int>{0, 0, 1}));
  auto caches = all.newCache(nullptr);
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_TRUE(dynamic_cast<MambaCache*>(caches[0].get()) &&
              dynamic_cast<MambaCache*>(caches[1].get()));
  EXPECT_FALSE(dynamic_cast<MambaCache*>(caches[2].get()));
  // These indices count caches, not layers: the attention block is layer 3 but its cache is number
  // 2, because the "-" at layer 1 has none.
  EXPECT_EQ(all.backbone->firstAttentionCacheIndex, 2);
  EXPECT_EQ(all.backbone->firstMambaCacheIndex, 0);

  NemotronHModel swapped(decode(R"("*M")"));
  EXPECT_EQ(swapped.backbone->firstAttentionCacheIndex, 0);
  EXPECT_EQ(swapped.backbone->firstMambaCacheIndex, 1);
  NemotronHModel mambaOnly(decode(R"("M-")"));
  // With no attention block there is no cache to point at, so the index stays empty; a default of
  // 0 would name a Mamba cache.
  EXPECT_FALSE(mambaOnly.backbone->firstAttentionCacheIndex);

  // An array's strings are joined in order, with nothing between them.
  EXPECT_EQ(decode(R"(["M-", "M*"])").hybridOverridePattern, "M-M*");
}

TEST(NemotronHPattern, Refusals) {
  for (const auto& [pattern, c] :
       std::vector<std::pair<std::string, std::string>>{{"MX", "X"}, {"M *", " "}}) {
    try {
      // Decoding and building share one try block, but a DecodingError counts as a failure: an
      // unknown letter must pass the decoder and be refused when the blocks are built. A blank is
      // a letter like the others and is not skipped.
      NemotronHModel model(decode("\"" + pattern + "\""));
      ADD_FAILURE() << pattern;
    } catch (const DecodingError& e) {
      ADD_FAILURE() << e.message();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Unknown NemotronH block type: " + c);
    }
  }
  // A null that is present is refused as a wrong type, and one non-string element spoils the whole
  // array.
  for (const std::string bad : {"7", "[\"M\", 3]", "null"}) {
    try {
      decode(bad);
      ADD_FAILURE() << bad;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.description(), "hybrid_override_pattern must be string or array of strings");
    }
  }
}

// The activation the MLPs and experts take; a name no block computes is refused with its value.
TEST(NemotronHConfiguration, MLPActivationIsReadOrRefusedByName) {
  using nn::ActivationKind;
  // The record has no mlp_hidden_act here, so this pins the default.
  EXPECT_EQ(decode(R"("M-E")").mlpHiddenAct, ActivationKind::relu2);
  for (const auto& [name, kind] : std::vector<std::pair<std::string, ActivationKind>>{
           {"relu2", ActivationKind::relu2},
           {"silu", ActivationKind::silu},
           {"relu", ActivationKind::relu},
           {"gelu", ActivationKind::gelu},
           {"gelu_pytorch_tanh", ActivationKind::geluTanh}})
    EXPECT_EQ(decode(R"("M-E")", R"(, "mlp_hidden_act": ")" + name + "\"").mlpHiddenAct, kind)
        << name;
  try {
    decode(R"("M-E")", R"(, "mlp_hidden_act": "tanh")");
    ADD_FAILURE() << "tanh decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "mlp_hidden_act");
    EXPECT_EQ(e.description(), "mlp_hidden_act: unsupported activation 'tanh'");
  }
  // The latent width shapes the routed experts and the two projections around them.
  NemotronHModel latent(decode(R"("ME")", R"(, "moe_latent_size": 6)"));
  auto weights = latent.parameterMap();
  // Weights are shaped (output, input): this projection narrows 16 to 6, the next widens 6 back to
  // 16, and each of the 4 experts reads 6 values into its 8 hidden units.
  EXPECT_EQ(weights.at("backbone.layers.1.mixer.fc1_latent_proj.weight").shape(),
            (mx::Shape{6, 16}));
  EXPECT_EQ(weights.at("backbone.layers.1.mixer.fc2_latent_proj.weight").shape(),
            (mx::Shape{16, 6}));
  EXPECT_EQ(weights.at("backbone.layers.1.mixer.switch_mlp.fc1.weight").shape(),
            (mx::Shape{4, 8, 6}));
}

TEST(NemotronHConfiguration, TimeStepLimits) {
  struct Case {
    std::string extra;
    float low, high;
  };
  // A list under time_step_limit_min supplies both ends and overrides time_step_limit_max. The
  // high end is the second element, or the first if it stands alone: [0.5] with a max of 9.0 gives
  // (0.5, 0.5), and [0.2, 0.3, 0.4] gives (0.2, 0.3).
  for (const auto& c : std::vector<Case>{
           {"", 0.0f, kInf},
           {R"(, "time_step_limit_min": 0.001)", 0.001f, kInf},
           {R"(, "time_step_limit_min": 0.1, "time_step_limit_max": 2.0)", 0.1f, 2.0f},
           {R"(, "time_step_limit_min": [0.0, 0.1])", 0.0f, 0.1f},
           {R"(, "time_step_limit_min": [0.5], "time_step_limit_max": 9.0)", 0.5f, 0.5f},
           {R"(, "time_step_limit_min": [0.2, 0.3, 0.4])", 0.2f, 0.3f}}) {
    auto r = decode(R"("M")", c.extra);
    EXPECT_EQ(r.timeStepLimitMin, c.low) << c.extra;
    EXPECT_EQ(r.timeStepLimitMax, c.high) << c.extra;
    // The limits must survive encoding even when the high end is infinite, which JSON cannot write
    // as a number.
    auto again = NemotronHConfiguration::decode(parseJSON(writeJSON(r.encode())));
    EXPECT_EQ(again.timeStepLimitMin, c.low) << c.extra;
    EXPECT_EQ(again.timeStepLimitMax, c.high) << c.extra;
    EXPECT_EQ(again.hybridOverridePattern, "M");
  }
  EXPECT_THROW(decode(R"("M")", R"(, "time_step_limit_min": "x")"), DecodingError);
  // Unlike the Mamba-2 record, where an empty list means the defaults, an empty list is an error
  // here.
  EXPECT_THROW(decode(R"("M")", R"(, "time_step_limit_min": [])"), DecodingError);
  // Five experts per token cannot be picked from the four in the record.
  EXPECT_THROW(decode(R"("E")", R"(, "num_experts_per_tok": 5)"), DecodingError);
  EXPECT_THROW(decode(R"("M")", R"(, "n_groups": 3)"), DecodingError);
}

TEST(NemotronHModel, SanitizeStacksExpertsBelowTheLayerCount) {
  NemotronHModel model(decode(R"("M-M*-E")"));
  nn::WeightMap w;
  // Each up_proj is filled with its expert's number, so the order of the stack can be read back
  // from the values.
  for (int e = 0; e < 4; ++e) {
    w.insert_or_assign("backbone.layers.3.mixer.experts." + std::to_string(e) + ".up_proj.weight",
                       mx::full({8, 16}, static_cast<float>(e)));
    w.insert_or_assign("backbone.layers.3.mixer.experts." + std::to_string(e) + ".down_proj.weight",
                       mx::zeros({16, 8}));
  }
  w.insert_or_assign("backbone.layers.3.mixer.experts.0.up_proj.bias", mx::zeros({8}));
  // Layer 6 is the first index past num_hidden_layers, so its experts must be left as they are.
  // Layer 3 is stacked although the pattern has attention there: the rewrite goes by key and layer
  // index, not by block kind.
  w.insert_or_assign("backbone.layers.6.mixer.experts.0.up_proj.weight", mx::zeros({8, 16}));
  w.insert_or_assign("backbone.layers.0.mixer.conv1d.weight", mx::zeros({24, 1, 3}));
  w = model.sanitize(std::move(w));
  auto fc1 = w.at("backbone.layers.3.mixer.switch_mlp.fc1.weight");
  EXPECT_EQ(fc1.shape(), (mx::Shape{4, 8, 16}));
  EXPECT_EQ(mx::max(mx::take(fc1, 3, 0)).item<float>(), 3.0f);  // expert order kept
  EXPECT_EQ(w.at("backbone.layers.3.mixer.switch_mlp.fc2.weight").shape(), (mx::Shape{4, 16, 8}));
  EXPECT_FALSE(w.count("backbone.layers.3.mixer.experts.1.up_proj.weight"));
  // Only the weights are stacked; a bias under an expert keeps its old key.
  EXPECT_TRUE(w.count("backbone.layers.3.mixer.experts.0.up_proj.bias"));
  EXPECT_TRUE(w.count("backbone.layers.6.mixer.experts.0.up_proj.weight"));
  EXPECT_EQ(w.at("backbone.layers.0.mixer.conv1d.weight").shape(), (mx::Shape{24, 3, 1}));
  EXPECT_FALSE(NemotronHModel::castPredicate("backbone.layers.0.mixer.A_log"));
  EXPECT_FALSE(
      NemotronHModel::castPredicate("backbone.layers.5.mixer.gate.e_score_correction_bias"));
  EXPECT_TRUE(NemotronHModel::castPredicate("backbone.layers.5.mixer.gate.weight"));
}

TEST(NemotronHExperts, RouterRules) {
  // k = 1: with norm_topk_prob (the default) the single weight over itself, so the factor;
  // without it the plain score × factor.
  mx::random::seed(11);
  auto gateWeight = mx::random::normal({4, 16});
  auto x = mx::random::normal({1, 3, 16});
  // Each expert is scored by its own sigmoid rather than a softmax, so a row need not sum to one.
  auto scores = mx::sigmoid(mx::matmul(x, mx::transpose(gateWeight)));
  for (bool norm : {true, false}) {
    SCOPED_TRACE(norm);
    auto c = decode(R"("E")",
                    std::string(R"(, "num_experts_per_tok": 1, "routed_scaling_factor": 2.0)") +
                        (norm ? "" : R"(, "norm_topk_prob": false)"));
    NemotronHMoE moe(c);
    moe.gate->weight = gateWeight;
    // The expected weights are looked up with the indices the router returned, so this loop checks
    // the weights and not the choice of expert.
    auto [indices, weights] = (*moe.gate)(x);
    auto expected =
        norm ? mx::full({1, 3, 1}, 2.0f)
             : mx::multiply(mx::take_along_axis(scores, mx::astype(indices, mx::int32), -1),
                            mx::array(2.0f));
    EXPECT_LT(maxAbsDifference(weights, expected), 1e-6f);
  }
  // A dropped group's experts sit at 0.0 and so outrank negative kept choices: with every score
  // biased far below zero, the chosen experts come from the dropped group.
  auto g = decode(R"("E")", R"(, "n_group": 2, "topk_group": 1, "num_experts_per_tok": 2)");
  NemotronHMoE grouped(g);
  // A zero input scores 0.5 for every expert whatever the gate weight, so the biased scores are
  // -4.5, -4.5, -8.5 and -8.5. The group of experts 0 and 1 is kept, the other is set to 0.0, and
  // 0.0 beats -4.5, which makes 2 and 3 the top two.
  grouped.gate->eScoreCorrectionBias = mx::array({-5.0f, -5.0f, -9.0f, -9.0f});
  // Sorted because the order within the top-k is not part of what is tested.
  auto chosen = mx::sort(mx::astype((*grouped.gate)(mx::zeros({1, 1, 16})).indices, mx::int32), -1);
  // MLX arrays are lazy; the values must be computed before data() is read.
  mx::eval(chosen);
  EXPECT_EQ(std::vector<int>(chosen.data<int>(), chosen.data<int>() + 2), (std::vector<int>{2, 3}));
}

TEST(NemotronHExperts, SortedAndUnsortedPairsAgree) {
  auto c = decode(R"("E")", R"(, "n_shared_experts": 1)");
  NemotronHMoE moe(c);
  ASSERT_TRUE(moe.sharedExperts);
  // Random weights make the experts differ, so a pair sent to the wrong expert or put back in the
  // wrong place would show.
  moe.gate->weight = mx::random::normal({4, 16});
  moe.switchMlp->fc1->weight = mx::random::normal({4, 8, 16});
  moe.switchMlp->fc2->weight = mx::random::normal({4, 16, 8});
  // 33 tokens × 2 = 66 pairs run sorted; the first 32 tokens (64 pairs) unsorted.
  auto x = mx::random::normal({1, 33, 16});
  auto sorted = (*moe.switchMlp)(x, (*moe.gate)(x).indices);
  auto head = mx::slice(x, {0, 0, 0}, {1, 32, 16});
  auto unsorted = (*moe.switchMlp)(head, (*moe.gate)(head).indices);
  // The router works token by token, so the first 32 tokens choose the same experts in both runs.
  // The output keeps one row per token and choice, before the router weights are applied, hence
  // the axis of size 2.
  EXPECT_LT(maxAbsDifference(mx::slice(sorted, {0, 0, 0, 0}, {1, 32, 2, 16}), unsorted), 1e-4f);
  EXPECT_FALSE(NemotronHMoE(decode(R"("E")")).sharedExperts);
}

TEST(NemotronHMixer, LeftPaddingZeroesPaddedRowsAndMovesBack) {
  NemotronHModel model(decode(R"("M")"));
  const auto& mixer = static_cast<const Mamba2Mixer&>(*model.backbone->layers[0]->mixer);
  auto x = mx::random::normal({2, 4, 16});
  // Row 0 starts with three padding positions and row 1 with none, so in this call of four only
  // position 3 of row 0 is real.
  MambaCache padded(std::vector<int>{3, 0});
  auto mask = padded.makeMask(4);
  ASSERT_TRUE(mask);
  auto y = mixer(x, mask, &padded);
  // Slot 0 keeps positions 2 and 3 (K = 3); position 2 of row 0 was padding.
  auto conv = *padded[0];
  // Row 0's first kept entry must be exactly zero: padding that reached the convolution state
  // would leak into the next call.
  EXPECT_EQ(mx::max(mx::abs(mx::slice(conv, {0, 0, 0}, {1, 1, conv.shape(2)}))).item<float>(),
            0.0f);
  // The call takes its 4 positions off each row's count: 3 - 4 = -1 and 0 - 4 = -4.
  EXPECT_EQ(padded.leftPaddingValues(), (std::vector<int>{-1, -4}));
  // Row 0's state and output are those of its one real position alone.
  MambaCache fresh;
  mixer(mx::slice(x, {0, 3, 0}, {1, 4, 16}), std::nullopt, &fresh);
  // The state has 4 heads of 4 channels with 8 state values each, and only row 0 is compared.
  EXPECT_LT(maxAbsDifference(mx::slice(*padded[1], {0, 0, 0, 0}, {1, 4, 4, 8}), *fresh[1]), 1e-5f);
  EXPECT_LT(maxAbsDifference(mx::slice(y, {0, 3, 0}, {1, 4, 16}),
                             mixer(mx::slice(x, {0, 3, 0}, {1, 4, 16}), std::nullopt, nullptr)),
            1e-5f);
}

}  // namespace
}  // namespace corlith
