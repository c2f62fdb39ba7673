// GPT-OSS pieces by themselves: the configuration record and its refusals, the layer classes
// and mask sources, the YaRN settings, the clamped gated unit, sink attention (fused and over a
// quantized cache), the MXFP4 conversion and the message generator.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>
#include <limits>

#include "models/moe/gpt_oss.h"
#include "models/moe/gpt_oss_conversion.h"
#include "models/moe/gpt_oss_message_generator.h"
#include "platform/json/json.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/layers/rope.h"

namespace corlith::gptoss {
namespace {

namespace mx = mlx::core;

// Largest absolute difference, taken in float32 so that half-precision results can be compared
// with full ones. The subtraction broadcasts, so this does not prove that the shapes are equal.
float maxDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

// `extra` is pasted in before the closing brace and must start with its own comma. A key already
// in the base text then appears twice, and tests that override one rely on the later value
// winning.
std::string configText(const std::string& extra = "", int layers = 4) {
  return R"({"model_type": "gpt_oss", "num_hidden_layers": )" + std::to_string(layers) +
         R"(, "num_local_experts": 4, "num_experts_per_tok": 2, "vocab_size": 32,
      "rms_norm_eps": 1e-5, "hidden_size": 32, "intermediate_size": 16, "head_dim": 8,
      "num_attention_heads": 4, "num_key_value_heads": 2, "sliding_window": 3)" +
         extra + "}";
}

GPTOSSConfiguration decodeText(const std::string& text) {
  return GPTOSSConfiguration::decode(parseJSON5(text));
}

TEST(GPTOSSConfiguration, OptionalKeysNullAndRoundTrip) {
  // Null counts as absent for both optional keys.
  auto c = decodeText(configText(R"(, "rope_scaling": null, "layer_types": null)"));
  EXPECT_EQ(c.ropeTheta, 150000.0f);
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_FALSE(c.layerTypes);
  auto encoded = c.encode();
  // An empty optional is left out of the encoded record, not written as null.
  EXPECT_EQ(encoded.asObject().find("rope_scaling"), nullptr);
  EXPECT_EQ(GPTOSSConfiguration::decode(encoded), c);
  // Unknown layer names such as "foo" must survive the round trip too, since they affect which
  // layers slide.
  auto d = decodeText(configText(R"(, "rope_scaling": {"factor": 8},
      "layer_types": ["full_attention", "foo", "sliding_attention", "full_attention"])"));
  EXPECT_EQ(GPTOSSConfiguration::decode(d.encode()), d);
}

TEST(GPTOSSConfiguration, RefusesWhatNoModelCanBeBuiltFrom) {
  struct Case {
    std::string text;
    std::string key;
  };
  // In order: 4 heads cannot be shared evenly among 3 key/value heads, one layer name does not
  // cover 4 layers, 5 experts are asked for out of 4, and a string stands where a list belongs.
  const std::vector<Case> cases = {
      {configText(R"(, "num_key_value_heads": 3)"), "num_key_value_heads"},
      {configText(R"(, "layer_types": ["full_attention"])"), "layer_types"},
      {configText(R"(, "num_experts_per_tok": 5)"), "num_experts_per_tok"},
      {configText(R"(, "layer_types": "full_attention")"), "layer_types"},
  };
  for (const auto& c : cases) {
    try {
      decodeText(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  // An absent window is the reference's 128; a null one leaves the sliding layers without one,
  // which the reference cannot build either.
  auto window = [](const std::string& replacement) {
    auto text = configText();
    // 21 is the exact length of the replaced text, from the comma through the 3. If the spelling
    // or the window in `configText` changes, both the search text and this length must follow.
    text.replace(text.find(R"(, "sliding_window": 3)"), 21, replacement);
    return text;
  };
  EXPECT_EQ(decodeText(window("")).slidingWindow, 128);
  try {
    decodeText(window(R"(, "sliding_window": null)"));
    ADD_FAILURE() << "a null window was accepted";
  } catch (const DecodingError& e) {
    EXPECT_NE(std::string(e.what()).find("sliding_window"), std::string::npos) << e.what();
  }
  // Three layers named one by one are fine.
  EXPECT_NO_THROW(decodeText(
      configText(R"(, "layer_types": ["sliding_attention", "full_attention", "foo"])", 3)));
}

TEST(GPTOSSLayers, DefaultPairsAndMaskSources) {
  auto c = decodeText(configText("", 24));
  auto layers = c.attentionLayers();
  ASSERT_EQ(layers.size(), 24u);
  // Without named layers the kinds alternate, starting with a sliding one at index 0.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(layers.isSliding(i), i % 2 == 0) << i;
  // An odd count too: the last layer slides.
  auto odd = decodeText(configText("", 3)).attentionLayers();
  ASSERT_EQ(odd.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(odd.isSliding(i), i % 2 == 0) << i;
  // These indices pick the layer whose cache each mask is made from, so the first layer of each
  // kind matters, not just the kinds.
  EXPECT_EQ(layers.firstLayer(AttentionLayerKind::sliding), 0u);
  EXPECT_EQ(layers.firstLayer(AttentionLayerKind::full), 1u);
  // Any entry but "full_attention" slides; the sliding mask comes from the first such layer
  // (the "foo" one), not the first "sliding_attention".
  auto m = decodeText(configText(
      R"(, "layer_types": ["full_attention", "foo", "sliding_attention", "full_attention"])"));
  auto mixed = m.attentionLayers();
  EXPECT_TRUE(mixed.isSliding(1));
  EXPECT_EQ(mixed.firstLayer(AttentionLayerKind::sliding), 1u);
  EXPECT_EQ(mixed.firstLayer(AttentionLayerKind::full), 0u);
}

TEST(GPTOSSLayers, FooLayerDecodesLikeTheFullForwardPastTheWindow) {
  auto c = decodeText(configText(R"(, "layer_types": ["full_attention", "foo"])", 2));
  // The weights are random, so the seed has to be set before the model is built for the run to be
  // repeatable.
  mx::random::seed(3);
  GPTOSSModel model(c);
  // Nine tokens against a window of 3, so the sliding layer's cache has to drop old entries well
  // before the end.
  auto tokens = mx::reshape(mx::astype(mx::arange(0, 9), mx::int32), {1, 9});
  auto full = model.callAsFunction(tokens, {});
  // The same caches serve every step and carry the position, so the tokens must be fed in order
  // from 0.
  auto caches = model.newCache(nullptr);
  for (int t = 0; t < 9; ++t) {
    auto step = model.callAsFunction(mx::slice(tokens, {0, t}, {1, t + 1}), caches);
    // Step t sees one token and has to give the logits that the full pass has at position t. The
    // 32 is the vocabulary size.
    EXPECT_LT(maxDiff(step, mx::slice(full, {0, t, 0}, {1, t + 1, 32})), 1e-5f) << t;
  }
}

TEST(GPTOSSLayers, SlidingWindowZeroIsRefusedWhenCachesAreMade) {
  // A window of 0 passes decoding and model construction. It is refused only when the caches are
  // made.
  GPTOSSModel model(decodeText(configText(R"(, "sliding_window": 0)")));
  try {
    model.newCache(nullptr);
    FAIL() << "caches made for window 0";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model sliding-window size must be positive; received 0.");
  }
}

TEST(GPTOSSRope, YarnSettings) {
  // No scaling record and an empty one mean different things. The first switches scaling off with
  // factor 1, the second fills in the defaults, factor 32 among them.
  auto none = yarnParameters(std::nullopt);
  EXPECT_EQ(none.factor, 1.0f);
  auto empty = yarnParameters(RoPEScalingConfig{});
  EXPECT_EQ(empty.factor, 32.0f);
  EXPECT_EQ(empty.originalMaxPositionEmbeddings, 4096);
  EXPECT_EQ(empty.betaFast, 32.0f);
  EXPECT_EQ(empty.betaSlow, 1.0f);
  // The type key is never consulted.
  auto typed = yarnParameters(
      RoPEScalingConfig{{"rope_type", StringOrNumber::string("linear")},
                        {"factor", StringOrNumber::int_(32)},
                        {"original_max_position_embeddings", StringOrNumber::int_(4096)}});
  EXPECT_EQ(typed.factor, empty.factor);
  EXPECT_EQ(typed.originalMaxPositionEmbeddings, 4096);
  auto x = mx::random::normal({1, 2, 5, 16});
  // No map: plain rotary embedding with the record's base.
  YarnRoPE plainYarn(16, false, 2048, 150000.0f, 1.0f, 4096, 32.0f, 1.0f, 1.0f, 0.0f);
  // The comparison at offset 7 covers the positions a cached step would use, not only a start at
  // 0.
  RoPE plain(16, false, 150000.0f, 1.0f);
  EXPECT_LT(maxDiff(plainYarn(x, 7), plain(x, 7)), 1e-5f);
  // {}: at position 0 nothing rotates, so only the pre-scale 0.1·ln 32 + 1 remains.
  YarnRoPE scaled(16, false, 2048, 150000.0f, 32.0f, 4096, 32.0f, 1.0f, 1.0f, 0.0f);
  // Only the first position is kept. The expected scale is 0.1 x 3.466 + 1 = 1.347.
  auto first = mx::slice(x, {0, 0, 0, 0}, {1, 2, 1, 16});
  EXPECT_LT(
      maxDiff(scaled(first, 0), mx::multiply(first, mx::array(0.1f * std::log(32.0f) + 1.0f))),
      1e-5f);
}

TEST(GPTOSSExperts, ClampedGatedUnit) {
  auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  auto linear = mx::array({-9.0f, 0.0f, 3.0f});
  auto glu = mx::array({10.0f, -10.0f, 2.0f});
  // The gate input is capped at 7 and the linear input held within -7 to 7 before 1 is added. So
  // 10 and -9 give 7 x sigmoid(1.702 x 7) x (-7 + 1). The gate has no lower cap: -10 stays -10,
  // with sigmoid(-17.02).
  const float expected[3] = {static_cast<float>(7 * sigmoid(11.914) * -6),
                             static_cast<float>(-10 * sigmoid(-17.02) * 1),
                             static_cast<float>(2 * sigmoid(3.404) * 4)};
  // The plain and the compiled form must agree with the same numbers. The tolerance scales with
  // the expected value, because the second one is only about -4e-7 and a fixed 1e-5 would accept
  // zero there.
  for (auto out : {swiglu(linear, glu), compiledSwiglu(linear, glu)})
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(mx::take(out, i).item<float>(), expected[i],
                  1e-5f * std::abs(expected[i]) + 1e-12)
          << i;
}

TEST(GPTOSSExperts, RoutedWeightsSumToOnePerToken) {
  mx::random::seed(5);
  // Hidden width 32, expert width 16, 4 experts of which 2 are used per token.
  MLPBlock block(32, 16, 4, 2);
  auto x = mx::random::normal({1, 1, 32});
  auto logits = (*block.router)(x);
  // One token: the mixture of its two best experts with softmax weights.
  auto order = mx::argsort(mx::negative(mx::reshape(logits, {-1})));
  int a = mx::take(order, 0).item<int>(), b = mx::take(order, 1).item<int>();
  float la = mx::take(mx::reshape(logits, {-1}), a).item<float>();
  float lb = mx::take(mx::reshape(logits, {-1}), b).item<float>();
  // A softmax over two logits comes down to this one term, and the other weight is 1 minus it. The
  // two experts that were not chosen must not enter the sum.
  float wa = 1.0f / (1.0f + std::exp(lb - la));
  auto indices = mx::array({static_cast<uint32_t>(a), static_cast<uint32_t>(b)}, {1, 1, 2});
  // The experts are run directly for the two chosen indices, without the block's own routing,
  // which makes the expected mixture independent of it.
  auto each = (*block.experts)(x, indices);  // [1, 1, 2, 32]
  auto expected = mx::add(mx::multiply(mx::take(each, 0, 2), mx::array(wa)),
                          mx::multiply(mx::take(each, 1, 2), mx::array(1.0f - wa)));
  EXPECT_LT(maxDiff(block(x), expected), 1e-5f);
}

TEST(GPTOSSExperts, SortedLargeBatchEqualsTokenByToken) {
  mx::random::seed(6);
  MLPBlock block(32, 16, 4, 2);
  auto x = mx::random::normal({1, 40, 32});  // 80 assignments: sorted by expert
  auto batch = block(x);
  // Checks tokens 0, 13, 26 and 39, so both ends of the batch are included. If the sorted results
  // were not put back in their original places, they would show up at the wrong tokens.
  for (int t = 0; t < 40; t += 13) {
    auto one = block(mx::slice(x, {0, t, 0}, {1, t + 1, 32}));
    EXPECT_LT(maxDiff(one, mx::slice(batch, {0, t, 0}, {1, t + 1, 32})), 1e-5f) << t;
  }
}

struct AttentionInputs {
  mx::array q, k, v, sinks;
};

AttentionInputs attentionInputs(int length) {
  // Reseeding on each call gives the same arrays for the same length. The shapes are 4 query heads
  // over 2 key/value heads with a width of 64, and one sink per query head.
  mx::random::seed(11);
  return {mx::random::normal({1, 4, length, 64}), mx::random::normal({1, 2, length, 64}),
          mx::random::normal({1, 2, length, 64}), mx::array({0.5f, -1.0f, 2.0f, 0.0f})};
}

// The reference: an extra logit column per head with no value.
mx::array sinkColumnAttention(const AttentionInputs& in, float scale) {
  // Each key/value head serves two neighbouring query heads, in the order 0, 0, 1, 1.
  auto k = mx::repeat(in.k, 2, 1), v = mx::repeat(in.v, 2, 1);
  auto scores = mx::multiply(mx::matmul(in.q, mx::swapaxes(k, -1, -2)), mx::array(scale));
  const int L = in.q.shape(2);
  auto rows = mx::reshape(mx::arange(0, L), {L, 1}), cols = mx::reshape(mx::arange(0, L), {1, L});
  // Token i may look at columns 0 to i. The large negative number leaves later columns with zero
  // weight after the softmax.
  scores = mx::where(mx::greater_equal(rows, cols), scores, mx::array(-1e30f));
  // The sink joins as a raw logit after the scores have been scaled, so `scale` does not apply to
  // it.
  auto column = mx::broadcast_to(mx::reshape(in.sinks, {1, 4, 1, 1}), {1, 4, L, 1});
  auto p = mx::softmax(mx::concatenate({scores, column}, -1), -1, true);
  // The sink's share is cut off after the softmax, not before, so the remaining weights of a row
  // add up to less than 1. Removing the column earlier would give plain attention.
  p = mx::slice(p, {0, 0, 0, 0}, {1, 4, L, L});
  return mx::matmul(p, v);
}

TEST(GPTOSSAttention, SinksAreAnExtraColumnAndMinusInfinityRemovesThem) {
  auto in = attentionInputs(6);
  // 1 / sqrt(64) for the head width of 64.
  const float scale = 0.125f;
  auto causal = AttentionMaskMode::causal();
  auto withSinks = fusedAttention(in.q, in.k, in.v, scale, causal, in.sinks);
  EXPECT_LT(maxDiff(withSinks, sinkColumnAttention(in, scale)), 1e-5f);
  auto plain = fusedAttention(in.q, in.k, in.v, scale, causal);
  // Shows that the sinks change the result noticeably, as the match above would mean little if
  // they had no effect.
  EXPECT_GT(maxDiff(withSinks, plain), 1e-2f);
  // Half-precision heads with float32 sinks, as a bfloat16 model holds them.
  auto half = fusedAttention(mx::astype(in.q, mx::bfloat16), mx::astype(in.k, mx::bfloat16),
                             mx::astype(in.v, mx::bfloat16), scale, causal, in.sinks);
  // The float32 sinks must not promote the output. The tolerance below is wide because the inputs
  // themselves were rounded to bfloat16.
  EXPECT_EQ(half.dtype(), mx::bfloat16);
  EXPECT_LT(maxDiff(half, withSinks), 5e-2f);
  // A logit of minus infinity has a softmax weight of exactly zero, so the extra column vanishes.
  auto gone = mx::full({4}, -std::numeric_limits<float>::infinity());
  EXPECT_LT(maxDiff(fusedAttention(in.q, in.k, in.v, scale, causal, gone), plain), 1e-6f);
}

TEST(GPTOSSAttention, QuantizedCacheStillAppliesTheSinks) {
  auto in = attentionInputs(6);
  const float scale = 0.125f;
  auto causal = AttentionMaskMode::causal();
  KVCacheSimple plainCache;
  // Groups of 64 at 8 bits: the head width of 64 fills exactly one group.
  QuantizedKVCache quantizedCache(64, 8, QuantizationMode::affine);
  // Both caches start empty, so the two calls see the same six tokens and differ only in how the
  // keys and values are stored.
  auto plain = attentionWithCacheUpdate(in.q, in.k, in.v, &plainCache, scale, causal, in.sinks);
  auto quantized =
      attentionWithCacheUpdate(in.q, in.k, in.v, &quantizedCache, scale, causal, in.sinks);
  EXPECT_LT(maxDiff(plain, quantized), 2e-2f);
  // Without the sinks the quantized output would be farther off than the quantization error.
  QuantizedKVCache noSinkCache(64, 8, QuantizationMode::affine);
  auto dropped = attentionWithCacheUpdate(in.q, in.k, in.v, &noSinkCache, scale, causal);
  // Leaving the sinks out has to cost more than five times the quantization error. Otherwise the
  // tolerance above could hide sinks that were dropped on the quantized path.
  EXPECT_GT(maxDiff(plain, dropped), 5 * maxDiff(plain, quantized));
}

TEST(GPTOSSAttention, QuantizedFullLayerCacheStepStaysCloseToThePlainStep) {
  // The head width is raised to 64 to fit the quantization group, with 2 query heads sharing 1
  // key/value head.
  auto text = configText(R"(, "head_dim": 64, "num_attention_heads": 2, "num_key_value_heads": 1,
      "hidden_size": 64)",
                         2);
  mx::random::seed(17);
  GPTOSSModel model(decodeText(text));
  // Sinks are set by hand to values that clearly matter, one per query head. Layer 1 then gets
  // stronger ones of its own, since it is the layer whose cache is quantized.
  for (auto& layer : model.model->layers) layer->selfAttn->sinks = mx::array({1.5f, -0.5f});
  model.model->layers[1]->selfAttn->sinks = mx::array({3.0f, 2.0f});
  auto tokens = mx::reshape(mx::astype(mx::arange(0, 11), mx::int32), {1, 11});
  auto head = mx::slice(tokens, {0, 0}, {1, 10}), next = mx::slice(tokens, {0, 10}, {1, 11});
  auto caches = model.newCache(nullptr), quantized = model.newCache(nullptr);
  // Both cache sets take the same ten tokens unquantized, so the eleventh token is the only step
  // that runs over the quantized cache.
  model.callAsFunction(head, caches);
  model.callAsFunction(head, quantized);
  // Layer 1 is the full layer; its cache as the engine's 8-bit affine switch leaves it.
  quantized[1] = dynamic_cast<KVCacheSimple&>(*quantized[1]).toQuantized(64, 8);
  auto quantizedStep = model.callAsFunction(next, quantized);
  auto plainStep = model.callAsFunction(next, caches);
  // The uncached pass over all eleven tokens gives the reference for position 10.
  auto full = mx::slice(model.callAsFunction(tokens, {}), {0, 10, 0}, {1, 11, 32});
  EXPECT_LT(maxDiff(plainStep, full), 1e-5f);
  // Looser than the plain step's 1e-5, as the 8-bit keys and values carry rounding error.
  EXPECT_LT(maxDiff(quantizedStep, plainStep), 1e-2f);
}

mx::array bytes(std::vector<uint8_t> values, mx::Shape shape) {
  // The number of values has to equal the product of the shape.
  return mx::array(values.begin(), std::move(shape), mx::uint8);
}

TEST(GPTOSSConversion, UnpacksE2M1CodesWithBlockScales) {
  // Two codes share a byte, low nibble first. In 0x2F the F stands for -6 and the 2 for 1.0, and
  // scale 128 multiplies by 2^(128 - 127) = 2, which gives -12 and 2.
  auto one = convertMoePackedTensors(bytes({0x2F}, {1, 1}), bytes({128}, {1}));
  EXPECT_EQ(one.dtype(), mx::bfloat16);
  EXPECT_LT(maxDiff(one, mx::array({-12.0f, 2.0f})), 0.0f + 1e-9f);
  // Scale 127: the table itself, codes 0..15 (low nibble first).
  auto table = convertMoePackedTensors(
      bytes({0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}, {1, 8}), bytes({127}, {1}));
  EXPECT_LT(maxDiff(table, mx::array({0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f, -0.5f,
                                      -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f})),
            1e-9f);
  auto shaped = convertMoePackedTensors(mx::zeros({2, 4, 3, 16}, mx::uint8),
                                        mx::full({2, 4, 3}, 127, mx::uint8));
  // A block of 16 bytes holds 32 values, and the 3 blocks are joined on the last axis to 96.
  EXPECT_EQ(shaped.shape(), (mx::Shape{2, 4, 96}));
}

TEST(GPTOSSConversion, MalformedPackedCheckpointsAreRefusedWhole) {
  const std::string p = "model.layers.0.mlp.experts.";
  // The gate_up pair is complete, so the down_proj blocks without their scales are the one thing
  // to complain about.
  nn::WeightMap missing = {{p + "gate_up_proj_blocks", mx::zeros({2, 4, 1, 16}, mx::uint8)},
                           {p + "gate_up_proj_scales", mx::zeros({2, 4, 1}, mx::uint8)},
                           {p + "down_proj_blocks", mx::zeros({2, 4, 1, 16}, mx::uint8)}};
  try {
    convertPublishedCheckpoint(missing);
    FAIL() << "converted without down_proj_scales";
  } catch (const nn::ModuleError& e) {
    EXPECT_NE(std::string(e.what()).find(p + "down_proj_scales"), std::string::npos) << e.what();
  }
  // Scales need one entry per block, that is the shape of the blocks without the last axis: {2, 4,
  // 1} here, not {2, 4}.
  nn::WeightMap wrong = {{p + "gate_up_proj_blocks", mx::zeros({2, 4, 1, 16}, mx::uint8)},
                         {p + "gate_up_proj_scales", mx::zeros({2, 4}, mx::uint8)}};
  try {
    convertPublishedCheckpoint(wrong);
    FAIL() << "converted scales of the wrong shape";
  } catch (const nn::ModuleError& e) {
    EXPECT_NE(std::string(e.what()).find(p + "gate_up_proj_scales"), std::string::npos) << e.what();
  }
}

TEST(GPTOSSConversion, SplitsInterleavedRowsAndLeavesConvertedCheckpoints) {
  const std::string p = "model.layers.0.mlp.experts.";
  // Row r begins with 4r, so the first column (0, 4, 8, 12, 16, 20) identifies the rows. The even
  // ones go to the gate, the odd ones to the up projection.
  auto fused = mx::reshape(mx::arange(0.0f, 24.0f), {1, 6, 4});  // rows 0..5
  auto bias = mx::reshape(mx::arange(0.0f, 6.0f), {1, 6});
  nn::WeightMap unpacked = {{p + "gate_up_proj", fused},
                            {p + "gate_up_proj_bias", bias},
                            {p + "down_proj", mx::ones({1, 4, 3})},
                            {p + "down_proj_bias", mx::ones({1, 4})},
                            {"model.layers.0.mlp.router.weight", mx::ones({1, 4})}};
  auto out = convertPublishedCheckpoint(unpacked);
  // The fused weight and bias become two each, which makes four. The two down_proj arrays are
  // renamed, and the router passes through.
  EXPECT_EQ(out.size(), 7u);
  // Drops the expert axis and keeps the first column, which is enough to tell the rows apart.
  auto rows = [](const mx::array& a) { return mx::take(mx::take(a, 0, 0), 0, -1); };
  EXPECT_TRUE(mx::array_equal(rows(out.at(p + "gate_proj.weight")), mx::array({0.0f, 8.0f, 16.0f}))
                  .item<bool>());
  EXPECT_TRUE(mx::array_equal(rows(out.at(p + "up_proj.weight")), mx::array({4.0f, 12.0f, 20.0f}))
                  .item<bool>());
  EXPECT_TRUE(mx::array_equal(out.at(p + "gate_proj.bias"), mx::array({0.0f, 2.0f, 4.0f}, {1, 3}))
                  .item<bool>());
  EXPECT_TRUE(mx::array_equal(out.at(p + "up_proj.bias"), mx::array({1.0f, 3.0f, 5.0f}, {1, 3}))
                  .item<bool>());
  EXPECT_TRUE(out.count(p + "down_proj.weight") && out.count(p + "down_proj.bias") &&
              out.count("model.layers.0.mlp.router.weight"));
  // A converted name: everything untouched, packed and fused names included.
  nn::WeightMap converted = {{p + "gate_proj.weight", mx::ones({1, 3, 4})},
                             {p + "gate_up_proj", fused},
                             {p + "gate_up_proj_blocks", mx::zeros({1, 6, 1, 16}, mx::uint8)}};
  auto same = convertPublishedCheckpoint(converted);
  // The already converted gate_proj.weight decides for the whole map, so the fused entry is not
  // split and the packed one not unpacked.
  EXPECT_EQ(same.size(), 3u);
  EXPECT_TRUE(same.count(p + "gate_up_proj") && same.count(p + "gate_up_proj_blocks"));
}

TEST(GPTOSSMessages, FirstToolCallOnlyAndToolResultMetadata) {
  GPTOSSMessageGenerator generator;
  std::vector<ChatToolCall> calls;
  // Three calls with different names, so it can be seen which of them is kept.
  for (const char* name : {"a", "b", "c"})
    calls.push_back(parseJSON(std::string(R"({"type": "function", "function": {"name": ")") + name +
                              R"(", "arguments": {}}})"));
  auto assistant = generator.generate(Chat::Message::assistant("", {}, {}, calls));
  const auto& kept = assistant.find("tool_calls")->asArray();
  ASSERT_EQ(kept.size(), 1u);
  // It must be the first call that is kept, and kept unchanged.
  EXPECT_EQ(kept.front(), calls.front());
  auto one = generator.generate(Chat::Message::assistant("", {}, {}, std::vector{calls[1]}));
  EXPECT_EQ(one.find("tool_calls")->asArray().size(), 1u);
  // The arguments are content, call id and function name, and each must end up under its own key.
  auto result = generator.generate(Chat::Message::toolMessage("42", "call_1", "lookup"));
  EXPECT_EQ(result.find("role")->asString(), "tool");
  EXPECT_EQ(result.find("content")->asString(), "42");
  EXPECT_EQ(result.find("tool_call_id")->asString(), "call_1");
  EXPECT_EQ(result.find("name")->asString(), "lookup");
}

TEST(GPTOSSModelConventions, ToolFormatAndGenerator) {
  GPTOSSModel model(decodeText(configText()));
  EXPECT_EQ(model.toolCallFormat(), "gpt_oss");
  // Round brackets matter here: four entries of 2, one per layer. With braces it would be the two
  // numbers 4 and 2.
  EXPECT_EQ(model.kvHeads(), std::vector<int>(4, 2));
}

}  // namespace
}  // namespace corlith::gptoss
