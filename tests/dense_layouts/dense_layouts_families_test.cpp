// What the unusual dense layouts decide on their own: records and what they write back, the
// derived per-layer sizes, the "rope_scaling" and loop-option refusals, the looped stack's
// caches, rotary frequencies, the soft-cap, weight filters, chat conventions and the
// structural limits, each refused at creation as an error and never as a process stop.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include <cmath>
#include <filesystem>

#include "models/dense/apertus.h"
#include "models/dense/lille130m.h"
#include "models/dense/nanbeige.h"
#include "models/dense/nanochat.h"
#include "models/dense/openelm.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/tokenizer.h"
#include "support/model_folder.h"
#include "support/module_testing.h"
#include "support/probe_tokenizer.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_support::expectFilter;
using test_support::maxDiff;
using test_support::shapeOf;

const std::map<std::string, std::string> kBase = {
    {"apertus", R"({"hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32})"},
    {"nanbeige", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32,"num_key_value_heads":2})"},
    {"openelm", R"({"model_type":"openelm","head_dim":16,"num_transformer_layers":1,
      "model_dim":64,"vocab_size":32,"ffn_dim_divisor":32})"},
    {"nanochat", R"({"hidden_size":64,"num_hidden_layers":1,"num_attention_heads":4,
      "vocab_size":32,"max_position_embeddings":128,"intermediate_size":64})"},
    {"lille-130m", R"({"model_type":"lille-130m","block_size":128,"layer_norm_eps":1e-5,
      "n_embd":64,"n_head":4,"n_kv_heads":2,"n_layer":1,"rope_theta":10000.0,"vocab_size":32})"},
};

// The family's base record with the members of `changes` set; a null removes the key.
std::string with(const std::string& type, const std::string& changes = "{}") {
  JSONObject out;
  auto base = parseJSON(kBase.at(type));
  auto extra = parseJSON(changes);
  for (const auto& [k, v] : base.asObject())
    if (!extra.asObject().find(k)) out.set(k, v);
  for (const auto& [k, v] : extra.asObject())
    if (!v.isNull()) out.set(k, v);
  return writeJSON(out);
}

std::shared_ptr<LanguageModel> create(const std::string& type, const std::string& changes = "{}") {
  return LLMTypeRegistry::shared()->createModel(with(type, changes), type);
}

template <class M>
std::shared_ptr<M> build(const std::string& type, const std::string& changes = "{}") {
  auto m = std::dynamic_pointer_cast<M>(create(type, changes));
  EXPECT_TRUE(m) << type;
  return m;
}

template <class E, class F>
E errorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no error of the expected kind";
  throw std::runtime_error("unreachable");
}

mx::array ids(std::vector<int> v) {
  return mx::array(v.data(), {1, static_cast<int>(v.size())}, mx::int32);
}

