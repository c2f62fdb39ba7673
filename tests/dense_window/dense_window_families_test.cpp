// What OLMo 2, OLMo 3, Mistral 3 text and Exaone 4 decide on their own: records (nesting,
// fallbacks, decoding order, what is written back), limits refused at creation, module trees,
// layer kinds with their rotary layers and caches, the query scale, and the weight filters
// (the untied-head refusal, the "language_model" subtree and the inverse-scale rebuild of 8-bit
// float weights).
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <cmath>

#include "../models/tiny_folders.h"
#include "models/dense/exaone4.h"
#include "models/dense/mistral3_text.h"
#include "models/dense/olmo2.h"
#include "models/dense/olmo3.h"
#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/float8.h"
#include "window_models.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
using test_window::build;
using test_window::with;

// A record that builds another class marks the test as failed but does not stop it, and the
// pointer returned is then null.
template <class M>
std::shared_ptr<M> family(const std::string& type, const std::string& changes = "{}") {
  auto m = std::dynamic_pointer_cast<M>(build(type, changes));
  EXPECT_TRUE(m) << type;
  return m;
}

// Only a DecodingError is turned into a key; other exceptions leave the function and fail the
// test. The fixed text for success equals no key, so a record that is wrongly accepted shows up in
// the comparison.
std::string decodingErrorKey(const std::string& type, const std::string& changes) {
  try {
    build(type, changes);
  } catch (const DecodingError& e) {
    return e.codingPath();
  }
  return "(no error)";
}

// An absent parameter gives an empty shape, which the tests use to ask whether a module has a
// given weight or bias at all.
std::vector<int> shapeOf(const nn::Module& m, const std::string& name) {
  auto params = m.parameterMap();
  auto it = params.find(name);
  if (it == params.end()) return {};
  return std::vector<int>(it->second.shape().begin(), it->second.shape().end());
}

// Per layer: the rotary layer's type and the cache's capacity (0 for a growing cache).
std::vector<std::string> ropeTypes(const DenseTransformerModel& m) {
  std::vector<std::string> out;
  for (const auto& layer : m.model->layers) out.push_back(layer->selfAttn->rope->typeName());
  return out;
}
// A cache without a maximum size reports no value and is listed as 0, so {3, 0} reads as one cache
// bounded at three entries and one that grows.
std::vector<int> cacheSizes(const KVCacheList& caches) {
  std::vector<int> out;
  for (const auto& c : caches) out.push_back(c->maxSize().value_or(0));
  return out;
}

// Passes no caches, so the whole sequence is computed in one call from position 0.
mx::array logitsOf(LanguageModel& m, const std::vector<int>& ids) {
  return m.callAsFunction(mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32), {});
}

TEST(WindowFamilies, LimitsAreConfigurationErrorsAtCreation) {
  // The registry check comes first and is fatal, because the key checks below only mean something
  // for a type that can be created.
  for (const std::string type : {"olmo2", "olmo3", "mistral3", "exaone4"}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(LLMTypeRegistry::shared()->contains(type));
    EXPECT_EQ(decodingErrorKey(type, R"({"vocab_size":0})"), "vocab_size");
    EXPECT_EQ(decodingErrorKey(type, R"({"num_hidden_layers":-1})"), "num_hidden_layers");
  }
  // A list shorter than the layer count is refused. A longer one is accepted, as the one-layer
  // OLMo 3 model further down shows.
  EXPECT_EQ(decodingErrorKey("olmo3", R"({"layer_types":["full_attention"]})"), "layer_types");
  EXPECT_EQ(decodingErrorKey("mistral3", R"({"layer_types":["full_attention"]})"), "layer_types");
  EXPECT_EQ(decodingErrorKey("exaone4", R"({"sliding_window_pattern":""})"),
            "sliding_window_pattern");
  // OLMo 3 reads "max_position_embeddings" and "sliding_window" before "num_key_value_heads".
  EXPECT_EQ(decodingErrorKey("olmo3", R"({"sliding_window":null,"num_key_value_heads":"x"})"),
            "sliding_window");
  // For these keys an explicit null is an error naming the key. That is not a general rule:
  // Mistral 3 and Exaone 4 below accept a null "sliding_window".
  EXPECT_EQ(decodingErrorKey("olmo3", R"({"max_position_embeddings":null})"),
            "max_position_embeddings");
  EXPECT_EQ(decodingErrorKey("exaone4", R"({"head_dim":null})"), "head_dim");
}

