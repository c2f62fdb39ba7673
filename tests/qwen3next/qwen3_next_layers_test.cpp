// Qwen3-Next building blocks: the gated norm, the two convolution paths of the gated delta
// net, the router's scores, and the weight rewriting of sanitize.
#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/hybrid/qwen3_next.h"
#include "models/model_type_table.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Both sides are widened to float32 so that half-precision results can be compared with float32
// ones. Subtraction broadcasts, so a shape mismatch may go unnoticed here; tests that care compare
// shapes separately.
float maxDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

// Two layers with interval 2 give one of each kind: layer 0 is linear, layer 1 is attention. As
// the extra pieces are appended last, they can add keys such as norm_topk_prob.
Qwen3NextConfiguration smallConfiguration(const std::string& extra = "") {
  return Qwen3NextConfiguration::decode(readConfigurationJSON(
      R"({"hidden_size":64,"num_hidden_layers":2,"intermediate_size":96,"num_attention_heads":4,
    "linear_num_value_heads":4,"linear_num_key_heads":2,"linear_key_head_dim":32,
    "linear_value_head_dim":16,"linear_conv_kernel_dim":4,"num_experts":4,"num_experts_per_tok":2,
    "decoder_sparse_step":1,"shared_expert_intermediate_size":64,"moe_intermediate_size":32,
    "rms_norm_eps":1e-6,"vocab_size":256,"num_key_value_heads":2,"full_attention_interval":2)" +
      extra + "}"));
}

TEST(Qwen3NextRMSNormGated, NormFirstThenTheSiluGate) {
  Qwen3NextRMSNormGated norm(8, 1e-6f);
  // Random weights make the scale visible; with all ones, a norm that ignored its weight would
  // pass.
  norm.weight = mx::random::uniform(0.5f, 1.5f, {8});
  auto x = mx::random::normal({2, 3, 8});
  // Exact equality is possible because without a gate the result must be that of the same fast
  // operation on the same inputs.
  EXPECT_EQ(maxDiff(norm(x), mx::fast::rms_norm(x, norm.weight, 1e-6f)), 0.0f);
  auto gate = mx::random::normal({2, 3, 8});
  auto plain = mx::fast::rms_norm(x, norm.weight, 1e-6f);
  // SiLU written out as g * sigmoid(g). It multiplies the already normalised input; gating before
  // the norm would give a different result, because the norm rescales its input.
  auto want = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), plain);
  EXPECT_LT(maxDiff(norm(x, gate), want), 1e-6f);
  // A float32 gate does not promote a half-precision input.
  EXPECT_EQ(norm(mx::astype(x, mx::bfloat16), gate).dtype(), mx::bfloat16);
}

TEST(Qwen3NextGatedDeltaNet, HalfPrecisionDecodeConvEqualsTheGeneralConv) {
  Qwen3NextGatedDeltaNet net(smallConfiguration());
  net.conv1d->weight = mx::random::normal(net.conv1d->weight.shape());
  // The state holds K − 1 = 3 earlier positions for kernel size 4, and qkv is the single new
  // position of a decoding step.
  auto state = mx::random::normal({2, 3, net.convDim});
  auto qkv = mx::random::normal({2, 1, net.convDim});
  // The general path runs in float32 and serves as the reference for both half-precision runs
  // below.
  auto general = net.generalConv(state, qkv);
  auto decode = net.decodeConv(mx::astype(state, mx::bfloat16), mx::astype(qkv, mx::bfloat16));
  EXPECT_EQ(decode.output.dtype(), mx::bfloat16);
  EXPECT_EQ(decode.output.shape(), general.output.shape());
  EXPECT_EQ(decode.convState.shape(), (mx::Shape{2, 3, net.convDim}));
  // The output bound is looser than the state bound: the output sums products of rounded values,
  // while the state only carries rounded inputs. Between 4 and 8 bfloat16 values lie 0.03125
  // apart, so rounding alone can cost about 0.0156, still under 2e-2.
  EXPECT_LT(maxDiff(decode.output, general.output), 5e-2f);
  EXPECT_LT(maxDiff(decode.convState, general.convState), 2e-2f);
  // The new state is the last K − 1 inputs: the two newest old ones, then qkv.
  auto newest = mx::slice(general.convState, {0, 2, 0}, {2, 3, net.convDim});
  EXPECT_EQ(maxDiff(newest, qkv), 0.0f);
  // float16 keeps three more significand bits than bfloat16, hence the tighter bound.
  auto f16 = net.decodeConv(mx::astype(state, mx::float16), mx::astype(qkv, mx::float16));
  EXPECT_LT(maxDiff(f16.output, general.output), 1e-2f);
}