std::vector<float> values(const mx::array& a) {
  auto f = mx::astype(mx::flatten(a), mx::float32);
  f.eval();
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// --- limits shared by the five families -----------------------------------------------------

TEST(DenseLayoutFamilies, StructuralLimitsAreConfigurationErrorsAtCreation) {
  struct Case {
    std::string type, changes, key;
  };
  const std::vector<Case> cases = {
      {"apertus", R"({"num_attention_heads":0})", "num_attention_heads"},
      {"apertus", R"({"vocab_size":0})", "vocab_size"},
      {"apertus", R"({"num_hidden_layers":-1})", "num_hidden_layers"},
      {"apertus", R"({"hidden_size":2000000000,"num_attention_heads":1})", "hidden_size"},
      {"nanbeige", R"({"num_attention_heads":0})", "num_attention_heads"},
      {"nanbeige", R"({"num_loops":-1})", "num_loops"},
      {"nanbeige", R"({"num_loops":2000000000,"num_hidden_layers":2})", "num_loops"},
      {"nanbeige", R"({"head_dim":0})", "head_dim"},
      {"openelm", R"({"head_dim":0})", "head_dim"},
      {"openelm", R"({"head_dim":15})", "head_dim"},
      {"apertus", R"({"hidden_size":60})", "hidden_size"},  // width 15
      {"lille-130m", R"({"n_embd":60})", "n_embd"},
      {"openelm", R"({"ffn_dim_divisor":0})", "ffn_dim_divisor"},
      {"openelm", R"({"num_transformer_layers":-1})", "num_transformer_layers"},
      {"openelm", R"({"vocab_size":0})", "vocab_size"},
      {"openelm", R"({"model_dim":2000000000})", "model_dim"},
      {"nanochat", R"({"num_attention_heads":0})", "num_attention_heads"},
      {"nanochat", R"({"hidden_size":72,"num_attention_heads":8})", "hidden_size"},  // width 9
      {"nanochat", R"({"vocab_size":0})", "vocab_size"},
      {"nanochat", R"({"num_hidden_layers":-3})", "num_hidden_layers"},
      {"lille-130m", R"({"n_head":0})", "n_head"},
      {"lille-130m", R"({"vocab_size":0})", "vocab_size"},
      {"lille-130m", R"({"n_layer":-1})", "n_layer"},
      {"lille-130m", R"({"n_embd":1000000000,"n_head":1,"n_kv_heads":1})", "n_embd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.changes);
    EXPECT_EQ(errorOf<DecodingError>([&] { create(c.type, c.changes); }).codingPath(), c.key);
  }
  // Zero layers (and no passes) build models that answer from the embeddings.
  for (const auto& [type, changes] : std::vector<std::pair<std::string, std::string>>{
           {"apertus", R"({"num_hidden_layers":0})"},
           {"nanbeige", R"({"num_hidden_layers":0})"},
           {"openelm", R"({"num_transformer_layers":0})"},
           {"nanochat", R"({"num_hidden_layers":0})"},
           {"lille-130m", R"({"n_layer":0})"}}) {
    auto m = create(type, changes);
    EXPECT_TRUE(m->newCache(nullptr).empty()) << type;
    EXPECT_EQ(m->callAsFunction(ids({1, 2, 3}), {}).shape(), (mx::Shape{1, 3, 32})) << type;
  }
}

// --- Apertus --------------------------------------------------------------------------------

TEST(DenseLayoutFamilies, ApertusRopeScalingChecks) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{}", "rope_scaling must contain 'factor'"},
      {R"({"factor":2})", "rope_scaling must contain either 'type' or 'rope_type'"},
      {R"({"type":"mystery","factor":4})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'llama3', 'yarn', or "
       "'longrope'"},
      // Only "type" is examined when both are present.
      {R"({"type":"mystery","rope_type":"linear","factor":4})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'llama3', 'yarn', or "
       "'longrope'"},
  };
  for (const auto& [scaling, text] : refused) {
    SCOPED_TRACE(scaling);
    auto e = errorOf<DecodingError>([&] {
      apertus::ApertusConfiguration::decode(
          parseJSON(with("apertus", R"({"rope_scaling":)" + scaling + "}")));
    });
    EXPECT_EQ(e.codingPath(), "rope_scaling");
    EXPECT_EQ(e.description(), text);
  }
  for (const auto& scaling :
       {R"({"type":3,"factor":1})", R"({"rope_type":"llama3","factor":8})",
        R"({"type":"linear","factor":2.0})", R"({"type":"dynamic","factor":2.0})",
        R"({"type":"yarn","factor":4.0})"}) {
    SCOPED_TRACE(scaling);
    EXPECT_NO_THROW(apertus::ApertusConfiguration::decode(
        parseJSON(with("apertus", std::string(R"({"rope_scaling":)") + scaling + "}"))));
  }
  build<apertus::ApertusModel>("apertus", R"({"rope_scaling":{"rope_type":"llama3","factor":8}})");
  // "dynamic" builds its own rotary layer, which needs the context length it grows past.
  for (const auto* layers : {"1", "0"}) {
    EXPECT_NO_THROW(create(
        "apertus", std::string(R"({"rope_scaling":{"type":"dynamic","factor":2.0},)") +
                       R"("max_position_embeddings":64,"num_hidden_layers":)" + layers + "}"));
    auto e = errorOf<ModelFactoryError>([&] {
      create("apertus", std::string(R"({"rope_scaling":{"type":"dynamic","factor":2.0},)") +
                            R"("num_hidden_layers":)" + layers + "}");
    });
    EXPECT_EQ(e.message(), "Invalid model configuration: dynamic requires max_position_embeddings");
  }
}