TEST(Olmo2, PostNormBlocksAndWholeWidthQueryKeyNorms) {
  // With two heads of size 8 the query norm is 2 x 8 = 16 wide. The null key/value head count
  // falls back to the two attention heads, so the key norm is 16 wide as well.
  auto m = family<olmo2::Olmo2Model>("olmo2", R"({"num_key_value_heads":null,"head_dim":8,
    "attention_bias":true,"mlp_bias":true})");
  EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.q_norm.weight"), (std::vector<int>{16}));
  EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.k_norm.weight"), (std::vector<int>{16}));
  EXPECT_EQ(shapeOf(*m, "model.layers.1.post_feedforward_layernorm.weight"),
            (std::vector<int>{32}));
  // The block has no norm ahead of attention; an empty shape here means the parameter does not
  // exist.
  EXPECT_TRUE(shapeOf(*m, "model.layers.0.input_layernorm.weight").empty());
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
    EXPECT_FALSE(shapeOf(*m, std::string("model.layers.0.self_attn.") + p + ".bias").empty()) << p;
  for (const char* p : {"gate_proj", "up_proj", "down_proj"})
    EXPECT_FALSE(shapeOf(*m, std::string("model.layers.1.mlp.") + p + ".bias").empty()) << p;
  EXPECT_EQ(m->kvHeads(), (std::vector<int>{2, 2}));
  EXPECT_FALSE(m->lmHead);  // tied by default

  // With the small record unchanged, the widths differ: the query norm spans both heads, 2 x 16 =
  // 32, while the key norm spans the single key/value head, 1 x 16 = 16.
  auto kv = family<olmo2::Olmo2Model>("olmo2");
  EXPECT_EQ(shapeOf(*kv, "model.layers.0.self_attn.q_norm.weight"), (std::vector<int>{32}));
  EXPECT_EQ(shapeOf(*kv, "model.layers.0.self_attn.k_norm.weight"), (std::vector<int>{16}));

  auto encoded = kv->configuration.encode();
  EXPECT_EQ(encoded.asObject().size(), 12u);  // the three optional keys absent
  EXPECT_TRUE(encoded.asObject().find("tie_word_embeddings"));
}

TEST(Olmo2, AnUntiedHeadIsNeverDroppedSilently) {
  // Three entries, of which the rotary frequencies are dropped in each case below. A tied model is
  // therefore left with the norm alone, and an untied one with the norm and the head.
  WeightMap withHead = {{"lm_head.weight", mx::zeros({64, 32})},
                        {"model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({4})},
                        {"model.norm.weight", mx::ones({32})}};
  // This record does not mention tying. The model ties by default, so a head in the weights
  // contradicts an assumption nobody wrote down, and sanitize throws instead of discarding it.
  auto silent = family<olmo2::Olmo2Model>("olmo2");
  try {
    silent->sanitize(withHead);
    ADD_FAILURE() << "no error";
  } catch (const ModelFactoryError& e) {
    // The message must name both the weight that was found and the key that settles the question,
    // so a user can correct the config from the message alone.
    EXPECT_NE(e.message().find("\"lm_head.weight\""), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("\"tie_word_embeddings\""), std::string::npos) << e.message();
  }
  // Without the head the tied fallback holds; with the key either way it is obeyed.
  EXPECT_EQ(silent->sanitize({{"model.norm.weight", mx::ones({32})}}).size(), 1u);
  // Tying stated in the record makes dropping the head deliberate, so no error is raised and only
  // the norm remains.
  EXPECT_EQ(family<olmo2::Olmo2Model>("olmo2", R"({"tie_word_embeddings":true})")
                ->sanitize(withHead)
                .size(),
            1u);
  auto untied = family<olmo2::Olmo2Model>("olmo2", R"({"tie_word_embeddings":false})");
  EXPECT_TRUE(untied->lmHead);
  auto kept = untied->sanitize(withHead);
  // Three entries minus the rotary frequencies leave the head and the norm.
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.count("lm_head.weight"));
}