TEST(Qwen3NextGatedDeltaNet, MaskedPositionsContributeNothing) {
  auto args = smallConfiguration();
  Qwen3NextGatedDeltaNet net(args);
  net.conv1d->weight = mx::random::normal(net.conv1d->weight.shape());
  net.ALog = mx::zeros({4});
  net.train(false);
  auto x = mx::random::normal({1, 5, 64});
  // Only the convolution state is passed on explicitly; the recurrent state is left as nullopt, so
  // each forward call starts from the beginning of a sequence.
  auto zero = net.zeroStates(1, mx::float32);
  // Position 2 masked out: equal to the sequence with position 2 zeroed in the conv window
  // and skipped by the recurrence, so the outputs at 3 and 4 do not see it.
  auto mask = mx::array({true, true, false, true, true}, {1, 5});
  auto masked = net.forward(x, zero.convState, std::nullopt, mask);
  // Same sequence with fresh noise at position 2 only. If the mask works, nothing computed from it
  // can change, so the comparisons ask for a difference of exactly zero, the output at position 2
  // included.
  auto other = mx::concatenate({mx::slice(x, {0, 0, 0}, {1, 2, 64}), mx::random::normal({1, 1, 64}),
                                mx::slice(x, {0, 3, 0}, {1, 5, 64})},
                               1);
  auto changed = net.forward(other, zero.convState, std::nullopt, mask);
  EXPECT_EQ(maxDiff(masked.output, changed.output), 0.0f);
  EXPECT_EQ(maxDiff(masked.recurrentState, changed.recurrentState), 0.0f);
  // The conv state holds the zeroed position.
  auto held = mx::slice(masked.convState, {0, 0, 0}, {1, 1, net.convDim});
  EXPECT_EQ(mx::max(mx::abs(held)).item<float>(), 0.0f);
  // Unmasked, the third position matters.
  auto open = net.forward(other, zero.convState);
  EXPECT_GT(maxDiff(open.output, masked.output), 1e-4f);

  // Through a MambaCache: two calls equal one, and the cache holds both states.
  MambaCache cache;
  // The split at 3 makes the second call depend on both cached states: position 3 needs positions
  // 0 to 2 for its convolution window, and the recurrence has to continue where the first call
  // stopped. A small tolerance allows for the different grouping of the arithmetic.
  auto first = net(mx::slice(x, {0, 0, 0}, {1, 3, 64}), std::nullopt, &cache);
  auto second = net(mx::slice(x, {0, 3, 0}, {1, 5, 64}), std::nullopt, &cache);
  auto whole = net(x, std::nullopt, nullptr);
  EXPECT_LT(maxDiff(mx::concatenate({first, second}, 1), whole), 1e-5f);
  ASSERT_TRUE(cache[0] && cache[1]);
  // Batch 1, 4 value heads, value head dimension 16, key head dimension 32. The size does not
  // depend on how many positions were processed.
  EXPECT_EQ(cache[1]->shape(), (mx::Shape{1, 4, 16, 32}));
}

