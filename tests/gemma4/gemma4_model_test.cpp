// The Gemma 4 model's layout (sharing map, caches, MLP widths), weight sanitizing, and the
// attention's K=V values, shared quantized state, and the logit cap.
#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/gemma/gemma4_text.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Both sides are cast to float32 first, so a bfloat16 result can be measured against a float32
// one. Shapes are not checked here: arrays that broadcast would still compare, so tests that care
// assert the shape themselves.
float maxDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

// The default layer layout (35 layers, 20 shared, pattern 5) at small widths.
Gemma4TextConfiguration defaultLayout(const std::string& extra = "") {
  // `extra` is pasted in just before the closing brace, so it has to bring its own leading comma,
  // as in `, "tie_word_embeddings": false`. Without one the JSON would not parse.
  return Gemma4TextConfiguration::decode(parseJSON(
      R"({"hidden_size": 16, "intermediate_size": 8, "num_attention_heads": 2, "head_dim": 8,
          "global_head_dim": 16, "vocab_size": 32, "vocab_size_per_layer_input": 32,
          "hidden_size_per_layer_input": 4)" +
      extra + "}"));
}

TEST(Gemma4Model, DefaultLayoutSharesCachesAndWidens) {
  Gemma4TextModel model(defaultLayout());
  // Entry i names the layer whose keys and values layer i uses. The first 35 - 20 = 15 layers
  // point at themselves; a later one points at the last owning layer of its own attention kind.
  // Layer 15 gives 13 (sliding), while layer 19 gives 14 (full), since 19 + 1 is a multiple of 5.
  const auto& kvs = model.model->previousKvs;
  ASSERT_EQ(kvs.size(), 35u);
  for (int i = 0; i < 35; ++i) {
    SCOPED_TRACE(i);
    if (i < 15)
      EXPECT_EQ(kvs[i], i);
    else
      EXPECT_EQ(kvs[i], (i + 1) % 5 == 0 ? 14 : 13);
  }
  auto caches = model.newCache(nullptr);
  // One cache per owning layer, not per layer, so the list stops at 15 and the shared layers have
  // no slot in it.
  ASSERT_EQ(caches.size(), 15u);
  for (int i = 0; i < 15; ++i) {
    auto* rotating = dynamic_cast<RotatingKVCache*>(caches[i].get());
    // Layers 4, 9 and 14 close each group of five and attend fully, so their caches must not
    // rotate; the rest slide over a bounded window.
    EXPECT_EQ(rotating != nullptr, i != 4 && i != 9 && i != 14) << i;
    if (rotating) {
      // The test JSON sets no window, so 512 is the configuration's default.
      EXPECT_EQ(rotating->maxSize(), 512);
    }
  }
  // Unlike the cache list, the head counts cover the shared layers too.
  EXPECT_EQ(model.kvHeads().size(), 35u);
  // Shared layers own no key/value weights; the rest do.
  auto params = model.parameters();
  auto has = [&](const std::string& key) {
    for (const auto& [k, v] : params)
      if (k == key) return true;
    return false;
  };
  EXPECT_TRUE(has("model.layers.14.self_attn.k_proj.weight"));
  EXPECT_TRUE(has("model.layers.14.self_attn.v_proj.weight"));
  EXPECT_FALSE(has("model.layers.15.self_attn.k_proj.weight"));
  EXPECT_FALSE(has("model.layers.15.self_attn.v_proj.weight"));
  EXPECT_FALSE(has("model.layers.15.self_attn.k_norm.weight"));
  // The head is tied to the embedding by default, so it must not show up as a parameter of its
  // own.
  EXPECT_FALSE(has("lm_head.weight"));
  EXPECT_FALSE(has("model.layers.0.router.proj.weight"));

  auto defaults = Gemma4TextConfiguration::decode(parseJSON("{}"));
  // The doubled width goes to the KV-shared layers: 2 * 6144 = 12288 from layer 15 on.
  for (int i = 0; i < 35; ++i) EXPECT_EQ(gemma4MLPWidth(defaults, i), i < 15 ? 6144 : 12288) << i;
  auto narrow = Gemma4TextConfiguration::decode(parseJSON(R"({"use_double_wide_mlp": false})"));
  // Layer 20 is a shared one, so it would be 12288 wide if the flag were ignored.
  EXPECT_EQ(gemma4MLPWidth(narrow, 20), 6144);
}

