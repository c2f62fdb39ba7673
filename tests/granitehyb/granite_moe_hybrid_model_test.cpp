// Granite MoE hybrid modules on random weights: the multipliers (embeddings, residual branches,
// tied logits over logits_scaling), the router's softmax after the top-k on its fused and
// partition paths, and sanitize's rewrites of the published layout.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/hybrid/granite_moe_hybrid.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/attention_mask_mode.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

// Models and modules are built directly from a small record, and their results are compared with
// the same arithmetic written out by hand on the same weights. The record is dense and tied by
// default; extra text is spliced in before the closing brace, so it must begin with a comma, and
// it turns on experts or unties the logits. The sanitize tests need no real weights: they pass in
// arrays whose elements are all different, so a wrong slice or axis shows in the values.
GraniteMoeHybridConfiguration record(const std::string& extra = "") {
  return GraniteMoeHybridConfiguration::decode(parseJSON(R"({"vocab_size": 32, "hidden_size": 16,
    "intermediate_size": 8, "num_hidden_layers": 3, "max_position_embeddings": 64,
    "num_attention_heads": 2, "num_key_value_heads": 1, "attention_bias": false,
    "embedding_multiplier": 3.0, "attention_multiplier": 0.25, "logits_scaling": 8.0,
    "residual_multiplier": 0.5, "layer_types": ["mamba", "attention", "mamba"],
    "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "shared_intermediate_size": 8,
    "mamba_n_heads": 4, "mamba_d_head": 8, "mamba_d_state": 8, "mamba_d_conv": 3,
    "mamba_n_groups": 1)" + extra + "}"));
}

// One sequence of six ids, all below the vocabulary size of 32.
mx::array tokens() { return mx::array({3, 17, 5, 29, 0, 11}, {1, 6}, mx::int32); }

TEST(GraniteMoeHybridMultipliers, TiedLogitsAreHiddenTimesEmbeddingOverLogitsScaling) {
  GraniteMoeHybridModel model(record(R"(, "num_local_experts": 4, "num_experts_per_tok": 2)"));
  auto h = (*model.model)(tokens(), {});
  // Hidden states [1, 6, 16] times the transposed table [16, 32] give [1, 6, 32], then divided by
  // 8. The table is used raw: embedding_multiplier scales only the input side, and applying it
  // here too would make the logits three times too large.
  auto expected =
      mx::divide(mx::matmul(h, mx::transpose(model.model->embedTokens->weight)), mx::array(8.0f));
  auto logits = model.callAsFunction(tokens(), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 6, 32}));
  EXPECT_LT(maxAbsDifference(logits, expected), 1e-5f);
}

TEST(GraniteMoeHybridMultipliers, EmbeddingsAndEveryResidualBranchScaled) {
  // Seeded before the model is built, because its weights are drawn at construction.
  mx::random::seed(7);
  GraniteMoeHybridModel model(record());
  const auto& inner = *model.model;
  // The first layer sees embed_tokens × embedding_multiplier.
  auto embedded = mx::multiply((*inner.embedTokens)(tokens()), mx::array(3.0f));
  for (size_t i = 0; i < inner.layers.size(); ++i) {
    const auto& layer = *inner.layers[i];
    // The attention layer needs the causal mask, while the mixer runs with neither mask nor cache.
    auto mixed = layer.selfAttention
                     ? (*layer.selfAttention)((*layer.inputLayerNorm)(embedded),
                                              {.mask = AttentionMaskMode::causal()})
                     : (*layer.mamba)((*layer.inputLayerNorm)(embedded), std::nullopt, nullptr);
    // The multiplier 0.5 scales the branch and not the skip path; the MLP branch below follows the
    // same rule, starting from h.
    auto h = mx::add(embedded, mx::multiply(mixed, mx::array(0.5f)));
    auto expected =
        mx::add(h, mx::multiply((*layer.mlp)((*layer.postAttentionLayerNorm)(h)), mx::array(0.5f)));
    auto out = layer(embedded, AttentionMaskMode::causal(), std::nullopt, nullptr);
    EXPECT_LT(maxAbsDifference(out, expected), 1e-5f) << "layer " << i;
    // Carrying on from the layer's own output keeps an error in one layer from showing up as a
    // failure in the next.
    embedded = out;
  }
  // The full pass has to agree with the chain of layers plus the final norm, which also confirms
  // that it scales the embeddings and uses a causal mask by itself.
  EXPECT_LT(maxAbsDifference((*inner.norm)(embedded), inner(tokens(), {})), 1e-5f);
}