TEST(Qwen3NextSparseMoeBlock, TopKScoresNormaliseOnlyWhenAsked) {
  // Fixed keys: an unseeded draw now and then gives a row whose two best experts hold all of
  // the probability, and the unnormalised sums can no longer be told from 1.
  auto x = mx::random::normal({3, 5, 64}, mx::float32, mx::random::key(11));
  for (bool normalise : {false, true}) {
    Qwen3NextSparseMoeBlock block(smallConfiguration(normalise ? R"(,"norm_topk_prob":true)" : ""));
    // The factor 0.1 keeps the router's logits small and the four probabilities fairly even. Equal
    // probabilities would give a top-two sum of 0.5, well clear of the 1 − 1e-3 limit that the
    // unnormalised case must stay below.
    block.gate->weight = mx::multiply(mx::random::normal({4, 64}, mx::float32, mx::random::key(12)),
                                      mx::array(0.1f));
    auto routed = block.route(x);
    EXPECT_EQ(routed.indices.shape(), (mx::Shape{3, 5, 2}));
    auto sums = mx::sum(routed.scores, -1);
    if (normalise) {
      EXPECT_LT(mx::max(mx::abs(mx::subtract(sums, mx::array(1.0f)))).item<float>(), 1e-6f);
    } else {
      // Unnormalised scores are plain softmax probabilities, so two of four can sum to at most 1,
      // apart from rounding; the next check shows that they were not rescaled.
      EXPECT_LE(mx::max(sums).item<float>(), 1.0f + 1e-6f);
      EXPECT_LT(mx::min(sums).item<float>(), 1.0f - 1e-3f);
    }
    // The chosen experts are the two largest probabilities.
    auto probabilities = mx::softmax((*block.gate)(x), -1, true);
    auto sorted = mx::sort(probabilities, -1);
    // The sort is ascending over 4 experts, so index 2 is the second largest probability.
    // Comparing values instead of indices leaves the order of the two chosen experts open and
    // tolerates ties.
    auto threshold = mx::slice(sorted, {0, 0, 2}, {3, 5, 3});
    auto chosen = mx::take_along_axis(probabilities, routed.indices, -1);
    EXPECT_TRUE(mx::all(mx::greater_equal(chosen, threshold)).item<bool>());
    EXPECT_EQ(block(x).shape(), x.shape());
  }
}

// --- sanitize ---------------------------------------------------------------------------

std::shared_ptr<Qwen3NextModel> sanitizer(const std::string& extra) {
  return std::make_shared<Qwen3NextModel>(smallConfiguration(extra));
}

// Builds weights in the original layout, with values chosen so that each rewrite leaves a trace:
// norms of 0 and 0.5 reveal a shift by one, and each expert is filled with its own number to
// reveal the stacking order.
WeightMap originalCheckpoint(bool layerZeroDense) {
  WeightMap w;
  for (int l = 0; l < 2; ++l) {
    auto p = "model.layers." + std::to_string(l) + ".";
    w.insert_or_assign(p + "input_layernorm.weight", mx::zeros({64}));
    w.insert_or_assign(p + "post_attention_layernorm.weight", mx::full({64}, 0.5f));
    // A dense layer has its projection directly under mlp, with no experts to stack.
    if (l == 0 && layerZeroDense) {
      w.insert_or_assign(p + "mlp.up_proj.weight", mx::zeros({96, 64}));
    } else {
      for (int e = 0; e < 4; ++e)
        for (const char* name : {"up_proj", "gate_proj", "down_proj"})
          w.insert_or_assign(p + "mlp.experts." + std::to_string(e) + "." + name + ".weight",
                             mx::full({32, 64}, static_cast<float>(e)));
    }
  }
  // The element at [c][0][k] is 4c + k, so a moved axis can be told from a mere reshape by its
  // value.
  w.insert_or_assign("model.layers.0.linear_attn.conv1d.weight",
                     mx::reshape(mx::arange(192 * 4, mx::float32), {192, 1, 4}));
  // Set to one because this norm must not be shifted; a wrong shift would turn it into 2.
  w.insert_or_assign("model.layers.0.linear_attn.norm.weight", mx::ones({16}));
  w.insert_or_assign("model.layers.1.self_attn.q_norm.weight", mx::zeros({16}));
  w.insert_or_assign("model.norm.weight", mx::zeros({64}));
  // The mtp weights appear under two prefixes, and both must be dropped. The second also contains
  // an expert key, which must not end up in a stack.
  w.insert_or_assign("mtp.fc.weight", mx::zeros({64, 128}));
  w.insert_or_assign("model.mtp.layers.0.mlp.experts.0.up_proj.weight", mx::zeros({32, 64}));
  w.insert_or_assign("lm_head.weight", mx::zeros({256, 64}));
  return w;
}