TEST(DenseLayoutFamilies, ApertusRecordTreeAndWeightFilter) {
  auto c = apertus::ApertusConfiguration::decode(parseJSON(with("apertus")));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.ropeTheta, 1000000.0f);
  auto written = c.encode();
  EXPECT_EQ(written.asObject().size(), 10u);  // no max_position_embeddings, no rope_scaling
  EXPECT_EQ(apertus::ApertusConfiguration::decode(written), c);

  auto m = build<apertus::ApertusModel>("apertus");
  EXPECT_EQ(m->kvHeads(), std::vector<int>{4});
  EXPECT_FALSE(m->lmHead);
  const std::string p = "model.layers.0.";
  EXPECT_EQ(shapeOf(*m, p + "mlp.act_fn.alpha_p"), std::vector<int>{1});
  EXPECT_EQ(shapeOf(*m, p + "mlp.act_fn.alpha_n"), std::vector<int>{1});
  EXPECT_EQ(shapeOf(*m, p + "mlp.act_fn.beta"), std::vector<int>{});
  EXPECT_EQ(shapeOf(*m, p + "mlp.act_fn.eps"), std::vector<int>{});
  EXPECT_EQ(shapeOf(*m, p + "self_attn.q_norm.weight"), std::vector<int>{16});
  EXPECT_EQ(shapeOf(*m, p + "attention_layernorm.weight"), std::vector<int>{64});
  EXPECT_EQ(shapeOf(*m, p + "feedforward_layernorm.weight"), std::vector<int>{64});
  EXPECT_TRUE(shapeOf(*m, p + "mlp.gate_proj.weight").empty());
  auto act = m->model->layers[0]->mlp;
  auto xielu = std::dynamic_pointer_cast<apertus::ApertusMLP>(act)->actFn;
  EXPECT_EQ(values(xielu->alphaP), std::vector<float>{0.55f});
  EXPECT_EQ(values(xielu->alphaN), std::vector<float>{0.55f});
  EXPECT_EQ(xielu->beta.item<float>(), 0.5f);
  EXPECT_EQ(xielu->eps.item<float>(), -1e-6f);

  expectFilter(*m,
               {{"model.layers.3.self_attn.rotary_emb.inv_freq", false},
                {"model.layers.3.self_attn.q_norm.weight", true},
                {"lm_head.weight", false}},
               "tied");
  expectFilter(*build<apertus::ApertusModel>("apertus", R"({"tie_word_embeddings":false})"),
               {{"model.layers.3.self_attn.rotary_emb.inv_freq", false}, {"lm_head.weight", true}},
               "untied");
}

TEST(DenseLayoutFamilies, ApertusXIELUAtZeroAndFarBelow) {
  apertus::XIELU act;
  act.alphaP = mx::array({0.8f});
  act.alphaN = mx::array({0.3f});
  const double softN = std::log1p(std::exp(0.3)), softP = std::log1p(std::exp(0.8));
  const double beta = 0.5, b = beta + softN;
  auto y = values(act(mx::array({0.0f, -60.0f, -1000.0f, 2.0f})));
  // x = 0 takes the lower branch: b·(e^ε − 1), about −b·1e-6.
  EXPECT_NEAR(y[0], b * std::expm1(-1e-6), 1e-11);
  EXPECT_LT(y[0], 0.0f);
  // Far below zero the result is the line (β − b)·x − b, slope −softplus(αn).
  EXPECT_NEAR(y[1], (beta - b) * -60.0 - b, 1e-4);
  EXPECT_NEAR(y[2], (beta - b) * -1000.0 - b, 1e-3);
  EXPECT_NEAR(y[3], softP * 4.0 + beta * 2.0, 1e-5);
}