// Each expert's gate, zero for the experts not chosen: [rows, E].
mx::array gatesByExpert(const layers::RouterTopK& routed, int experts) {
  // Leading axes are merged into rows: [2, 5, 3] becomes [10, 3].
  auto indices = mx::reshape(mx::astype(routed.indices, mx::int32), {-1, routed.indices.shape(-1)});
  auto scores = mx::reshape(routed.scores, indices.shape());
  // Scattering by expert number removes the order of the choices, which the two paths may return
  // differently: experts 5, 2 with 0.7, 0.3 and experts 2, 5 with 0.3, 0.7 give the same row.
  return mx::put_along_axis(mx::zeros({indices.shape(0), experts}), indices, scores, -1);
}

TEST(GraniteMoeHybridRouter, SoftmaxOverTheTopKOnEitherPath) {
  mx::random::seed(3);
  // Input width 16, 8 experts, 3 chosen per row.
  GraniteMoeHybridTopKGating gating(16, 8, 3);
  for (const auto& shape : {mx::Shape{1, 1, 16}, mx::Shape{2, 5, 16}}) {
    auto x = mx::random::normal(shape);
    auto fused = gatesByExpert(gating(x, true), 8);
    auto partition = gatesByExpert(gating(x, false), 8);
    EXPECT_LT(maxAbsDifference(fused, partition), 1e-6f);

    // Expected: the three largest logits of each row, softmaxed among themselves.
    auto logits = mx::reshape((*gating.layer)(x), {-1, 8});
    // The sort is ascending, so of 8 logits the top three sit at 5, 6 and 7, and index 5 is the
    // smallest one kept. The slice leaves a [rows, 1] column that broadcasts in the comparison.
    auto third = mx::slice(mx::sort(logits, -1), {0, 5}, {logits.shape(0), 6});
    auto chosen = mx::greater_equal(logits, third);
    // Subtracting the row's maximum keeps exp from overflowing and cancels out in the division.
    // The maximum is always among the chosen, so experts left out don't affect the result.
    auto exp = mx::where(chosen, mx::exp(mx::subtract(logits, mx::max(logits, -1, true))),
                         mx::array(0.0f));
    auto expected = mx::divide(exp, mx::sum(exp, -1, true));
    EXPECT_LT(maxAbsDifference(partition, expected), 1e-5f);
    // Sums of 1 rule out a softmax over all 8 experts followed by the top-k, which would sum to
    // less.
    EXPECT_LT(maxAbsDifference(mx::sum(partition, -1), mx::ones({logits.shape(0)})), 1e-5f);
  }
}

// Each element holds its flat position, so no two are alike. The sizes used here stay far below
// the range where float stops being exact for integers.
mx::array numbered(const mx::Shape& shape) {
  int n = 1;
  for (int d : shape) n *= d;
  return mx::reshape(mx::arange(static_cast<float>(n)), shape);
}

// A missing key counts as a mismatch. Exact equality is right because sanitize only moves, slices
// or swaps values.
bool same(const WeightMap& w, const std::string& key, const mx::array& expected) {
  auto it = w.find(key);
  return it != w.end() && it->second.shape() == expected.shape() &&
         mx::array_equal(it->second, expected).item<bool>();
}