TEST(Qwen3NextSanitize, OriginalLayoutIsRewritten) {
  // With layer 0 dense, the main layers' expert keys start at layer 1, yet the norms and the
  // convolution must still be rewritten as before.
  for (bool layerZeroDense : {false, true}) {
    SCOPED_TRACE(layerZeroDense ? "layer 0 dense" : "all sparse");
    auto out =
        sanitizer(R"(,"tie_word_embeddings":true)")->sanitize(originalCheckpoint(layerZeroDense));
    EXPECT_FALSE(out.count("lm_head.weight"));
    EXPECT_FALSE(out.count("mtp.fc.weight"));
    EXPECT_FALSE(out.count("model.mtp.layers.0.mlp.experts.0.up_proj.weight"));
    for (const auto& [key, _] : out) EXPECT_EQ(key.find(".experts."), std::string::npos) << key;
    auto up = out.at("model.layers.1.mlp.switch_mlp.up_proj.weight");
    EXPECT_EQ(up.shape(), (mx::Shape{4, 32, 64}));
    // Entry 3 of the stack must hold expert 3's fill value, which proves the stacking follows the
    // expert number.
    EXPECT_EQ(mx::take(mx::take(mx::take(up, 3, 0), 0, 0), 0).item<float>(), 3.0f);
    EXPECT_EQ(out.count("model.layers.0.mlp.switch_mlp.up_proj.weight"), layerZeroDense ? 0u : 1u);
    auto conv = out.at("model.layers.0.linear_attn.conv1d.weight");
    EXPECT_EQ(conv.shape(), (mx::Shape{192, 4, 1}));
    EXPECT_EQ(mx::slice(conv, {1, 1, 0}, {2, 2, 1}).item<float>(), 5.0f);  // was [1][0][1]
    EXPECT_EQ(mx::min(out.at("model.norm.weight")).item<float>(), 1.0f);
    EXPECT_EQ(mx::min(out.at("model.layers.0.post_attention_layernorm.weight")).item<float>(),
              1.5f);
    EXPECT_EQ(mx::min(out.at("model.layers.1.self_attn.q_norm.weight")).item<float>(), 1.0f);
    EXPECT_EQ(mx::max(out.at("model.layers.0.linear_attn.norm.weight")).item<float>(), 1.0f);
  }
}

// Rewriting must happen once only: a second pass that shifted again would turn norms of 1 into 2,
// and one that moved the convolution axes again would undo the first.
TEST(Qwen3NextSanitize, ConvertedCheckpointsPassUnchanged) {
  auto model = sanitizer("");
  auto converted = model->sanitize(originalCheckpoint(false));
  auto again = model->sanitize(converted);
  // Equal sizes together with the per-key lookup below show that no key was added or lost.
  ASSERT_EQ(again.size(), converted.size());
  for (const auto& [key, value] : converted) {
    ASSERT_TRUE(again.count(key)) << key;
    EXPECT_EQ(again.at(key).shape(), value.shape()) << key;
    EXPECT_EQ(maxDiff(again.at(key), value), 0.0f) << key;
  }
  // Untied: lm_head stays.
  EXPECT_TRUE(converted.count("lm_head.weight"));
}

TEST(Qwen3NextSanitize, QuantizedExpertsStackWithTheirScalesAndAMissingExpertNamesItsKey) {
  auto w = originalCheckpoint(false);
  // Only up_proj of layer 1 gets scales and biases, so the other projections must still stack with
  // a weight alone.
  for (int e = 0; e < 4; ++e) {
    auto p = "model.layers.1.mlp.experts." + std::to_string(e) + ".up_proj.";
    w.insert_or_assign(p + "scales", mx::ones({32, 2}));
    w.insert_or_assign(p + "biases", mx::zeros({32, 2}));
  }
  auto out = sanitizer("")->sanitize(w);
  EXPECT_EQ(out.at("model.layers.1.mlp.switch_mlp.up_proj.scales").shape(), (mx::Shape{4, 32, 2}));
  EXPECT_EQ(out.at("model.layers.1.mlp.switch_mlp.up_proj.biases").shape(), (mx::Shape{4, 32, 2}));

  auto missing = originalCheckpoint(false);
  // Experts 0, 1 and 3 remain, so the gap is in the middle of the stack. The error has to name the
  // absent key in full instead of stacking three experts.
  missing.erase("model.layers.1.mlp.experts.2.down_proj.weight");
  try {
    sanitizer("")->sanitize(missing);
    FAIL() << "accepted";
  } catch (const nn::ModuleError& e) {
    EXPECT_EQ(e.caseName(), "keyNotFound");
    EXPECT_NE(e.message().find("model.layers.1.mlp.experts.2.down_proj.weight"), std::string::npos)
        << e.message();
  }
}

}  // namespace
}  // namespace corlith