TEST(Gemma4Model, SanitizeDropsAndSplitsAsTheLayersNeed) {
  Gemma4TextModel model(defaultLayout());
  // 4 * 6 * 5 = 120 distinct values, so a split along the wrong axis or at the wrong row cannot
  // pass the comparisons below.
  auto values = mx::reshape(mx::arange(120, mx::float32), {4, 6, 5});
  WeightMap weights{
      {"model.layers.20.self_attn.k_proj.weight", mx::zeros({2})},
      {"model.layers.20.self_attn.v_proj.weight", mx::zeros({2})},
      {"model.layers.31.self_attn.k_norm.weight", mx::zeros({2})},
      {"model.layers.14.self_attn.k_proj.weight", mx::zeros({2})},
      {"model.layers.3.self_attn.rotary_emb.inv_freq", mx::zeros({2})},
      {"model.layers.3.mlp.gate_proj.input_max", mx::zeros({1})},
      {"model.layers.3.mlp.gate_proj.output_min", mx::zeros({1})},
      {"model.layers.3.experts.gate_up_proj", values},
      {"model.layers.3.experts.down_proj", mx::zeros({4, 5, 3})},
      {"lm_head.weight", mx::zeros({2})},
      {"language_model.lm_head.weight", mx::zeros({2})},
      {"self_attn.k_proj.weight", mx::zeros({2})},  // no layer index: kept
  };
  auto out = model.sanitize(weights);
  // Of the twelve entries eight go: three on shared layers, the rotary table, two clipping bounds
  // and two head copies. Four remain, and the joined gate/up tensor becomes two, which makes five.
  EXPECT_EQ(out.size(), 5u);
  EXPECT_TRUE(out.count("model.layers.14.self_attn.k_proj.weight"));
  EXPECT_TRUE(out.count("self_attn.k_proj.weight"));
  // Asserted rather than expected, because the `at` calls below would throw on a missing key.
  ASSERT_TRUE(out.count("model.layers.3.experts.switch_glu.gate_proj.weight"));
  ASSERT_TRUE(out.count("model.layers.3.experts.switch_glu.up_proj.weight"));
  auto gate = out.at("model.layers.3.experts.switch_glu.gate_proj.weight");
  auto up = out.at("model.layers.3.experts.switch_glu.up_proj.weight");
  EXPECT_EQ(gate.shape(), (mx::Shape{4, 3, 5}));
  // Axis 1 is cut in half: rows 0-2 become the gate and rows 3-5 the up projection. Swapping the
  // halves would keep the shapes right, so the contents are compared as well.
  EXPECT_TRUE(mx::array_equal(gate, mx::slice(values, {0, 0, 0}, {4, 3, 5})).item<bool>());
  EXPECT_TRUE(mx::array_equal(up, mx::slice(values, {0, 3, 0}, {4, 6, 5})).item<bool>());
  // The down projection is only renamed; its shape passes through unchanged.
  EXPECT_EQ(out.at("model.layers.3.experts.switch_glu.down_proj.weight").shape(),
            (mx::Shape{4, 5, 3}));

  // An own head keeps its weights.
  Gemma4TextModel untied(defaultLayout(R"(, "tie_word_embeddings": false)"));
  EXPECT_TRUE(untied.sanitize({{"lm_head.weight", mx::zeros({2})}}).count("lm_head.weight"));
}

TEST(Gemma4Model, WrapperSanitizeMapsTextKeysAndDropsTowers) {
  Gemma4Configuration c;
  c.textConfig = defaultLayout();
  Gemma4Model model(c);
  WeightMap weights{
      {"model.language_model.layers.0.mlp.gate_proj.weight", mx::zeros({1})},
      {"model.language_model.layers.20.self_attn.k_proj.weight", mx::zeros({1})},
      {"language_model.model.norm.weight", mx::zeros({1})},
      {"model.vision_tower.encoder.weight", mx::zeros({1})},
      {"model.multi_modal_projector.weight", mx::zeros({1})},
      {"model.audio_tower.weight", mx::zeros({1})},
      {"model.embed_audio.weight", mx::zeros({1})},
      {"model.embed_vision.weight", mx::zeros({1})},
      {"vision_embedder.weight", mx::zeros({1})},
      {"lm_head.weight", mx::zeros({1})},
  };
  // Both spellings of the text prefix must end up as `language_model.model.`. The text model's own
  // rules apply as well: layer 20 is shared, so its k_proj goes, and so does the tied head.
  auto out = model.sanitize(weights);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  // Sorted so that the comparison does not depend on the map's iteration order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"language_model.model.layers.0.mlp.gate_proj.weight",
                                            "language_model.model.norm.weight"}));
}