TEST(Olmo3, DefaultLayersRotaryLayersAndCaches) {
  auto m = family<olmo3::Olmo3Model>("olmo3", R"({"num_hidden_layers":16,"sliding_window":4096,
    "rope_scaling":{"rope_type":"yarn","factor":4.0,"original_max_position_embeddings":1024}})");
  std::vector<std::string> full;
  // By default every fourth layer attends fully, counted from one: indices 3, 7, 11 and 15 of the
  // sixteen.
  for (size_t i = 0; i < 16; ++i)
    if (m->configuration.isFullAttention(i)) full.push_back(std::to_string(i));
  EXPECT_EQ(full, (std::vector<std::string>{"3", "7", "11", "15"}));
  // The yarn map reaches the full layers only.
  auto ropes = ropeTypes(*m);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(ropes[i], (i + 1) % 4 == 0 ? "YarnRoPE" : "RoPE") << i;
  EXPECT_TRUE(m->lmHead);  // untied by default

  GenerateParameters parameters;
  // The limit of 1024 is below the 4096 window, so it bounds the sliding layers, and it also turns
  // the full layers' growing caches into bounded ones.
  parameters.maxKVSize = 1024;
  auto sizes = cacheSizes(m->newCache(&parameters));
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(sizes[i], 1024) << i;
  auto growing = m->newCache(nullptr);
  // Without parameters the layer kind alone decides: layer 3 is full and gets a growing cache,
  // layer 0 slides and gets a rotating one of the window's size.
  EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(growing[3].get()));
  EXPECT_EQ(dynamic_cast<RotatingKVCache&>(*growing[0]).maxCacheSize(), 4096);

  // Encoding writes out one kind per layer, so a decoded copy carries the same kinds as the
  // original and compares equal.
  auto encoded = m->configuration.encode();
  EXPECT_EQ(encoded["layer_types"].size(), 16u);
  EXPECT_EQ(olmo3::Olmo3Configuration::decode(encoded), m->configuration);

  // Entries past the last layer get caches no layer reads.
  auto longer = family<olmo3::Olmo3Model>("olmo3", R"({"num_hidden_layers":1,
    "layer_types":["full_attention","sliding_attention"]})");
  // Caches follow the entries of the list, not the layer count: one layer with two entries yields
  // two caches, the second bounded by the small record's window of 3.
  EXPECT_EQ(cacheSizes(longer->newCache(nullptr)), (std::vector<int>{0, 3}));
}

TEST(Olmo3, RecordsBuiltInCodeTakeTheDefaultLayerKinds) {
  // The layer kinds are left unset on purpose. With four layers the OLMo 3 default makes only the
  // last one full, hence three caches of size 3 and one that grows.
  olmo3::Olmo3Configuration c;
  c.hiddenSize = 32, c.hiddenLayers = 4, c.intermediateSize = 64, c.attentionHeads = 2;
  c.kvHeads = 1, c.vocabularySize = 64, c.rmsNormEps = 1e-5f, c.maxPositionEmbeddings = 64;
  c.slidingWindow = 3;
  EXPECT_EQ(cacheSizes(olmo3::Olmo3Model(c).newCache(nullptr)), (std::vector<int>{3, 3, 3, 0}));
  // Mistral 3 differs here: a record filled in by hand gets full layers despite its window of 3,
  // whereas a decoded record with a window and a null list gets sliding ones, as `windowed` shows
  // further down.
  mistral3::Mistral3TextConfiguration m;
  m.hiddenSize = 32, m.hiddenLayers = 2, m.intermediateSize = 64, m.attentionHeads = 2;
  m.kvHeads = 1, m.vocabularySize = 64, m.rmsNormEps = 1e-5f, m.slidingWindow = 3;
  EXPECT_EQ(cacheSizes(mistral3::Mistral3TextModel(m).newCache(nullptr)), (std::vector<int>{0, 0}));
}

