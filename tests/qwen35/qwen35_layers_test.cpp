// The Qwen3.5 layers on small random weights: the gated delta net's checkpoint split, the
// decoder layer's checkpoint and cache handling, its one-token compiled paths against the
// general path, and trace invalidation.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <algorithm>

#include "models/hybrid/qwen35.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

// Small layers and nets are built from a JSON configuration, filled with seeded random weights and
// run twice: once along the path under test and once along a plainer path that serves as the
// reference. Outputs and cache states are then compared within small tolerances, so no stored data
// is needed. Calls update the caches they are given, so a comparison needs either separate fresh
// caches or a copy taken before the step. With the default interval of 2, layer 0 is linear and
// layer 1 is attention, which is why the tests pick those two indices.
Qwen35TextConfiguration smallConfiguration(int experts = 0, int interval = 2) {
  std::string text = R"({"hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 96,
      "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "linear_num_key_heads": 2,
      "linear_num_value_heads": 4, "linear_key_head_dim": 32, "linear_value_head_dim": 16,
      "vocab_size": 128, "partial_rotary_factor": 0.5, "rope_theta": 10000, "full_attention_interval": )" +
                     std::to_string(interval);
  // Without experts these keys are absent and the layers get a dense feed-forward. The experts
  // chosen per token are capped by the number available: 1 expert gives 1, 4 experts give 2.
  if (experts)
    text += R"(, "num_experts": )" + std::to_string(experts) + R"(, "num_experts_per_tok": )" +
            std::to_string(std::min(experts, 2)) +
            R"(, "moe_intermediate_size": 32, "shared_expert_intermediate_size": 48)";
  return Qwen35TextConfiguration::decode(parseJSON(text + "}", json5()));
}

// Random weights of a scale that keeps activations ordinary.
void randomize(nn::Module& module, uint64_t seed) {
  // A fixed seed makes the weights repeatable. The key is split once per parameter, so tensors of
  // equal shape still get different values.
  auto key = mx::random::key(seed);
  nn::WeightMap weights;
  for (auto& [name, value] : module.parameters()) {
    auto pieces = mx::random::split(key);
    key = pieces.first;
    // The suffix test also catches nested names such as "linear_attn.conv1d.weight", so it works
    // for a bare net and for a whole layer.
    const float scale = name.ends_with("conv1d.weight") ? 0.5f : 0.1f;
    auto w = mx::multiply(mx::random::normal(value.shape(), mx::float32, pieces.second),
                          mx::array(scale));
    // Norm weights are centred on 1 instead of 0, giving factors near 1 with a spread of 0.1.
    // Centred on 0 they would shrink the activations and flip signs, and differences between two
    // paths would be harder to see.
    if (name.ends_with("norm.weight")) w = mx::add(w, mx::array(1.0f));
    weights.insert_or_assign(name, w);
  }
  module.update(weights);
  // Evaluation mode is set here for the tests that use random weights, so they need not do it
  // themselves.
  module.train(false);
}

// The default width equals the configuration's hidden_size of 64; equal seeds and shapes give
// equal input.
mx::array input(int length, uint64_t seed, int width = 64) {
  return mx::random::normal({1, length, width}, mx::float32, mx::random::key(seed));
}

// Half-open range on the sequence axis: from 0 to 1 keeps the first position and leaves the axis
// in place with length 1.
mx::array positions(const mx::array& x, int from, int to) {
  return mx::slice(x, {0, from, 0}, {x.shape(0), to, x.shape(2)});
}