using test_support::ProbeTokenizer;

TEST(DenseLayoutFamilies, ApertusMessageGeneratorFollowsTheTemplateProbe) {
  auto m = build<apertus::ApertusModel>("apertus");
  ProbeTokenizer refusing(true), accepting(false);
  EXPECT_TRUE(
      std::dynamic_pointer_cast<const NoSystemMessageGenerator>(m->messageGenerator(refusing)));
  auto accepted = m->messageGenerator(accepting);
  EXPECT_TRUE(std::dynamic_pointer_cast<const DefaultMessageGenerator>(accepted));
  EXPECT_FALSE(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(accepted));
  ASSERT_EQ(accepting.seen.size(), 1u);
  EXPECT_EQ(writeJSON(JSONValue(accepting.seen[0])), R"({"role":"system","content":"test"})");
}

// --- Nanbeige -------------------------------------------------------------------------------

TEST(DenseLayoutFamilies, NanbeigeValidationMessages) {
  const std::string loops =
      "Invalid model configuration: NanbeigeConfiguration: enable_double_loop_split, "
      "loop_share_kv, and enable_depth_attention are not yet supported.";
  for (const auto* flag : {"enable_double_loop_split", "loop_share_kv", "enable_depth_attention"}) {
    SCOPED_TRACE(flag);
    auto e = errorOf<ModelFactoryError>(
        [&] { create("nanbeige", std::string("{\"") + flag + "\":true}"); });
    EXPECT_EQ(e.message(), loops);
    // The initializer refuses such a record too.
    auto c = nanbeige::NanbeigeConfiguration::decode(
        parseJSON(with("nanbeige", std::string("{\"") + flag + "\":true}")));
    EXPECT_THROW(nanbeige::NanbeigeModel{c}, ModelFactoryError);
  }
  // A bad map is reported first.
  auto e = errorOf<ModelFactoryError>([&] {
    create("nanbeige", R"({"rope_scaling":{"type":"bogus","factor":2},"loop_share_kv":true})");
  });
  EXPECT_EQ(
      e.message().rfind("Invalid model configuration: NanbeigeConfiguration.rope_scaling: ", 0), 0u)
      << e.message();
}

TEST(DenseLayoutFamilies, NanbeigePassesCachesAndConventions) {
  using C = nanbeige::NanbeigeConfiguration;
  auto passes = [](const std::string& changes) {
    return C::decode(parseJSON(with("nanbeige", changes))).passCount();
  };
  EXPECT_EQ(passes(R"({"loop_loss_weights":[0.3,0.7],"num_loops":7})"), 3);
  EXPECT_EQ(passes(R"({"loop_loss_weights":[0.5],"num_loops":1})"), 2);
  EXPECT_EQ(passes(R"({"loop_loss_weights":[],"num_loops":4})"), 4);
  EXPECT_EQ(passes("{}"), 1);
  auto record = C::decode(parseJSON(with("nanbeige", R"({"num_loops":5})")));
  EXPECT_EQ(record.encode()["num_loops"].asInt(), 5);
  EXPECT_FALSE(record.encode().asObject().find("loop_loss_weights"));

  auto m = build<nanbeige::NanbeigeModel>("nanbeige", R"({"num_loops":2,"num_hidden_layers":24,
      "hidden_size":32,"intermediate_size":32,"num_attention_heads":2,"num_key_value_heads":1})");
  EXPECT_EQ(dynamic_cast<KVCacheDimensionProvider*>(m.get()), nullptr);
  EXPECT_EQ(m->loraLayers().size(), 24u);
  EXPECT_TRUE(m->lmHead);
  auto cache = m->newCache(nullptr);
  ASSERT_EQ(cache.size(), 48u);
  EXPECT_EQ(m->cacheStatus(nullptr).layers.size(), 48u);
  m->callAsFunction(ids({1, 2, 3}), cache);
  for (const auto& c : cache) EXPECT_EQ(c->offset(), 3);
  // Layer j writes the same-shaped keys into caches j and 24 + j, from different inputs.
  auto k0 = cache[0]->state()[0], k24 = cache[24]->state()[0];
  EXPECT_EQ(k0.shape(), k24.shape());
  EXPECT_GT(maxDiff(k0, k24), 0.0f);
  cache.pop_back();
  EXPECT_THROW(m->callAsFunction(ids({1}), cache), KVCacheError);

  EXPECT_EQ(m->toolCallFormat(), std::optional<ToolCallFormatName>("xml_function"));
  EXPECT_EQ(m->reasoningConfig(), std::optional<ReasoningConfig>(QwenReasoningProtocol::tagged()));
}

