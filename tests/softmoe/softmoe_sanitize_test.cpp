// Stacking per-expert checkpoint tensors in the four softmax-routed families: the renamed
// Mixtral/PhiMoE projections, quantized parts, OLMoE's per-expert biases, Qwen3 MoE's dense
// first layers, stacked checkpoints passing through, and a missing expert refused by name.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/moe/mixtral.h"
#include "models/moe/olmoe.h"
#include "models/moe/qwen3_moe.h"
#include "support/module_testing.h"

namespace corlith::softmoe_sanitize_test {
namespace {

namespace mx = mlx::core;
using test_support::ShapedNames;

// The keys are unquoted, so these texts need json5() to parse. With 4 experts, the last one is
// number 3, which the tests below read back or leave out.
const std::string kMixtral =
    "{hidden_size: 64, intermediate_size: 32, num_hidden_layers: 2, num_attention_heads: 4,"
    " vocab_size: 64, num_local_experts: 4}";
// mlp_bias gives the projections bias vectors, which the missing-expert case for this type relies
// on.
const std::string kOlmoE =
    "{hidden_size: 64, num_hidden_layers: 2, intermediate_size: 32, num_attention_heads: 4,"
    " rms_norm_eps: 1e-6, vocab_size: 64, num_experts: 4, num_experts_per_tok: 2,"
    " mlp_bias: true}";
// mlp_only_layers keeps layer 0 dense at width 48, while layer 1 has experts of width 32. The two
// widths explain the different gate_proj shapes used below.
const std::string kQwen3MoE =
    "{hidden_size: 64, num_hidden_layers: 2, intermediate_size: 48, num_attention_heads: 4,"
    " num_experts: 4, num_experts_per_tok: 2, decoder_sparse_step: 1, mlp_only_layers: [0],"
    " moe_intermediate_size: 32, rms_norm_eps: 1e-6, vocab_size: 64, num_key_value_heads: 2,"
    " head_dim: 16}";

TEST(MixtralSanitize, QuantizedPerExpertPartsAreStackedUnderTheirNewNames) {
  MixtralModel model(MixtralConfiguration::decode(parseJSON(kMixtral, json5())));
  WeightMap w;
  const std::string p = "model.layers.1.block_sparse_moe.";
  for (int l = 0; l < 2; ++l)
    for (int e = 0; e < 4; ++e)
      for (auto proj : {"w1", "w2", "w3"}) {
        auto base = "model.layers." + std::to_string(l) + ".block_sparse_moe.experts." +
                    std::to_string(e) + "." + proj;
        // Each weight is filled with its expert number, so the order can be read back after
        // stacking.
        w.insert_or_assign(base + ".weight", mx::full({32, 8}, static_cast<float>(e)));
        w.insert_or_assign(base + ".scales", mx::zeros({32, 2}));
        w.insert_or_assign(base + ".biases", mx::zeros({32, 2}));
      }
  w.insert_or_assign(p + "gate.weight", mx::zeros({4, 64}));
  auto out = model.sanitize(w);
  // 2 layers x 3 projections x 3 parts make 18 stacked tensors, and the gate makes 19; the 72
  // per-expert entries must be gone.
  EXPECT_EQ(out.size(), 2u * 3 * 3 + 1);
  for (auto proj : {"gate_proj", "down_proj", "up_proj"})
    for (auto suffix : {".weight", ".scales", ".biases"})
      EXPECT_EQ(out.at(p + "switch_mlp." + proj + suffix).shape(0), 4) << proj << suffix;
  // Expert order along the new axis.
  EXPECT_EQ(mx::take(mx::reshape(out.at(p + "switch_mlp.up_proj.weight"), {4, -1}), 3, 0).shape(0),
            256);
  // The maximum of slice 3 is 3 only if expert 3 was stacked at index 3; experts 0 to 2 would give
  // a smaller value.
  EXPECT_EQ(mx::max(mx::take(out.at(p + "switch_mlp.up_proj.weight"), 3, 0)).item<float>(), 3.0f);
  EXPECT_TRUE(out.count(p + "gate.weight"));
  // A stacked checkpoint passes unchanged.
  EXPECT_EQ(model.sanitize(out).size(), out.size());
}

// Each case loads twice, first with experts 0 to 3 and then with 0 to 2. The first load must
// report nothing and the second must name expert 3's tensor.
TEST(SoftMoESanitize, AMissingLaterExpertIsALoadingErrorNamingIt) {
  struct Case {
    std::string type, config, dropped, present, missing;
  } cases[] = {
      {"mixtral", kMixtral, "model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight",
       "model.layers.0.block_sparse_moe.experts.%.w1.weight",
       "model.layers.0.block_sparse_moe.experts.3.w1.weight"},
      {"olmoe", kOlmoE, "model.layers.1.mlp.switch_mlp.up_proj.bias",
       "model.layers.1.mlp.experts.%.up_proj.bias", "model.layers.1.mlp.experts.3.up_proj.bias"},
      {"qwen3_moe", kQwen3MoE, "model.layers.1.mlp.switch_mlp.down_proj.weight",
       "model.layers.1.mlp.experts.%.down_proj.weight",
       "model.layers.1.mlp.experts.3.down_proj.weight"},
  };
  for (const auto& k : cases) {
    // Fills the '%' with the expert number in a copy, so the pattern can be used again: for 3,
    // "experts.%.w1.weight" becomes "experts.3.w1.weight".
    auto name = [&](int e) {
      auto s = k.present;
      return s.replace(s.find('%'), 1, std::to_string(e));
    };
    // OLMoE's probe is layer 0's expert 0 "up_proj.weight".
    ShapedNames probe;
    if (k.type == "olmoe")
      for (int e = 0; e < 4; ++e)
        probe.push_back(
            {"model.layers.0.mlp.experts." + std::to_string(e) + ".up_proj.weight", {32, 64}});
    // Lists the stacked names that the per-expert entries stand in for. The OLMoE probe tensors
    // need their own stacked name listed as well.
    std::vector<std::string> dropped = {k.dropped};
    if (k.type == "olmoe") dropped.push_back("model.layers.0.mlp.switch_mlp.up_proj.weight");
    // Shapes follow the configurations: w1 maps 64 to 32 and is {32, 64}, down_proj goes back and
    // is {64, 32}, and a bias has one value for each of 32 outputs.
    auto shape = k.type == "olmoe"       ? std::vector<int>{32}
                 : k.type == "qwen3_moe" ? std::vector<int>{64, 32}
                                         : std::vector<int>{32, 64};
    // Both lists begin with the probe, so the only difference between them is expert 3 of the
    // tested tensor.
    ShapedNames all = probe, partial = probe;
    for (int e = 0; e < 4; ++e) all.push_back({name(e), shape});
    for (int e = 0; e < 3; ++e) partial.push_back({name(e), shape});
    auto config = writeJSON(parseJSON(k.config, json5()));
    // The complete list has to load first; otherwise the failure below could come from something
    // other than the absent expert.
    EXPECT_EQ(test_support::loadFailure(k.type, config, all, dropped), "") << k.type;
    auto failure = test_support::loadFailure(k.type, config, partial, dropped);
    EXPECT_NE(failure.find(k.missing), std::string::npos) << k.type << ": " << failure;
  }
}

// Layer 0 has no experts here, so stacking must not depend on finding them in the first layer. One
// dense weight and three stacked parts leave 4 entries.
TEST(Qwen3MoESanitize, ExpertsOfAnyLayerStackWithTheirQuantizedParts) {
  Qwen3MoEModel model(Qwen3MoEConfiguration::decode(parseJSON(kQwen3MoE, json5())));
  WeightMap w;
  w.insert_or_assign("model.layers.0.mlp.gate_proj.weight", mx::zeros({48, 64}));
  for (int e = 0; e < 4; ++e)
    for (auto suffix : {".weight", ".scales", ".biases"})
      w.insert_or_assign("model.layers.1.mlp.experts." + std::to_string(e) + ".gate_proj" + suffix,
                         mx::zeros({32, 2}));
  auto out = model.sanitize(w);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_TRUE(out.count("model.layers.0.mlp.gate_proj.weight"));
  for (auto suffix : {".weight", ".scales", ".biases"})
    EXPECT_EQ(out.at(std::string("model.layers.1.mlp.switch_mlp.gate_proj") + suffix).shape(),
              (mx::Shape{4, 32, 2}));
  // An empty map has no expert to look up and must come back empty instead of failing.
  EXPECT_TRUE(model.sanitize(WeightMap()).empty());
}

}  // namespace
}  // namespace corlith::softmoe_sanitize_test