// The reference for the checkpoint is a separate call on the first position alone, started from
// the same carried-in states. Passing conv and rec by hand lets the net be tested without a cache.
TEST(Qwen35GatedDeltaNet, CheckpointSplitKeepsTheOutputAndGivesTheEarlierStates) {
  auto c = smallConfiguration();
  Qwen35GatedDeltaNet net(c);
  randomize(net, 1);
  auto x = input(2, 2);
  // A carried-in state, as in the middle of a sequence.
  auto conv = mx::multiply(mx::random::normal({1, 3, net.convDim}, mx::float32, mx::random::key(3)),
                           mx::array(0.5f));
  // The shape follows the configuration: 4 value heads, each with a 16 by 32 state from the value
  // and key head dimensions.
  auto rec = mx::multiply(mx::random::normal({1, 4, 16, 32}, mx::float32, mx::random::key(4)),
                          mx::array(0.1f));
  auto whole = net.forward(x, conv, rec, std::nullopt, std::nullopt);
  EXPECT_FALSE(whole.checkpoint);
  // Index 1 of a two-position call lies strictly inside it, so the net has to expose the states
  // between the two positions while still returning the final ones.
  auto split = net.forward(x, conv, rec, std::nullopt, 1);
  ASSERT_TRUE(split.checkpoint);
  EXPECT_LT(maxAbsDifference(split.output, whole.output), 1e-5f);
  EXPECT_LT(maxAbsDifference(split.convState, whole.convState), 1e-6f);
  EXPECT_LT(maxAbsDifference(split.recurrentState, whole.recurrentState), 1e-5f);
  auto first = net.forward(positions(x, 0, 1), conv, rec, std::nullopt, std::nullopt);
  ASSERT_EQ(split.checkpoint->convState.shape(), (mx::Shape{1, 3, net.convDim}));
  EXPECT_LT(maxAbsDifference(split.checkpoint->convState, first.convState), 1e-6f);
  EXPECT_LT(maxAbsDifference(split.checkpoint->recurrentState, first.recurrentState), 1e-5f);
  // Index 0 is the state the caller already holds and index 2 is the final state that is returned
  // anyway, so neither yields a checkpoint.
  for (int c : {0, 2}) EXPECT_FALSE(net.forward(x, conv, rec, std::nullopt, c).checkpoint) << c;

  // With a mask the masked position reads as zeros in the checkpoint window too.
  auto mask = mx::array({false, true}, {1, 2});
  auto masked = net.forward(x, conv, rec, mask, 1);
  ASSERT_TRUE(masked.checkpoint);
  // The reference gets only the first mask entry, false, to match the position that precedes the
  // checkpoint.
  auto firstMasked =
      net.forward(positions(x, 0, 1), conv, rec, mx::array({false}, {1, 1}), std::nullopt);
  EXPECT_LT(maxAbsDifference(masked.checkpoint->convState, firstMasked.convState), 1e-6f);
  EXPECT_LT(maxAbsDifference(masked.output, net.forward(x, conv, rec, mask, std::nullopt).output),
            1e-5f);
}

// With an interval of 4, index 3 is the attention layer, as 3 + 1 is a multiple of 4, and index 4
// is linear again. The third argument makes index 0 an attention layer against that rule.
TEST(Qwen35DecoderLayer, KindsAndFeedForwardBlocks) {
  auto dense = smallConfiguration(0, 4);
  EXPECT_TRUE(Qwen35DecoderLayer(dense, 3).selfAttn);
  EXPECT_FALSE(Qwen35DecoderLayer(dense, 3).linearAttn);
  EXPECT_TRUE(Qwen35DecoderLayer(dense, 4).linearAttn);
  EXPECT_TRUE(Qwen35DecoderLayer(dense, 0, true).selfAttn);
  EXPECT_TRUE(dynamic_cast<Qwen3NextMLP*>(Qwen35DecoderLayer(dense, 0).mlp.get()));
  // A single expert is already enough to select the sparse block; the dense feed-forward belongs
  // to a count of 0.
  EXPECT_TRUE(
      dynamic_cast<Qwen35SparseMoeBlock*>(Qwen35DecoderLayer(smallConfiguration(1), 0).mlp.get()));
  auto keys = Qwen35DecoderLayer(dense, 0).parameterMap();
  for (const char* key : {"linear_attn.in_proj_qkv.weight", "linear_attn.in_proj_z.weight",
                          "linear_attn.in_proj_b.weight", "linear_attn.in_proj_a.weight",
                          "linear_attn.conv1d.weight", "linear_attn.A_log", "linear_attn.dt_bias",
                          "linear_attn.norm.weight", "mlp.gate_proj.weight"})
    EXPECT_TRUE(keys.count(key)) << key;
  // 0.5 of a 32-wide head rotates 16 dimensions.
  EXPECT_EQ(dynamic_cast<RoPE&>(*Qwen35DecoderLayer(dense, 3).selfAttn->rope).dims, 16);
}