// Two layers [s, f], the full one K=V with 2 key/value heads; the last layer shared when asked.
Gemma4TextConfiguration keqv(int shared) {
  // `shared` counts the trailing layers without keys and values of their own. With 0 each of the
  // three layers owns its state; with 1 layer 2 reads from layer 1, the nearest earlier
  // full-attention layer.
  return Gemma4TextConfiguration::decode(parseJSON(
      R"({"hidden_size": 32, "num_hidden_layers": 3, "intermediate_size": 16,
          "num_attention_heads": 2, "head_dim": 32, "global_head_dim": 64,
          "num_key_value_heads": 1, "num_global_key_value_heads": 2, "attention_k_eq_v": true,
          "vocab_size": 16, "hidden_size_per_layer_input": 0, "sliding_window": 4,
          "layer_types": ["sliding_attention", "full_attention", "full_attention"],
          "num_kv_shared_layers": )" +
      std::to_string(shared) + "}"));
}

TEST(Gemma4Model, KeqVFullLayerTakesValuesFromTheRawKeyProjection) {
  auto config = keqv(0);
  Gemma4TextModel model(config);
  auto& full = *model.model->layers[1]->selfAttn;
  EXPECT_TRUE(full.useKeqV);
  EXPECT_EQ(full.nKvHeads, 2);
  // With K=V the values come from the key projection, so there is no value projection to load or
  // run. The sliding layer 0 is unaffected: it keeps its v_proj and the ordinary count of one
  // key/value head.
  EXPECT_EQ(full.vProj, nullptr);
  EXPECT_NE(model.model->layers[0]->selfAttn->vProj, nullptr);
  EXPECT_EQ(model.model->layers[0]->selfAttn->nKvHeads, 1);
  // Without K=V the global key/value count is ignored.
  Gemma4TextModel plain(Gemma4TextConfiguration::decode(parseJSON(
      R"({"hidden_size": 32, "num_hidden_layers": 1, "intermediate_size": 16,
          "num_attention_heads": 2, "head_dim": 32, "global_head_dim": 64, "vocab_size": 16,
          "num_global_key_value_heads": 2, "num_kv_shared_layers": 0,
          "layer_types": ["full_attention"]})")));
  EXPECT_EQ(plain.model->layers[0]->selfAttn->nKvHeads, 1);
  EXPECT_NE(plain.model->layers[0]->selfAttn->vProj, nullptr);

  // k_norm weights away from ones, so normed keys and values differ.
  full.kNorm->weight = mx::full({64}, 3.0f);
  auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  // With neither a cache nor a shared state the layer computes its own keys and values and hands
  // them back in `result.state`, in the unquantized form that `std::get` demands below.
  auto result = full(x, AttentionMaskMode::causal(), nullptr, nullptr, std::nullopt);
  const auto& state = std::get<layers::Gemma4SharedKVState::Regular>(result.state.storage);
  // The projection yields 2 heads * 64 = 128 features per token. They are split into heads, normed
  // without a learned weight, and then moved to batch, heads, length, head width, the layout of
  // the returned state.
  auto raw = mx::reshape((*full.kProj)(x), {1, 5, 2, 64});
  auto expected = mx::transpose(mx::fast::rms_norm(raw, std::nullopt, 1e-6f), {0, 2, 1, 3});
  EXPECT_EQ(state.values.shape(), (mx::Shape{1, 2, 5, 64}));
  EXPECT_LT(maxDiff(state.values, expected), 1e-6f);
  // The keys went through k_norm with its weight of 3, so they must lie far from the plainly
  // normed values. This fails if values were taken after k_norm or both shared one norm.
  EXPECT_GT(maxDiff(state.keys, expected), 0.5f);
  EXPECT_FALSE(result.offset);

  // A mask with more columns than keys is cut to the keys.
  auto causal = mx::tril(mx::ones({5, 5}, mx::bool_));
  auto wide = mx::concatenate({causal, mx::zeros({5, 3}, mx::bool_)}, 1);
  // The mask is 5 by 8 but there are only 5 keys. Its first five columns are the causal mask, so
  // cutting it must reproduce the earlier output.
  auto cut = full(x, AttentionMaskMode::array(wide), nullptr, nullptr, std::nullopt);
  EXPECT_LT(maxDiff(cut.output, result.output), 1e-5f);
}

TEST(Gemma4Model, SharedLayerOverAQuantizedCacheMatchesTheDequantizedState) {
  Gemma4TextModel model(keqv(1));  // layer 2 reads layer 1
  // Layers 0 and 1 own their state and layer 2 borrows from 1, which the rest of the test relies
  // on.
  ASSERT_EQ(model.model->previousKvs, (std::vector<int>{0, 1, 1}));
  auto& source = *model.model->layers[1]->selfAttn;
  auto& shared = *model.model->layers[2]->selfAttn;
  EXPECT_EQ(shared.kProj, nullptr);
  QuantizedKVCache cache(32, 8, QuantizationMode::affine);
  auto x = mx::random::normal({1, 7, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
  // The first call fills the cache with 7 positions, the second adds one. The offset returned is
  // the position before the update, 7, while the state already holds 8 entries.
  source(x, AttentionMaskMode::causal(), &cache, nullptr, std::nullopt);
  auto step = mx::random::normal({1, 1, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(6));
  auto next = source(step, AttentionMaskMode::none(), &cache, nullptr, std::nullopt);
  ASSERT_TRUE(next.offset && next.offset->isScalar());
  EXPECT_EQ(next.offset->scalarValue(), 7);
  const auto* q = std::get_if<layers::Gemma4SharedKVState::Quantized>(&next.state.storage);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->bits, 8);
  EXPECT_EQ(next.state.sequenceLength(), 8);

  auto dequantized = [&](const layers::Gemma4SharedKVState::QuantizedTriple& t) {
    return mx::dequantize(t.packed, t.scales, t.biases, q->groupSize, q->bits);
  };
  // The reference is unpacked from the very same quantized state, so quantization error is equal
  // on both sides and only the two attention paths can differ.
  layers::Gemma4SharedKVState reference{
      layers::Gemma4SharedKVState::Regular{dequantized(q->keys), dequantized(q->values)}};
  // The shared layer gets no cache, just the source's state and offset. The offset has to travel
  // with the state: it tells the layer that its single query sits at position 7, although it has
  // no cache to ask.
  auto overQuantized = shared(step, AttentionMaskMode::none(), nullptr, &next.state, next.offset);
  auto overPlain = shared(step, AttentionMaskMode::none(), nullptr, &reference, next.offset);
  EXPECT_LT(maxDiff(overQuantized.output, overPlain.output), 1e-3f);
  EXPECT_EQ(overQuantized.offset->scalarValue(), 7);
}

TEST(Gemma4Model, LogitsStayWithinTheCap) {
  auto capped = keqv(1);
  capped.finalLogitSoftcapping = 30.0f;
  Gemma4TextModel model(capped);
  // A huge embedding drives the raw logits far past the cap.
  model.model->embedTokens->weight =
      mx::multiply(model.model->embedTokens->weight, mx::array(1e4f));
  auto ids = mx::array({1, 5, 9, 3}, {1, 4}, mx::int32);
  auto caches = model.newCache(nullptr);
  // Layers 0 and 1 own caches; layer 2 is shared.
  ASSERT_EQ(caches.size(), 2u);
  auto logits = model.callAsFunction(ids, caches);
  EXPECT_EQ(logits.shape(), (mx::Shape{1, 4, 16}));
  float peak = mx::max(mx::abs(logits)).item<float>();
  EXPECT_LE(peak, 30.0f);
  // The lower bound shows that the cap was really at work; small logits would satisfy the upper
  // bound without it.
  EXPECT_GT(peak, 25.0f);
}

// A per-layer table smaller than the vocabulary is never read past: such ids take row 0.
TEST(Gemma4Model, IdsPastThePerLayerTableTakeRowZero) {
  Gemma4TextModel model(Gemma4TextConfiguration::decode(parseJSON(
      R"({"hidden_size": 16, "num_hidden_layers": 2, "intermediate_size": 8,
          "num_attention_heads": 1, "head_dim": 8, "global_head_dim": 8, "vocab_size": 16,
          "vocab_size_per_layer_input": 4, "hidden_size_per_layer_input": 4,
          "num_kv_shared_layers": 0, "sliding_window_pattern": 2})")));
  auto h = mx::random::normal({1, 1, 16}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
  // `h` is the same for each call, so a difference between two results can only come from the id.
  auto at = [&](int id) {
    return model.model->perLayerInputs(mx::array({id}, {1, 1}, mx::int32), h);
  };
  // The axes are batch, length, layers and per-layer width.
  EXPECT_EQ(at(12).shape(), (mx::Shape{1, 1, 2, 4}));
  EXPECT_LT(maxDiff(at(12), at(0)), 1e-7f);
  // Id 3 is the last row of the 4-row table and must still be looked up. Without this check, a
  // lookup that sent all ids to row 0 would pass.
  EXPECT_GT(maxDiff(at(3), at(0)), 1e-3f);
}

// Rows of a batch run alone give the same logits (experts, shared layers, per-layer inputs).
TEST(Gemma4Model, BatchRowsMatchTheirSingleRuns) {
  // Fixed weights: the rounding bound below was measured on them, not on any random draw.
  mx::random::seed(11);
  auto config = keqv(1);
  config.enableMoEBlock = true;
  config.numExperts = 4;
  config.topKExperts = 2;
  config.moeIntermediateSize = 8;
  // keqv switches per-layer inputs off with a width of 0; a width of 4 brings them back in, with a
  // table covering all 16 ids.
  config.hiddenSizePerLayerInput = 4;
  config.vocabSizePerLayerInput = 16;
  Gemma4TextModel model(config);
  std::vector<int> a{1, 2, 3, 4, 5, 6}, b{9, 8, 7, 6, 5, 4};
  std::vector<int> both(a);
  both.insert(both.end(), b.begin(), b.end());
  // The two prompts lie end to end, so reshaping the 12 ids to {2, 6} gives back one prompt per
  // row. Each run takes fresh caches, since leftover state would shift positions and add old keys.
  auto batch =
      model.callAsFunction(mx::array(both.data(), {2, 6}, mx::int32), model.newCache(nullptr));
  auto alone = [&](std::vector<int> t) {
    return model.callAsFunction(mx::array(t.data(), {1, 6}, mx::int32), model.newCache(nullptr));
  };
  // A single run's few rows and the batch's twelve go through different product kernels
  // (rows streamed against the matrix-matrix product): float32 rounding, up to about 1.5e-5.
  EXPECT_LT(maxDiff(mx::take(batch, mx::array({0}), 0), alone(a)), 5e-5f);
  // The second row holds different tokens, so mixing between rows, for example in expert routing,
  // would show in one of the two comparisons.
  EXPECT_LT(maxDiff(mx::take(batch, mx::array({1}), 0), alone(b)), 5e-5f);
}

TEST(Gemma4ModelDeathTest, SharedLayerWithoutStateStopsWithItsMessage) {
  // This style starts the test binary again for the child process instead of only forking, which
  // matters when the library has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gemma4TextModel model(keqv(1));
  auto& shared = *model.model->layers[2]->selfAttn;
  // Neither a cache nor a shared state is passed, so the layer has nothing to read. The text is
  // matched as a regular expression against the child's stderr.
  EXPECT_DEATH(
      shared(mx::zeros({1, 2, 32}), AttentionMaskMode::none(), nullptr, nullptr, std::nullopt),
      "Gemma4Attention layer 2 computed its own K/V but has no k_proj/k_norm; "
      "KV-shared layers must be passed `sharedKV`.");
}

// bfloat16 weights keep the activations in bfloat16 and stay close to the float32 model; the
// capped logits come back in float32.
TEST(Gemma4Model, BFloat16WeightsRunInBFloat16) {
  auto capped = keqv(1);
  capped.finalLogitSoftcapping = 30.0f;
  Gemma4TextModel model(capped);
  auto prompt = mx::array({3, 14, 15, 9, 1, 5, 7}, {1, 7}, mx::int32);
  // The float32 run is built before `update` swaps the weights, as it is the yardstick for the
  // half-width run.
  auto reference = model.callAsFunction(prompt, model.newCache(nullptr));
  WeightMap half;
  for (const auto& [name, p] : model.parameterMap())
    half.emplace(name, mx::astype(p, mx::bfloat16));
  model.update(half);
  // Calls the inner stack, before the head and the cap. A stray float32 constant in a layer would
  // promote the activations and fail here.
  EXPECT_EQ((*model.model)(prompt, model.newCache(nullptr)).dtype(), mx::bfloat16);
  auto logits = model.callAsFunction(prompt, model.newCache(nullptr));
  EXPECT_EQ(logits.dtype(), mx::float32);
  auto scale = mx::max(mx::abs(reference)).item<float>();
  // The error is relative to the largest reference logit: with a peak of 30, the bound allows a
  // difference of 1.5.
  EXPECT_LT(maxDiff(logits, reference) / scale, 5e-2f);
}

}  // namespace
}  // namespace corlith