TEST(Olmo3, AWindowBelowOneIsRefusedWhereverASlidingLayerNeedsIt) {
  auto m = family<olmo3::Olmo3Model>("olmo3", R"({"sliding_window":0})");
  // Decoding accepts the zero, so the model exists and the refusal has to come on use. Both routes
  // are tried, creating caches and a forward pass without any, because the second never goes
  // through newCache.
  for (auto run : {std::function<void()>([&] { m->newCache(nullptr); }), std::function<void()>([&] {
                     logitsOf(*m, {1, 2, 3});
                   })}) {
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const KVCacheConfigurationError& e) {
      // Searching backwards from position 0 can only match at the start, so this checks the
      // beginning of the message and leaves its ending free.
      EXPECT_EQ(e.message().rfind("Model sliding-window size must be positive; received 0", 0), 0u)
          << e.message();
    }
  }
}

TEST(Mistral3Text, TextConfigTieFallbackAndFlatEncoding) {
  // The nested record is a complete small one with its own hidden size of 64, so reading 4096 by
  // mistake from the outer object would show up below.
  auto inner = parseJSON(with("mistral3", R"({"hidden_size":64,"head_dim":16})"));
  JSONObject top;
  top.set("model_type", "mistral3");
  top.set("hidden_size", 4096);  // ignored beside "text_config"
  // Tying is set on the outer object and must still reach the decoded record, which is why the
  // model ends up without a head.
  top.set("tie_word_embeddings", true);
  top.set("text_config", inner);
  auto m = std::dynamic_pointer_cast<mistral3::Mistral3TextModel>(
      LLMTypeRegistry::shared()->createModel(writeJSON(top), "mistral3"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->configuration.hiddenSize, 64);
  EXPECT_TRUE(m->configuration.tieWordEmbeddings);
  EXPECT_FALSE(m->lmHead);
  // The model type is that of the inner record, not the outer "mistral3" the registry was asked
  // for.
  EXPECT_EQ(m->configuration.modelType, "ministral3");
  EXPECT_EQ(m->toolCallFormat(), "mistral");
  auto encoded = m->configuration.encode();
  // The record is written back without the nesting, so decoding has to accept the flat form too;
  // the equality check covers that path.
  EXPECT_FALSE(encoded.asObject().find("text_config"));
  EXPECT_EQ(encoded["hidden_size"].asInt(), 64);
  EXPECT_EQ(mistral3::Mistral3TextConfiguration::decode(encoded), m->configuration);

  // Rotary base from the map; without one, the top-level base; without a list, all full, or
  // all sliding when there is a window (as the reference's Mistral and Ministral 3 attend).
  auto plain = family<mistral3::Mistral3TextModel>(
      "mistral3",
      R"({"layer_types":null,"sliding_window":null,"rope_parameters":null,"rope_theta":20000.0})");
  EXPECT_FLOAT_EQ(dynamic_cast<RoPE&>(*plain->model->layers[0]->selfAttn->rope).base, 20000.0f);
  EXPECT_EQ(cacheSizes(plain->newCache(nullptr)), std::vector<int>(8, 0));
  // Only the list is null here, so the small record's window of 3 applies to all eight layers.
  auto windowed = family<mistral3::Mistral3TextModel>("mistral3", R"({"layer_types":null})");
  EXPECT_EQ(cacheSizes(windowed->newCache(nullptr)), std::vector<int>(8, 3));
  // Both bases are present and differ, so the result shows that the map wins over the top-level
  // key.
  auto mapped = family<mistral3::Mistral3TextModel>(
      "mistral3", R"({"rope_theta":10000.0,"rope_parameters":{"rope_theta":1000000.0}})");
  EXPECT_FLOAT_EQ(dynamic_cast<RoPE&>(*mapped->model->layers[0]->selfAttn->rope).base, 1000000.0f);
  // With the list left in place, its mix of kinds decides the caches: sliding layers get 3 and
  // full ones 0.
  EXPECT_EQ(cacheSizes(mapped->newCache(nullptr)), (std::vector<int>{3, 0, 3, 0, 3, 3, 0, 3}));
}

TEST(Mistral3Text, QueryScale) {
  // Asks for the scale of the single position p, as the range from p up to but not including p +
  // 1.
  auto at = [](int64_t p) {
    return mistral3::llama4AttentionScale(p, p + 1, 0.1f, 8192).item<float>();
  };
  // The scale is 1 + beta * ln(1 + floor(p / n)). With n = 8192, positions 0 to 8191 give floor 0
  // and exactly 1; 8192 gives 1 + 0.1 * ln 2 = 1.0693147, and 16384 gives 1 + 0.1 * ln 3 =
  // 1.1098612.
  EXPECT_FLOAT_EQ(at(0), 1.0f);
  EXPECT_FLOAT_EQ(at(8191), 1.0f);
  EXPECT_NEAR(at(8192), 1.0693147f, 1e-6f);
  EXPECT_NEAR(at(16384), 1.1098612f, 1e-6f);
  // Positions 5 to 8 make four rows; the trailing dimension of 1 lets each row's factor broadcast
  // over a query's features.
  EXPECT_EQ(mistral3::llama4AttentionScale(5, 9, 0.1f, 4).shape(), (mx::Shape{4, 1}));
  // Scaling needs both the beta and the original length. Each map here supplies one of them, so it
  // stays off.
  for (const char* map : {R"({"rope_parameters":{"llama_4_scaling_beta":0.1}})",
                          R"({"rope_parameters":{"original_max_position_embeddings":8192}})"})
    EXPECT_FALSE(
        family<mistral3::Mistral3TextModel>("mistral3", map)->configuration.queryScaling());

  // n = 4: a 10-token prompt in one call equals 6 then 4 through the caches, and the scale
  // changes the logits.
  auto m = family<mistral3::Mistral3TextModel>("mistral3");
  std::vector<int> ids = {1, 9, 4, 33, 2, 8, 50, 7, 21, 5};
  auto whole = mx::squeeze(logitsOf(*m, ids), 0);
  // Splitting after six tokens puts the cut inside the second block of four positions. The second
  // call must therefore count from the cache's offset of 6: restarting at 0 would give its tokens
  // the wrong scale. Six tokens also exceed the window of 3, so the sliding caches have already
  // discarded entries by then.
  auto cache = m->newCache(nullptr);
  auto first = m->callAsFunction(mx::array(ids.data(), {1, 6}, mx::int32), cache);
  auto second = m->callAsFunction(mx::array(ids.data() + 6, {1, 4}, mx::int32), cache);
  auto split = mx::concatenate({mx::squeeze(first, 0), mx::squeeze(second, 0)}, 0);
  EXPECT_LT(maxAbsDifference(split, whole), 1e-4f);
  auto unscaled = family<mistral3::Mistral3TextModel>(
      "mistral3", R"({"rope_parameters":{"rope_theta":50000.0}})");
  EXPECT_GT(maxAbsDifference(mx::squeeze(logitsOf(*unscaled, ids), 0), whole), 1e-3f);

  // Input embeddings stand in for the token lookup.
  auto tokens = mx::array(ids.data(), {1, 10}, mx::int32);
  // The embeddings passed in are the ones the model would have looked up itself, so the logits
  // must match the plain call; a second lookup or an extra scaling would break that.
  auto embedded = m->callAsFunction(tokens, {}, (*m->model->embedTokens)(tokens));
  EXPECT_LT(maxAbsDifference(mx::squeeze(embedded, 0), whole), 1e-6f);
}

TEST(Mistral3Text, SanitizeSubtreeScalesAndFloat8Weights) {
  auto m = family<mistral3::Mistral3TextModel>("mistral3", R"({"tie_word_embeddings":false})");
  // 8-bit codes as weight loading hands them over: decoded, bfloat16.
  std::vector<uint8_t> codes = {0x38, 0x40, 0xB8, 0x01, 0x7E, 0x30};  // 1, 2, -1, 2^-9, 448, 0.5
  auto decoded = nn::decodeFloat8E4M3(mx::array(codes.data(), {2, 3}, mx::uint8));
  auto embedding = mx::astype(mx::ones({64, 32}), mx::bfloat16);
  // Of these nine entries three survive: the embedding, the query weight and the head. The key
  // projection's scale has no weight to act on and goes away, as do the activation scale, the
  // rotary frequencies and everything outside the "language_model" subtree.
  WeightMap weights = {
      {"language_model.model.embed_tokens.weight", embedding},
      {"language_model.model.layers.0.self_attn.q_proj.weight", decoded},
      {"language_model.model.layers.0.self_attn.q_proj.weight_scale_inv", mx::array(0.5f)},
      {"language_model.model.layers.0.self_attn.q_proj.activation_scale", mx::array(3.0f)},
      {"language_model.model.layers.0.self_attn.k_proj.weight_scale_inv", mx::array(2.0f)},
      {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({4})},
      {"language_model.lm_head.weight", mx::zeros({64, 32})},
      {"vision_tower.patch_conv.weight", mx::zeros({4})},
      {"multi_modal_projector.linear_1.weight", mx::zeros({4})}};
  auto out = m->sanitize(weights);
  std::set<std::string> keys;
  for (const auto& [k, v] : out) keys.insert(k);
  // The surviving names have lost their "language_model." prefix, which makes them match the
  // model's own parameter names.
  EXPECT_EQ(keys,
            (std::set<std::string>{"model.embed_tokens.weight",
                                   "model.layers.0.self_attn.q_proj.weight", "lm_head.weight"}));
  const auto& q = out.at("model.layers.0.self_attn.q_proj.weight");
  // Applying the scale must not widen the weight, so the type stays the one the decoder produced.
  EXPECT_EQ(q.dtype(), mx::bfloat16);
  // Every decoded value is multiplied by the scale of 0.5, for example 448 becomes 224 and 2^-9
  // becomes 2^-10. Halving these values is exact in bfloat16, so a difference of zero can be
  // demanded.
  std::vector<float> expected = {0.5f, 1.0f, -0.5f, std::ldexp(1.0f, -10), 224.0f, 0.25f};
  EXPECT_EQ(maxAbsDifference(mx::astype(q, mx::float32), mx::array(expected.data(), {2, 3})), 0.0f);

  // Without "language_model" every key stays; without scales the map passes unchanged.
  WeightMap flat = {{"model.norm.weight", mx::ones({32})}, {"vision_tower.x", mx::zeros({2})}};
  // Filtering by subtree starts only when such a prefix is present, so even the vision key is kept
  // here.
  EXPECT_EQ(m->sanitize(flat).size(), 2u);
  // Codes that were never decoded are refused, not multiplied.
  WeightMap raw = {
      {"model.layers.0.mlp.up_proj.weight", mx::array(codes.data(), {2, 3}, mx::uint8)},
      {"model.layers.0.mlp.up_proj.weight_scale_inv", mx::array(0.5f)}};
  // Raw uint8 codes are bit patterns, not numbers. Multiplying them by the scale would give
  // plausible but meaningless weights, so the integer type beside a scale raises an error.
  EXPECT_THROW(m->sanitize(raw), ModelFactoryError);
}

TEST(Exaone4, LetterPatternLayerKindsRotaryAndCaches) {
  auto m = family<exaone4::Exaone4Model>("exaone4");
  std::vector<std::string> expected;
  // The fourth layer of each group of four is global. While a pattern and a window are in force,
  // global layers carry no rotary encoding and local ones do.
  for (int i = 0; i < 8; ++i) expected.push_back(i % 4 == 3 ? "NoPE" : "RoPE");
  EXPECT_EQ(ropeTypes(*m), expected);
  // The caches follow the same split: local layers are bounded by the window of 3, global ones
  // grow.
  EXPECT_EQ(cacheSizes(m->newCache(nullptr)), (std::vector<int>{3, 3, 3, 0, 3, 3, 3, 0}));
  EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.q_norm.weight"), (std::vector<int>{16}));
  // Like OLMo 2, the block normalises after its sublayers and has no input norm.
  EXPECT_TRUE(shapeOf(*m, "model.layers.0.input_layernorm.weight").empty());
  EXPECT_FALSE(shapeOf(*m, "model.layers.0.post_feedforward_layernorm.weight").empty());

  // A lower-case "l" is global.
  EXPECT_EQ(
      ropeTypes(*family<exaone4::Exaone4Model>("exaone4", R"({"sliding_window_pattern":"lL"})")),
      (std::vector<std::string>{"NoPE", "RoPE", "NoPE", "RoPE", "NoPE", "RoPE", "NoPE", "RoPE"}));
  // No pattern: every layer global, rotating, with a full cache, whatever the window.
  auto plain = family<exaone4::Exaone4Model>("exaone4", R"({"sliding_window_pattern":null})");
  EXPECT_EQ(ropeTypes(*plain), std::vector<std::string>(8, "RoPE"));
  EXPECT_EQ(cacheSizes(plain->newCache(nullptr)), std::vector<int>(8, 0));
  // A null window: every layer rotates, as in the reference, and every cache is full. The
  // pattern count 0 transformers writes with it is accepted (no local layer).
  auto unwindowed = family<exaone4::Exaone4Model>("exaone4", R"({"sliding_window":null})");
  EXPECT_EQ(ropeTypes(*unwindowed), std::vector<std::string>(8, "RoPE"));
  EXPECT_EQ(cacheSizes(unwindowed->newCache(nullptr)), std::vector<int>(8, 0));
  EXPECT_EQ(logitsOf(*unwindowed, {1, 2, 3, 4, 5}).shape(), (mx::Shape{1, 5, 64}));
  // With a null window the count 0 must not be refused or used as a divisor; it gives the same
  // layers as the null window alone.
  auto counted = family<exaone4::Exaone4Model>(
      "exaone4", R"({"sliding_window":null,"sliding_window_pattern":0})");
  EXPECT_EQ(ropeTypes(*counted), std::vector<std::string>(8, "RoPE"));
  EXPECT_EQ(cacheSizes(counted->newCache(nullptr)), std::vector<int>(8, 0));
  // The null survives writing the record back.
  auto record = exaone4::Exaone4Configuration::decode(
      parseJSON(with("exaone4", R"({"sliding_window":null})")));
  EXPECT_EQ(exaone4::Exaone4Configuration::decode(record.encode()), record);
  // The flag keeps a null window apart from a missing one, because the two build different models:
  // null makes every layer rotate, while a missing key leaves the rotary layers as patterned.
  // Losing it on encoding would change the model after a round trip.
  EXPECT_TRUE(exaone4::Exaone4Configuration::decode(record.encode()).slidingWindowNull);
  // A pattern and no window key at all: rotary as patterned, full caches everywhere.
  JSONObject keyless = parseJSON(test_window::kSmall.at("exaone4")).asObject();
  // The key has to be erased from the small record itself, since a change can only set it to some
  // value, null included.
  keyless.erase("sliding_window");
  // This model comes straight from the registry and not through build, so the random state for its
  // weights is set here.
  mx::random::seed(37);
  auto absent = std::dynamic_pointer_cast<exaone4::Exaone4Model>(
      LLMTypeRegistry::shared()->createModel(writeJSON(keyless), "exaone4"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(ropeTypes(*absent), expected);
  // The pattern still marks local layers, but without a window there is no size to bound them
  // with, so all caches grow.
  EXPECT_EQ(cacheSizes(absent->newCache(nullptr)), std::vector<int>(8, 0));
  // A negative count is refused.
  EXPECT_EQ(decodingErrorKey("exaone4", R"({"sliding_window_pattern":-1})"),
            "sliding_window_pattern");

  // A maximum KV size below the window shrinks the local caches.
  GenerateParameters parameters;
  parameters.maxKVSize = 32;
  auto bounded = family<exaone4::Exaone4Model>("exaone4", R"({"sliding_window":64})");
  auto caches = bounded->newCache(&parameters);
  // The smaller of the two limits wins, min(64, 32) = 32. The cast to a reference throws if the
  // local layer's cache is not a rotating one, so the kind is checked along with the size.
  EXPECT_EQ(dynamic_cast<RotatingKVCache&>(*caches[0]).maxCacheSize(), 32);

  // Tied: no head, and the checkpoint's head is dropped.
  auto tied = family<exaone4::Exaone4Model>("exaone4", R"({"tie_word_embeddings":true})");
  EXPECT_FALSE(tied->lmHead);
  EXPECT_TRUE(tied->sanitize({{"lm_head.weight", mx::zeros({64, 32})}}).empty());
}

}  // namespace
}  // namespace corlith