// The three indices cover the inside of a two-position call and both of its ends. Only the inner
// one may leave a checkpoint, yet output, final state and remaining lengths must be the same for
// all three.
TEST(Qwen35DecoderLayer, CheckpointIsSavedAndTheCacheAdvancedByTheCall) {
  auto c = smallConfiguration();
  Qwen35DecoderLayer layer(c, 0);
  randomize(layer, 5);
  auto x = input(2, 6);
  for (std::optional<int> checkpoint :
       {std::optional<int>(1), std::optional<int>(0), std::optional<int>(2)}) {
    SCOPED_TRACE(*checkpoint);
    MambaCache cache;
    // A remaining length of 5 makes the advance visible: after two positions 3 must be left,
    // whether or not a checkpoint was taken.
    cache.setLengths(mx::array({5}));
    auto out = layer(x, AttentionMaskMode::none(), std::nullopt, &cache, std::nullopt, checkpoint);
    EXPECT_EQ(cache.lengthsValues(), (std::vector<int>{3}));  // advanced by 2
    EXPECT_EQ(cache.hasSpeculativeCheckpoint(), *checkpoint == 1);
    MambaCache plain;
    auto reference = layer(x, AttentionMaskMode::none(), std::nullopt, &plain);
    EXPECT_LT(maxAbsDifference(out, reference), 1e-5f);
    EXPECT_LT(maxAbsDifference(*cache[1], *plain[1]), 1e-5f);
    if (*checkpoint != 1) continue;
    // Restoring rewrites the cache, so the comparison of the final state has to come before it.
    // Afterwards both slots must equal those of a cache that saw only the first position.
    ASSERT_TRUE(cache.restoreSpeculativeCheckpoint());
    MambaCache one;
    layer(positions(x, 0, 1), AttentionMaskMode::none(), std::nullopt, &one);
    EXPECT_LT(maxAbsDifference(*cache[0], *one[0]), 1e-6f);
    EXPECT_LT(maxAbsDifference(*cache[1], *one[1]), 1e-5f);
  }
  // Without a cache: the fresh-cache output, nothing kept.
  MambaCache fresh;
  // The two calls may be evaluated in either order: one has no cache and the other has its own
  // empty one, so neither affects the other.
  EXPECT_LT(maxAbsDifference(layer(x, AttentionMaskMode::none(), std::nullopt, nullptr),
                             layer(x, AttentionMaskMode::none(), std::nullopt, &fresh)),
            1e-6f);
}

// The compiled one-token paths against the general path on copies of the same caches, for a
// dense and an expert model.
TEST(Qwen35DecoderLayer, OneTokenFastPathsEqualTheGeneralPath) {
  for (int experts : {0, 4}) {
    SCOPED_TRACE(experts ? "experts" : "dense");
    auto c = smallConfiguration(experts);
    Qwen35DecoderLayer linear(c, 0), attention(c, 1);
    randomize(linear, 7);
    randomize(attention, 8);
    auto prompt = input(3, 9);
    MambaCache mamba;
    KVCacheSimple kv;
    // Three positions are run first so that the one-token steps start from filled caches. Being
    // longer than one token, this call does not add to the trace count checked below.
    linear(prompt, AttentionMaskMode::none(), std::nullopt, &mamba);
    attention(prompt, AttentionMaskMode::causal(), std::nullopt, &kv);
    for (int step = 0; step < 2; ++step) {
      auto x = input(1, 10 + step);
      // The copies must be made before either path runs, since both advance the cache they
      // receive. Each step copies again, so rounding from an earlier step does not build up
      // between the two sides.
      auto mambaCopy = std::dynamic_pointer_cast<MambaCache>(mamba.copy());
      auto kvCopy = kv.copy();
      auto general = linear.generalLinearLayer(x, std::nullopt, mambaCopy.get(), std::nullopt);
      auto fast = linear(x, AttentionMaskMode::none(), std::nullopt, &mamba);
      EXPECT_LT(maxAbsDifference(fast, general), 1e-5f);
      EXPECT_LT(maxAbsDifference(*mamba[0], *(*mambaCopy)[0]), 1e-6f);
      EXPECT_LT(maxAbsDifference(*mamba[1], *(*mambaCopy)[1]), 1e-5f);
      auto generalAttention =
          attention.generalAttentionLayer(x, AttentionMaskMode::none(), kvCopy.get(), std::nullopt);
      auto fastAttention = attention(x, AttentionMaskMode::none(), std::nullopt, &kv);
      EXPECT_LT(maxAbsDifference(fastAttention, generalAttention), 1e-5f);
      // The prompt left the offset at 3; step 0 makes it 4 and step 1 makes it 5.
      EXPECT_EQ(kv.offset(), 4 + step);
    }
    EXPECT_TRUE(linear.compiledLinearLayer.isCompiled());
    // Two steps ran but only one trace was made, so the second step reused the first one's.
    EXPECT_EQ(linear.compiledLinearLayer.traceCount(), 1);
    EXPECT_TRUE(attention.compiledAttentionPre.isCompiled());
    EXPECT_TRUE(attention.compiledAttentionPost.isCompiled());
    if (experts) {
      auto& block = dynamic_cast<Qwen35SparseMoeBlock&>(*attention.mlp);
      auto x = input(1, 20);
      // The call operator goes through the compiled function and forward is the direct
      // computation, so this checks the block apart from the layer around it.
      EXPECT_LT(maxAbsDifference(block(x), block.forward(x)), 1e-6f);
      EXPECT_TRUE(block.compiledForward.isCompiled());
    }
    // The model-wide invalidation reaches the layer traces.
    invalidateCompiledTraces(linear);
    invalidateCompiledTraces(attention);
    EXPECT_FALSE(linear.compiledLinearLayer.isCompiled());
    EXPECT_FALSE(attention.compiledAttentionPost.isCompiled());
  }
}