TEST(DenseLayoutFamilies, NanbeigeWithoutPassesAnswersFromTheEmbeddings) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    auto m = build<nanbeige::NanbeigeModel>(
        "nanbeige",
        std::string(R"({"num_loops":0,"tie_word_embeddings":true,"skip_loop_final_norm":)") +
            (skip ? "true" : "false") + "}");
    EXPECT_TRUE(m->newCache(nullptr).empty());
    WeightMap w = m->parameterMap();
    w.insert_or_assign("model.embed_tokens.weight",
                       mx::reshape(mx::arange(32 * 64, mx::float32), {32, 64}) / 2048.0f);
    w.insert_or_assign("model.norm.weight", mx::full({64}, 2.0f));
    m->update(w);
    auto e = mx::take(m->model->embedTokens->weight, mx::array({3, 5}), 0);
    auto h = skip ? applyNorm(*m->model->norm, e) : e;
    auto expected = mx::matmul(h, mx::transpose(m->model->embedTokens->weight));
    EXPECT_LT(maxDiff(mx::squeeze(m->callAsFunction(ids({3, 5}), {}), 0), expected), 1e-4f);
  }
}

// --- OpenELM --------------------------------------------------------------------------------

TEST(DenseLayoutFamilies, OpenELMPerLayerSizes) {
  auto decode = [](const std::string& changes) {
    return openelm::OpenElmConfiguration::decode(parseJSON(with("openelm", changes)));
  };
  auto small =
      decode(R"({"model_dim":256,"head_dim":32,"num_transformer_layers":4,"ffn_dim_divisor":64})");
  EXPECT_EQ(small.numQueryHeads, (std::vector<int>{4, 8, 8, 8}));
  EXPECT_EQ(small.kvHeads, (std::vector<int>{1, 2, 2, 2}));
  EXPECT_EQ(small.ffnMultipliers, (std::vector<float>{0.5f, 1.67f, 2.83f, 4.0f}));
  std::vector<int> ffn;
  for (int i = 0; i < 4; ++i) ffn.push_back(small.ffnWidth(i));
  EXPECT_EQ(ffn, (std::vector<int>{128, 448, 704, 1024}));
  auto model = std::make_shared<openelm::OpenELMModel>(small);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{1, 2, 2, 2}));
  EXPECT_EQ(model->newCache(nullptr).size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "transformer.layers." + std::to_string(i) + ".";
    EXPECT_EQ(shapeOf(*model, p + "attn.qkv_proj.weight")[0],
              (std::vector<int>{192, 384, 384, 384})[i]);
    EXPECT_EQ(shapeOf(*model, p + "ffn.proj_1.weight"), (std::vector<int>{2 * ffn[i], 256}));
    EXPECT_EQ(shapeOf(*model, p + "ffn.proj_2.weight"), (std::vector<int>{256, ffn[i]}));
    EXPECT_EQ(shapeOf(*model, p + "attn.q_norm.weight"), std::vector<int>{32});
  }
  EXPECT_FALSE(model->lmHead);
  EXPECT_EQ(shapeOf(*model, "transformer.token_embeddings.weight"), (std::vector<int>{32, 256}));

  auto large = decode(
      R"({"model_dim":1280,"head_dim":64,"num_transformer_layers":16,"ffn_dim_divisor":256})");
  EXPECT_EQ(large.numQueryHeads,
            (std::vector<int>{12, 12, 12, 12, 12, 16, 16, 16, 16, 16, 16, 16, 20, 20, 20, 20}));
  EXPECT_EQ(large.kvHeads, (std::vector<int>{3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5}));
  std::vector<int> widths;
  for (int i = 0; i < 16; ++i) widths.push_back(large.ffnWidth(i));
  EXPECT_EQ(widths, (std::vector<int>{768, 1024, 1280, 1536, 1792, 2048, 2560, 2816, 3072, 3328,
                                      3584, 3840, 4352, 4608, 4864, 5120}));

  auto one = decode(R"({"num_transformer_layers":1})");
  EXPECT_EQ(one.ffnMultipliers, std::vector<float>{0.5f});
  EXPECT_EQ(openelm::multiplierSequence(0.5f, 1.0f, 1), std::vector<float>{0.5f});
  EXPECT_TRUE(openelm::multiplierSequence(0.5f, 1.0f, 0).empty());
  EXPECT_EQ(openelm::makeDivisible(171.52f, 128), 256);
  EXPECT_EQ(openelm::makeDivisible(10.0f, 8, 24.0f), 24);
}