TEST(GraniteMoeHybridSanitize, ExpertsSplitOnAxisOneAndConvAxesSwapped) {
  GraniteMoeHybridModel model(record(R"(, "num_local_experts": 4, "num_experts_per_tok": 2)"));
  // Axis 1 of the input holds two blocks of intermediate_size 8, the gate and then the up
  // projection, for each of the 4 experts.
  const auto input = numbered({4, 16, 16}), output = numbered({4, 16, 8});
  // 48 channels are the 32 inner ones plus B and C of 8 states each for one group. The first array
  // has its kernel of 3 on the last axis, the second already has it in the middle, where MLX
  // expects it.
  const auto conv = numbered({48, 1, 3}), convDone = numbered({48, 3, 1});
  WeightMap w;
  // Layer 5 lies past the three layers of the record.
  for (int i : {0, 1, 5}) {
    const auto p = "model.layers." + std::to_string(i) + ".block_sparse_moe";
    w.insert_or_assign(p + ".input_linear.weight", input);
    w.insert_or_assign(p + ".output_linear.weight", output);
  }
  w.insert_or_assign("model.layers.0.block_sparse_moe.input_linear.scales", numbered({4, 16, 1}));
  w.insert_or_assign("model.layers.0.shared_mlp.input_linear.weight", numbered({16, 16}));
  w.insert_or_assign("model.layers.0.mamba.conv1d.weight", conv);
  w.insert_or_assign("model.layers.2.mamba.conv1d.weight", convDone);
  w.insert_or_assign("lm_head.weight", numbered({32, 16}));
  auto s = model.sanitize(w);

  for (int i : {0, 1}) {
    const auto p = "model.layers." + std::to_string(i) + ".block_sparse_moe";
    EXPECT_TRUE(
        same(s, p + ".switch_mlp.gate_proj.weight", mx::slice(input, {0, 0, 0}, {4, 8, 16})))
        << i;
    EXPECT_TRUE(same(s, p + ".switch_mlp.up_proj.weight", mx::slice(input, {0, 8, 0}, {4, 16, 16})))
        << i;
    // The output projection is only renamed, with no split or transpose.
    EXPECT_TRUE(same(s, p + ".switch_mlp.down_proj.weight", output)) << i;
    EXPECT_FALSE(s.count(p + ".input_linear.weight") || s.count(p + ".output_linear.weight")) << i;
  }
  // Beyond num_hidden_layers, other arrays and the MoE shared MLP keep their keys.
  EXPECT_TRUE(s.count("model.layers.5.block_sparse_moe.input_linear.weight"));
  EXPECT_TRUE(s.count("model.layers.0.block_sparse_moe.input_linear.scales"));
  EXPECT_TRUE(s.count("model.layers.0.shared_mlp.input_linear.weight"));
  EXPECT_TRUE(same(s, "model.layers.0.mamba.conv1d.weight", mx::swapaxes(conv, 1, 2)));
  // An array already in MLX order is not swapped back.
  EXPECT_TRUE(same(s, "model.layers.2.mamba.conv1d.weight", convDone));
  EXPECT_FALSE(s.count("lm_head.weight"));  // tied by default

  // A checkpoint already in switch_mlp form passes unchanged.
  WeightMap converted{
      {"model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight", numbered({4, 8, 16})},
      {"model.layers.1.block_sparse_moe.input_linear.weight", input}};
  // Layer 1 still has its input_linear, yet it isn't split here; the size of 2 shows that nothing
  // was added or dropped.
  auto again = model.sanitize(converted);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(again.count("model.layers.1.block_sparse_moe.input_linear.weight"));
}

TEST(GraniteMoeHybridSanitize, DenseSharedMLPBecomesTheMLP) {
  GraniteMoeHybridModel model(record(R"(, "tie_word_embeddings": false)"));
  // Without an expert axis the two blocks lie on axis 0, rows 0 to 8 and 8 to 16.
  const auto input = numbered({16, 16}), output = numbered({16, 8});
  WeightMap w{{"model.layers.0.shared_mlp.input_linear.weight", input},
              {"model.layers.0.shared_mlp.output_linear.weight", output},
              {"model.layers.2.shared_mlp.input_linear.weight", input},
              {"lm_head.weight", numbered({32, 16})}};
  auto s = model.sanitize(w);
  for (int i : {0, 2}) {
    const auto p = "model.layers." + std::to_string(i) + ".mlp";
    EXPECT_TRUE(same(s, p + ".gate_proj.weight", mx::slice(input, {0, 0}, {8, 16}))) << i;
    EXPECT_TRUE(same(s, p + ".up_proj.weight", mx::slice(input, {8, 0}, {16, 16}))) << i;
  }
  EXPECT_TRUE(same(s, "model.layers.0.mlp.down_proj.weight", output));
  // Layer 2 came with no output_linear: its input is still split, and no down projection is made
  // up for it.
  EXPECT_FALSE(s.count("model.layers.2.mlp.down_proj.weight"));
  EXPECT_TRUE(s.count("lm_head.weight"));
  // Three arrays from layer 0, two from layer 2 and lm_head make 6, so no shared_mlp key is left
  // behind.
  EXPECT_EQ(s.size(), 6u);
}

}  // namespace
}  // namespace corlith