// In bfloat16 one position takes the float32 multiply-add convolution, inside the trace too.
TEST(Qwen35DecoderLayer, BFloat16OneTokenPathEqualsTheGeneralPath) {
  auto c = smallConfiguration();
  Qwen35DecoderLayer layer(c, 0);
  randomize(layer, 15);
  nn::WeightMap half;
  // The converted weights are collected in a map of their own and handed over in a single update.
  for (auto& [name, value] : layer.parameters())
    half.insert_or_assign(name, mx::astype(value, mx::bfloat16));
  layer.update(half);
  MambaCache cache;
  layer(mx::astype(input(3, 16), mx::bfloat16), AttentionMaskMode::none(), std::nullopt, &cache);
  auto x = mx::astype(input(1, 17), mx::bfloat16);
  auto copy = std::dynamic_pointer_cast<MambaCache>(cache.copy());
  auto general = layer.generalLinearLayer(x, std::nullopt, copy.get(), std::nullopt);
  auto fast = layer(x, AttentionMaskMode::none(), std::nullopt, &cache);
  EXPECT_EQ(fast.dtype(), mx::bfloat16);
  EXPECT_TRUE(layer.compiledLinearLayer.isCompiled());
  // The wide tolerance follows from the type: bfloat16 values near 1 are 2^-7, about 0.0078,
  // apart, so 2e-2 allows between two and three such steps.
  EXPECT_LT(maxAbsDifference(mx::astype(fast, mx::float32), mx::astype(general, mx::float32)),
            2e-2f);
  EXPECT_LT(
      maxAbsDifference(mx::astype(*cache[0], mx::float32), mx::astype(*(*copy)[0], mx::float32)),
      1e-6f);
}

TEST(Qwen35DecoderLayer, MaskedOrQuantizedOneTokenCallsTakeTheGeneralPath) {
  auto c = smallConfiguration();
  Qwen35DecoderLayer linear(c, 0), attention(c, 1);
  randomize(linear, 11);
  randomize(attention, 12);
  auto prompt = input(3, 13);
  auto x = input(1, 14);
  MambaCache mamba;
  linear(prompt, AttentionMaskMode::none(), std::nullopt, &mamba);
  // The mask hides nothing, but its presence alone must keep the call off the compiled path.
  linear(x, AttentionMaskMode::none(), mx::array({true}, {1, 1}), &mamba);
  EXPECT_FALSE(linear.compiledLinearLayer.isCompiled());

  QuantizedKVCache quantized(32, 8, QuantizationMode::affine);
  attention(prompt, AttentionMaskMode::causal(), std::nullopt, &quantized);
  attention(x, AttentionMaskMode::none(), std::nullopt, &quantized);
  // One token and no mask would qualify with a plain cache; here the quantized cache is the reason
  // for the general path. The offset of 3 + 1 shows that the call still advanced it.
  EXPECT_FALSE(attention.compiledAttentionPre.isCompiled());
  EXPECT_EQ(quantized.offset(), 4);
}

}  // namespace
}  // namespace corlith