TEST(DenseLayoutFamilies, OpenELMRecordWritesTenKeys) {
  auto c = openelm::OpenElmConfiguration::decode(parseJSON(
      with("openelm",
           R"({"model_dim":256,"head_dim":32,"num_transformer_layers":4,"ffn_dim_divisor":64,
          "ffn_multipliers":[9,9,9,9],"ffn_with_glu":false,"rms_norm_eps":0.5})")));
  auto out = c.encode();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "model_type", "head_dim", "num_transformer_layers", "model_dim", "vocab_size",
                      "ffn_dim_divisor", "ffn_multipliers", "ffn_with_glu",
                      "normalize_qk_projections", "share_input_output_layers"}));
  EXPECT_EQ(JSONCoding<std::vector<float>>::decode(out["ffn_multipliers"], ""),
            (std::vector<float>{0.5f, 1.67f, 2.83f, 4.0f}));
  EXPECT_EQ(c.rmsNormEps, 1e-6f);
  EXPECT_EQ(openelm::OpenElmConfiguration::decode(out), c);
  // Gated whatever ffn_with_glu says; no query/key norms when they are off; an own head.
  auto m = build<openelm::OpenELMModel>(
      "openelm",
      R"({"ffn_with_glu":false,"normalize_qk_projections":false,"share_input_output_layers":false})");
  EXPECT_EQ(shapeOf(*m, "transformer.layers.0.ffn.proj_1.weight")[0],
            2 * m->configuration.ffnWidth(0));
  EXPECT_TRUE(shapeOf(*m, "transformer.layers.0.attn.q_norm.weight").empty());
  EXPECT_EQ(shapeOf(*m, "lm_head.weight"), (std::vector<int>{32, 64}));
  expectFilter(*build<openelm::OpenELMModel>("openelm"),
               {{"lm_head.weight", true}, {"anything.self_attn.rotary_emb.inv_freq", true}},
               "unchanged");
  EXPECT_THROW(create("openelm", R"({"head_dim":null})"), DecodingError);
}

// --- NanoChat -------------------------------------------------------------------------------

TEST(DenseLayoutFamilies, NanoChatRecordAndFrequencies) {
  auto c = nanochat::NanoChatConfiguration::decode(parseJSON(with("nanochat")));
  EXPECT_EQ(c.modelType, "nanochat");
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(c.rmsNormEps, 1e-5f);
  EXPECT_EQ(c.logitsSoftcap, 15.0f);
  EXPECT_EQ(c.encode().asObject().size(), 14u);  // with hidden_act, attention_bias, tying
  EXPECT_THROW(create("nanochat", R"({"max_position_embeddings":null})"), DecodingError);

  nanochat::NanoChatRoPE rope(128, 10000.0f);
  auto f = values(rope.freqs);
  ASSERT_EQ(f.size(), 64u);
  EXPECT_EQ(f[0], -1.0f);
  const double ratio = std::pow(10000.0, 1.0 / 64);
  for (size_t j = 1; j < f.size(); ++j) EXPECT_NEAR(f[j] / f[j - 1], ratio, 1e-5) << j;
  // Position 1 turns pair 0 by −1 radian: (1, 0) → (cos 1, −sin 1).
  std::vector<float> row(256, 0.0f);
  row[128] = 1.0f;  // position 1, feature 0
  auto x = mx::array(row.data(), {1, 1, 2, 128});
  auto y = values(rope(x, 0));
  EXPECT_NEAR(y[128], std::cos(1.0), 1e-5);
  EXPECT_NEAR(y[128 + 64], -std::sin(1.0), 1e-5);

  auto m = build<nanochat::NanoChatModel>("nanochat");
  EXPECT_TRUE(m->lmHead);
  EXPECT_EQ(shapeOf(*m, "transformer.h.0.attn.rope.freqs"), std::vector<int>{8});
  for (const auto& [name, a] : m->parameterMap())
    EXPECT_EQ(name.find("norm"), std::string::npos) << name;
}

TEST(DenseLayoutFamilies, NanoChatNeedsItsFrequencyTensors) {
  EXPECT_EQ(test_support::loadFailure("nanochat", with("nanochat"), {}), "");
  auto failure = test_support::loadFailure("nanochat", with("nanochat"), {},
                                           {"transformer.h.0.attn.rope.freqs"});
  EXPECT_NE(failure.find("transformer.h.0.attn.rope.freqs"), std::string::npos) << failure;
}

TEST(DenseLayoutFamilies, NanoChatSoftCapInFloat32) {
  auto logitsFor = [](const std::string& cap) {
    auto m = build<nanochat::NanoChatModel>("nanochat", R"({"logits_softcap":)" + cap + "}");
    // Half-precision weights whose head gives logits far beyond the cap.
    WeightMap w;
    int i = 0;
    for (const auto& [name, a] : m->parameterMap()) {
      auto v =
          mx::sin(mx::reshape(mx::arange(static_cast<float>(a.size()), mx::float32), a.shape()) +
                  static_cast<float>(i++));
      // Small enough that the half-precision residual stream stays finite.
      v = v * (name == "lm_head.weight" ? 40.0f : 0.05f);
      if (name.ends_with("rope.freqs")) v = a;
      w.insert_or_assign(name, mx::astype(v, mx::float16));
    }
    m->update(w);
    return m->callAsFunction(ids({1, 2, 3, 4}), {});
  };
  auto capped = logitsFor("15");
  EXPECT_EQ(capped.dtype(), mx::float32);
  EXPECT_LE(mx::max(mx::abs(capped)).item<float>(), 15.0f);
  EXPECT_GT(mx::max(mx::abs(capped)).item<float>(), 14.9f);
  auto plain = logitsFor("0");
  EXPECT_EQ(plain.dtype(), mx::float16);
  EXPECT_GT(mx::max(mx::abs(mx::astype(plain, mx::float32))).item<float>(), 15.0f);
  auto negative = logitsFor("-1");
  EXPECT_EQ(negative.dtype(), mx::float16);
  EXPECT_EQ(maxDiff(mx::astype(negative, mx::float32), mx::astype(plain, mx::float32)), 0.0f);
  // Near zero the cap barely changes a logit: c·tanh(x/c) against x.
  auto near = mx::astype(plain, mx::float32);
  auto expected = mx::multiply(mx::array(15.0f), mx::tanh(mx::divide(near, mx::array(15.0f))));
  EXPECT_LT(maxDiff(capped, expected), 1e-2f);
}

// --- Lille-130m ----------------------------------------------------------------------------

TEST(DenseLayoutFamilies, LilleWidthsSlicesAndFilter) {
  using C = lille130m::Lille130mConfiguration;
  EXPECT_EQ(C::feedForwardWidth(768), 2048);
  EXPECT_EQ(C::feedForwardWidth(640), 1792);
  EXPECT_EQ(C::feedForwardWidth(144), 512);
  EXPECT_EQ(C::feedForwardWidth(30), 1);

  auto m = build<lille130m::Lille130mModel>(
      "lille-130m", R"({"n_embd":768,"n_head":12,"n_kv_heads":4,"vocab_size":8})");
  const std::string p = "transformer.layers.0.";
  EXPECT_EQ(shapeOf(*m, p + "attention.qkv_proj.weight"), (std::vector<int>{1280, 768}));
  EXPECT_EQ(shapeOf(*m, p + "attention.norm.weight"), std::vector<int>{768});
  EXPECT_EQ(shapeOf(*m, p + "feed_forward.norm.weight"), std::vector<int>{768});
  EXPECT_EQ(shapeOf(*m, p + "feed_forward.gate_proj.weight"), (std::vector<int>{2048, 768}));
  EXPECT_TRUE(shapeOf(*m, p + "input_layernorm.weight").empty());
  EXPECT_FALSE(m->lmHead);
  EXPECT_EQ(m->kvHeads(), std::vector<int>{4});
  // Queries are features 0..767, keys 768..1023, values 1024..1279. With only the value rows
  // set (to pass the first 256 normed features) and an identity out_proj, one position attends
  // to itself alone: query head h returns value head h / 3.
  auto attention = m->model->layers[0]->selfAttn;
  EXPECT_EQ(attention->heads, 12);
  EXPECT_EQ(attention->kvHeads, 4);
  WeightMap slices = m->parameterMap();
  auto qkv = mx::concatenate({mx::zeros({1024, 768}), mx::eye(256, 768)}, 0);
  slices.insert_or_assign(p + "attention.qkv_proj.weight", qkv);
  slices.insert_or_assign(p + "attention.out_proj.weight", mx::eye(768));
  slices.insert_or_assign(p + "attention.norm.weight", mx::ones({768}));
  m->update(slices);
  auto x = mx::reshape(mx::cos(mx::arange(768.0f)), {1, 1, 768});
  auto normed = values(
      mx::multiply(x, mx::rsqrt(mx::add(mx::mean(mx::square(x), -1, true), mx::array(1e-5f)))));
  auto out = values((*attention)(x, {.mask = createAttentionMask(x, nullptr)}));
  for (int h = 0; h < 12; ++h)
    for (int f = 0; f < 64; f += 21)
      EXPECT_NEAR(out[h * 64 + f], normed[(h / 3) * 64 + f], 1e-4) << h << " " << f;

  expectFilter(*m,
               {{"transformer.layers.0.attention.rotary_emb.inv_freq", false},
                {"rotary_emb.anything", false},
                {"lm_head.weight", false},
                {"transformer.norm.weight", true}},
               "lille");

  for (const auto* key : {"block_size", "rope_theta", "n_kv_heads"}) {
    auto e = errorOf<DecodingError>(
        [&] { C::decode(parseJSON(with("lille-130m", std::string("{\"") + key + "\":null}"))); });
    EXPECT_EQ(e.codingPath(), key);
  }
  auto c = C::decode(parseJSON(with("lille-130m")));
  std::vector<std::string> keys;
  auto written = c.encode();
  for (const auto& [k, v] : written.asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_type", "block_size", "layer_norm_eps", "n_embd",
                                            "n_head", "n_kv_heads", "n_layer", "rope_theta",
                                            "vocab_size"}));
}

}  // namespace
}  // namespace corlith
