// What the dense-template families decide on their own: records (required keys, fallbacks,
// null as absent, JSON5, what is written back), structural limits, module trees, scalings,
// rotary layers, weight filters and the load failures they leave to the loader; plus the
// zero-layer model of every family.
#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "models/dense/ernie4_5.h"
#include "models/dense/granite.h"
#include "models/dense/helium.h"
#include "models/dense/hunyuan.h"
#include "models/dense/mimo.h"
#include "models/dense/minicpm.h"
#include "models/dense/smollm3.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/module.h"
#include "support/model_folder.h"
#include "support/module_testing.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_support::decodingError;
using test_support::hasParameter;
using test_support::maxDiff;
using test_support::randomize;
using test_support::shapeOf;

// hidden 64, 4 heads, 1 layer, vocab 32: the smallest record each family accepts.
const std::map<std::string, std::string> kBase = {
    {"helium", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32})"},
    {"granite", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32,"logits_scaling":1.0,
      "attention_multiplier":0.25,"embedding_multiplier":1.0,"residual_multiplier":1.0,
      "max_position_embeddings":128,"num_key_value_heads":2,"attention_bias":false,
      "mlp_bias":false,"tie_word_embeddings":true})"},
    {"minicpm", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32,"max_position_embeddings":128})"},
    {"smollm3", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32})"},
    {"mimo", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32,"num_key_value_heads":2})"},
    {"hunyuan_v1_dense", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32,"num_key_value_heads":2})"},
    {"ernie4_5", R"({"hidden_size":64,"intermediate_size":64,"max_position_embeddings":128,
      "num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,"num_hidden_layers":1,
      "rms_norm_eps":1e-5,"vocab_size":32,"rope_theta":10000.0,"use_bias":false,
      "tie_word_embeddings":true})"},
};

// The family's base record with the members of `changes` set (a null stands for absent).
std::string with(const std::string& type, const std::string& changes = "{}") {
  // A type missing from kBase throws out_of_range here, so a new family needs a record there
  // first. Changes replace whole members: a nested object such as rope_scaling is set as given,
  // not merged. A null is written out as null, so the decoder itself has to treat it as absent.
  auto base = parseJSON(kBase.at(type));
  JSONObject out = base.asObject();
  auto extra = parseJSON(changes);
  for (const auto& [k, v] : extra.asObject()) out.set(k, v);
  return writeJSON(out);
}

// Goes through the shared registry by type string, so the tests cover registration, decoding and
// construction together. The registry takes the configuration first and the type second, the
// reverse of this helper, and as both are strings a swap would still compile.
std::shared_ptr<LanguageModel> create(const std::string& type, const std::string& config) {
  return LLMTypeRegistry::shared()->createModel(config, type);
}

// Creates the model and casts it to the family's class so a test can reach its configuration and
// modules. A wrong class is only a non-fatal failure, after which the null pointer is returned and
// the caller's first dereference would crash.
template <class M>
std::shared_ptr<M> build(const std::string& type, const std::string& changes = "{}") {
  auto m = std::dynamic_pointer_cast<M>(create(type, with(type, changes)));
  EXPECT_TRUE(m) << type;
  return m;
}

// Runs a batch of one without any caches. The result keeps the leading batch axis, which callers
// squeeze away when their expected logits have none.
mx::array logitsOf(LanguageModel& m, std::vector<int> ids) {
  return m.callAsFunction(mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32), {});
}

// Each entry must also be a key of kBase, since the loops below pass it to with().
const std::vector<std::string> kTypes = {"helium", "granite",          "minicpm", "smollm3",
                                         "mimo",   "hunyuan_v1_dense", "ernie4_5"};

// Runs the same refusals over each family. The coding path is compared as well as the failure, so
// a record refused for some other reason does not pass.
TEST(DenseTemplateFamilies, RowsJson5AndStructuralLimits) {
  for (const auto& type : kTypes) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(LLMTypeRegistry::shared()->contains(type));
    // Comments, unquoted keys and a trailing comma.
    std::string json5 = "// tiny\n" + with(type);
    // Inserts just before the closing brace, which works because writeJSON ends its output with
    // it. The tail then reads "..., extra_unknown_key: [1, 2,],}", with a trailing comma in both
    // the array and the object.
    json5.insert(json5.size() - 1, ", extra_unknown_key: [1, 2,],");
    EXPECT_EQ(create(type, json5)->typeName(), create(type, with(type))->typeName());

    // Refused as configuration errors naming the key; the process goes on.
    EXPECT_EQ(decodingError([&] { create(type, with(type, R"({"vocab_size":0})")); }).codingPath(),
              "vocab_size");
    // Zero heads must be caught while decoding, because hidden size is divided by the head count
    // wherever no head width is given.
    EXPECT_EQ(decodingError([&] {
                create(type, with(type, R"({"num_attention_heads":0})"));
              }).codingPath(),
              "num_attention_heads");
    // Only negative counts are refused; zero layers is a legal model, as the next test shows.
    EXPECT_EQ(decodingError([&] {
                create(type, with(type, R"({"num_hidden_layers":-1})"));
              }).codingPath(),
              "num_hidden_layers");
    // 2000000000 still fits a 32-bit int, and 2000000000 / 4 is an even head width, so neither
    // integer overflow nor the parity rule below explains this refusal: it has to come from a size
    // limit on the key itself.
    EXPECT_EQ(decodingError([&] {
                create(type, with(type, R"({"hidden_size":2000000000,"intermediate_size":64})"));
              }).codingPath(),
              "hidden_size");
    // An odd head width cannot be rotated (hidden 60 / 4 heads, or Ernie's own head_dim).
    bool ownWidth = type == "ernie4_5";
    // 60 / 4 gives a width of 15. Ernie's record carries its own head_dim, so changing its hidden
    // size would leave the width at 16 and prove nothing.
    auto odd = ownWidth ? R"({"head_dim":15})" : R"({"hidden_size":60})";
    auto e = decodingError([&] { create(type, with(type, odd)); });
    // The error names the key the width came from: the explicit one for Ernie, the hidden size
    // where the width was derived.
    EXPECT_EQ(e.codingPath(), ownWidth ? "head_dim" : "hidden_size");
    EXPECT_NE(e.description().find("even"), std::string::npos);
  }
}

// With no blocks the model reduces to embedding, final norm and head, so one formula covers all
// seven families. That relies on the base records leaving the embedding and logit scalings at 1,
// explicitly for Granite and by default for MiniCPM.
TEST(DenseTemplateFamilies, ZeroLayersGiveTheHeadOfTheNormedEmbeddings) {
  std::vector<int> ids = {1, 5, 9, 30};
  for (const auto& type : kTypes) {
    SCOPED_TRACE(type);
    auto model = create(type, with(type, R"({"num_hidden_layers":0})"));
    auto& dense = dynamic_cast<DenseTransformerModel&>(*model);
    EXPECT_TRUE(dense.kvHeads().empty());
    EXPECT_TRUE(dense.model->layers.empty());
    // Must come before parameterMap is read, so the arrays used for the expected value are the
    // ones the model runs with.
    randomize(dense, 7);
    auto w = dense.parameterMap();
    auto embed = w.at("model.embed_tokens.weight");
    // The epsilon repeats rms_norm_eps from the base records; changing one without the other
    // breaks the comparison.
    auto normed = mx::fast::rms_norm(mx::take(embed, mx::array(ids.data(), {4}, mx::int32), 0),
                                     w.at("model.norm.weight"), 1e-5f);
    // A null lmHead means tied embeddings: the embedding matrix, vocabulary by hidden, is then
    // used transposed as the output projection.
    auto head = dense.lmHead ? w.at("lm_head.weight") : embed;
    auto expected = mx::matmul(normed, mx::transpose(head));
    EXPECT_LT(maxDiff(mx::squeeze(logitsOf(*model, ids), 0), expected), 1e-5f);
  }
}

// A feed-forward of another layout, as a later family would bring its own.
class PlainFeedForward : public DenseFeedForward {
 public:
  // The name given to registerModule becomes part of the parameter path, hence
  // "feed_forward.fc.bias" in the test below. The last argument of Linear turns the bias on.
  explicit PlainFeedForward(int dims) {
    registerModule("fc", fc, std::make_shared<nn::Linear>(dims, dims, true));
  }
  // An elementwise maximum with zero, that is a ReLU, with no gate and no second projection.
  mx::array operator()(const mx::array& x) const override {
    return mx::maximum((*fc)(x), mx::array(0.0f));
  }
  std::shared_ptr<nn::Linear> fc;
};

// Checks that renamed keys, layer norms and a custom feed-forward work together in a pre-norm
// block. Options are set by hand, so no family's decoder is involved.
TEST(DenseTemplate, LayerNormsKeysAndTheirOwnFeedForward) {
  DenseTransformerOptions o;
  o.hiddenSize = 32;
  o.hiddenLayers = 1;
  o.intermediateSize = 64;
  o.attentionHeads = o.kvHeads = 2;
  o.headDim = 16;
  o.vocabularySize = 16;
  o.rmsNormEps = 1e-5f;
  o.normKind = DenseNormKind::layerNorm;
  o.tieWordEmbeddings = false;
  // These overrides change parameter names only. Keys left alone keep their defaults, such as
  // "input_layernorm".
  o.keys.oProj = "dense";
  o.keys.mlp = "feed_forward";
  o.keys.postAttentionNorm = "ln_2";
  // The factory receives the layer index, ignored here as there is one layer. Its first argument
  // is 8, so half of each 16-wide head is rotated.
  o.makeRope = [](int) { return std::make_shared<RoPE>(8, false, 10000.0f, 1.0f); };
  // The feed-forward maps the hidden size onto itself, so 32 has to match hiddenSize for the
  // residual sum to work.
  o.makeMLP = [] { return std::make_shared<PlainFeedForward>(32); };
  DenseTransformerModel m(o);
  for (const char* name :
       {"model.layers.0.self_attn.dense.weight", "model.layers.0.feed_forward.fc.bias",
        "model.layers.0.input_layernorm.bias", "model.layers.0.ln_2.weight", "model.norm.bias",
        "lm_head.weight"})
    EXPECT_TRUE(hasParameter(m, name)) << name;
  // One embedding, four attention weights without biases, two for fc, two each for the three layer
  // norms and one head: 1 + 4 + 2 + 6 + 1 = 14. The exact count catches stray parameters that the
  // name checks above would miss.
  EXPECT_EQ(m.parameterMap().size(), 14u);
  randomize(m, 11);
  // The block by hand: layer norms, attention of the model's own module, the plain feed-forward.
  auto w = m.parameterMap();
  // Looks the weight and bias up by path, so a norm registered under the wrong key throws at the
  // lookup instead of passing unnoticed.
  auto ln = [&](const mx::array& x, const std::string& p) {
    return mx::fast::layer_norm(x, w.at(p + ".weight"), w.at(p + ".bias"), 1e-5f);
  };
  std::vector<int> ids = {1, 2, 3};
  auto x = mx::take(w.at("model.embed_tokens.weight"), mx::array(ids.data(), {1, 3}, mx::int32), 0);
  const auto& layer = *m.model->layers[0];
  // Attention is the model's own module, so this test fixes its place in the block, not its
  // arithmetic; the next test computes attention by hand. The causal mask has to be passed
  // explicitly here.
  auto h = mx::add(x, (*layer.selfAttn)(ln(x, "model.layers.0.input_layernorm"),
                                        {.mask = AttentionMaskMode::causal()}));
  // Pre-norm order: the feed-forward sees the normed sum, while the residual adds to the sum
  // before the norm.
  h = mx::add(h, (*layer.mlp)(ln(h, "model.layers.0.ln_2")));
  auto expected = mx::matmul(ln(h, "model.norm"), mx::transpose(w.at("lm_head.weight")));
  EXPECT_LT(maxDiff(logitsOf(m, ids), expected), 1e-5f);
}

// Recomputes a whole post-norm block from raw weights, attention included, with two query heads
// sharing one key/value head.
TEST(DenseTemplate, PostNormBlocksWithProjectionWideQueryKeyNorms) {
  DenseTransformerOptions o;
  o.hiddenSize = 32;
  o.hiddenLayers = 1;
  o.intermediateSize = 64;
  o.attentionHeads = 2;
  o.kvHeads = 1;
  o.headDim = 16;
  o.vocabularySize = 16;
  o.rmsNormEps = 1e-5f;
  o.blockNorms = DenseBlockNorms::postNorm;
  o.qkNorm = QKNormPlacement::projection;
  // Without rotation the attention can be written out below with no positional term. The factory
  // hands the same object to whichever layer asks.
  auto nope = std::make_shared<NoPE>();
  o.makeRope = [nope](int) { return nope; };
  DenseTransformerModel m(o);
  // In a post-norm block nothing is normed on the way in, so this parameter must not exist at all;
  // if it did, a checkpoint would be expected to supply it.
  EXPECT_FALSE(hasParameter(m, "model.layers.0.input_layernorm.weight"));
  EXPECT_TRUE(hasParameter(m, "model.layers.0.post_feedforward_layernorm.weight"));
  // Projection placement norms the full projected width before the split into heads: 2 heads of 16
  // give 32 for queries, 1 head of 16 gives 16 for keys. A norm per head would be 16 wide for
  // both.
  EXPECT_EQ(shapeOf(m, "model.layers.0.self_attn.q_norm.weight"), (std::vector<int>{32}));
  EXPECT_EQ(shapeOf(m, "model.layers.0.self_attn.k_norm.weight"), (std::vector<int>{16}));
  randomize(m, 13);

  auto w = m.parameterMap();
  auto rms = [&](const mx::array& x, const std::string& p) {
    return mx::fast::rms_norm(x, w.at(p + ".weight"), 1e-5f);
  };
  auto linear = [&](const mx::array& x, const std::string& p) {
    return mx::matmul(x, mx::transpose(w.at(p + ".weight")));
  };
  // Turns {1, 4, n * 16} into {1, n, 4, 16}, batch, heads, tokens, width, the layout the attention
  // kernel takes. The 4 is the prompt length, so ids below must keep four entries.
  auto heads = [](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {1, 4, n, 16}), {0, 2, 1, 3});
  };
  std::vector<int> ids = {3, 1, 4, 1};
  const std::string p = "model.layers.0.";
  auto x = mx::take(w.at("model.embed_tokens.weight"), mx::array(ids.data(), {1, 4}, mx::int32), 0);
  // The norm is applied before the split into heads; after it, the 32-wide query weight would no
  // longer fit the last axis. Values get no norm.
  auto q = heads(rms(linear(x, p + "self_attn.q_proj"), p + "self_attn.q_norm"), 2);
  auto k = heads(rms(linear(x, p + "self_attn.k_proj"), p + "self_attn.k_norm"), 1);
  auto v = heads(linear(x, p + "self_attn.v_proj"), 1);
  // 0.25 is 16^-0.5 for the head width of 16. MLX's attention accepts fewer key/value heads than
  // query heads, so the single one needs no repeating.
  auto a = mx::fast::scaled_dot_product_attention(q, k, v, 0.25f, "causal");
  // The transpose has to come before the reshape, so that each token's two heads lie side by side
  // and merge into 32 values; reshaping directly would mix tokens.
  a = linear(mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, 4, 32}), p + "self_attn.o_proj");
  // Post-norm order: the norm acts on the attention output and the residual x goes in unnormed.
  auto h = mx::add(x, rms(a, p + "post_attention_layernorm"));
  auto g = linear(h, p + "mlp.gate_proj");
  // g * sigmoid(g) is SiLU, so this is the gated feed-forward down(silu(gate(h)) * up(h)).
  auto f = linear(mx::multiply(mx::multiply(g, mx::sigmoid(g)), linear(h, p + "mlp.up_proj")),
                  p + "mlp.down_proj");
  h = mx::add(h, rms(f, p + "post_feedforward_layernorm"));
  // The options leave tieWordEmbeddings at its default, and the embedding matrix serves as the
  // head here.
  auto expected =
      mx::matmul(rms(h, "model.norm"), mx::transpose(w.at("model.embed_tokens.weight")));
  EXPECT_LT(maxDiff(logitsOf(m, ids), expected), 1e-5f);
}

// name -> kept, for one family's filter.
using FilterCase = std::pair<std::string, bool>;

// Builds the model for its filter alone, with the type and changes passed along as a label so a
// failing row in the table below can be identified.
void expectFilter(const std::string& type, const std::string& changes,
                  const std::vector<FilterCase>& cases) {
  test_support::expectFilter(*create(type, with(type, changes)), cases, type + " " + changes);
}

// The filter decides which checkpoint entries reach the loader. Dropping too much loses a real
// weight, while keeping too much makes the load fail on an entry with no parameter, as the next
// test shows.
TEST(DenseTemplateFamilies, WeightFilters) {
  const std::string invFreq = "model.layers.0.self_attn.rotary_emb.inv_freq";
  const std::string q = "model.layers.0.self_attn.q_proj.weight";
  // Which families drop rotary frequencies and which filter a tied head.
  struct Row {
    std::string type;
    bool dropsInvFreq, filtersHead;
  };
  // Helium is the exception: it keeps a head entry even when the embeddings are tied.
  for (const auto& r : std::vector<Row>{{"helium", true, false},
                                        {"granite", false, true},
                                        {"minicpm", false, true},
                                        {"smollm3", true, true},
                                        {"mimo", true, true},
                                        {"hunyuan_v1_dense", false, true},
                                        {"ernie4_5", false, true}}) {
    // Tying is set explicitly because the default differs between families. "lm_head_x.weight"
    // checks that a name merely starting with the same letters survives the filter.
    expectFilter(r.type, R"({"tie_word_embeddings":true})",
                 {{invFreq, !r.dropsInvFreq},
                  {q, true},
                  {"lm_head.weight", !r.filtersHead},
                  {"model.lm_head.weight", !r.filtersHead},
                  {"lm_head_x.weight", true}});
    // Untied, the head is a parameter of its own and has to be kept, whereas the rotary
    // frequencies are treated just as before.
    expectFilter(r.type, R"({"tie_word_embeddings":false})",
                 {{invFreq, !r.dropsInvFreq}, {"lm_head.weight", true}});
  }
  // Only names beginning with "model.mtp_layers." are dropped. The same words deeper inside an
  // ordinary layer's path are kept, and so is the head, since MiMo is untied by default.
  expectFilter("mimo", "{}",
               {{"model.mtp_layers.0.mlp.gate_proj.weight", false},
                {"model.mtp_layers.1.token_layernorm.weight", false},
                {"model.layers.0.mtp_layers.x", true},
                {"lm_head.weight", true}});
}

// Loads a folder holding the model's own parameters plus `extra` entries.
std::string loadFailure(const std::string& type, const std::string& changes,
                        const test_support::ShapedNames& extra) {
  // Returns the error text, or an empty string when the folder loads, which the last two checks of
  // the next test rely on.
  return test_support::loadFailure(type, with(type, changes), extra);
}

// An entry that passes the filter without a matching parameter must fail the load with its name in
// the message, so that an unexpected weight is not silently ignored.
TEST(DenseTemplateFamilies, CheckpointsTheFiltersLeaveToTheLoader) {
  const std::string invFreq = "model.layers.0.self_attn.rotary_emb.inv_freq";
  for (const char* type : {"granite", "minicpm", "hunyuan_v1_dense"})
    EXPECT_NE(loadFailure(type, "{}", {{invFreq, {8}}}).find(invFreq), std::string::npos) << type;
  // The shape {32, 64} is the right vocabulary-by-hidden one, so the refusal is about the name and
  // not about a mismatch.
  EXPECT_NE(loadFailure("helium", R"({"tie_word_embeddings":true})", {{"lm_head.weight", {32, 64}}})
                .find("lm_head.weight"),
            std::string::npos);
  // Helium's attention_bias adds biases to q, k and v only, so an output projection bias has
  // nowhere to go.
  const std::string oBias = "model.layers.0.self_attn.o_proj.bias";
  EXPECT_NE(loadFailure("helium", R"({"attention_bias":true})", {{oBias, {64}}}).find(oBias),
            std::string::npos);
  EXPECT_NE(loadFailure("mimo", "{}", {{"model.layers.0.mtp_layers.x", {4}}})
                .find("model.layers.0.mtp_layers.x"),
            std::string::npos);
  // The filtered entries themselves load.
  EXPECT_EQ(loadFailure("helium", "{}", {{invFreq, {8}}}), "");
  // The shape {4, 4} fits nothing in this model and does not matter, since the filter removes the
  // entry before it could be matched.
  EXPECT_EQ(loadFailure("mimo", "{}", {{"model.mtp_layers.0.mlp.gate_proj.weight", {4, 4}}}), "");
}

TEST(Helium, HeadWidthBiasesAndRotary) {
  // Whatever head_dim says, the width stays 2048 / 16 = 128. The key is kept in the record but
  // does not shape the model.
  for (const char* headDim : {"64", "256", "null"}) {
    auto m = build<helium::HeliumModel>(
        "helium", std::string(R"({"hidden_size":2048,"num_attention_heads":16,"head_dim":)") +
                      headDim + R"(,"num_key_value_heads":8,"attention_bias":true})");
    auto& attn = *m->model->layers[0]->selfAttn;
    EXPECT_EQ(attn.headDim, 128) << headDim;
    EXPECT_FLOAT_EQ(attn.scale, std::pow(128.0f, -0.5f));
    EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.q_proj.weight"),
              (std::vector<int>{2048, 2048}));
    // Weights are output by input: 8 key/value heads of 128 give 1024 rows, against 16 * 128 =
    // 2048 for the queries.
    EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.k_proj.weight"),
              (std::vector<int>{1024, 2048}));
    for (const char* p : {"q_proj", "k_proj", "v_proj"})
      EXPECT_TRUE(hasParameter(*m, std::string("model.layers.0.self_attn.") + p + ".bias"));
    EXPECT_FALSE(hasParameter(*m, "model.layers.0.self_attn.o_proj.bias"));
  }
  // Both rotary keys are accepted and have no effect: the layer stays traditional, and its scale
  // stays 1 where a linear factor of 4 would give 0.25. The base of 100000 is the default for a
  // missing rope_theta.
  auto m = build<helium::HeliumModel>(
      "helium", R"({"rope_traditional":false,"rope_scaling":{"type":"linear","factor":4}})");
  auto rope = std::dynamic_pointer_cast<RoPE>(m->model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(rope);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 100000.0f);
  EXPECT_EQ(rope->scale, 1.0f);
  EXPECT_EQ(m->model->layers[0]->selfAttn->kvHeads, 4);  // "num_key_value_heads" absent
  EXPECT_TRUE(m->lmHead);                                // "tie_word_embeddings" absent

  // Optional keys are written only when present; the record reads back equal.
  auto encoded = m->configuration.encode();
  EXPECT_FALSE(encoded.asObject().contains("head_dim"));
  EXPECT_FALSE(encoded.asObject().contains("rope_traditional"));
  EXPECT_EQ(encoded["rope_theta"].asDouble(), 100000.0);
  // 48 differs from the derived width of 16, so the round trip shows that the given value is
  // stored, not the one the model uses.
  auto withHeadDim =
      build<helium::HeliumModel>("helium", R"({"head_dim":48,"max_position_embeddings":64})");
  auto again = helium::HeliumConfiguration::decode(withHeadDim->configuration.encode());
  EXPECT_EQ(again, withHeadDim->configuration);
  EXPECT_EQ(again.encode()["head_dim"].asInt(), 48);
}

TEST(Granite, RequiredKeysMultipliersAndScaling) {
  // These have no fallback. A null has to report a missing key, not a wrong type, so that null and
  // absent behave alike.
  for (const char* key : {"num_key_value_heads", "tie_word_embeddings", "attention_bias",
                          "max_position_embeddings"}) {
    auto e = decodingError(
        [&] { create("granite", with("granite", std::string(R"({")") + key + R"(":null})")); });
    EXPECT_EQ(e.caseName(), "keyNotFound") << key;
  }
  // Absent or null multipliers are transformers' 1.
  EXPECT_EQ(granite::GraniteConfiguration::decode(
                parseJSON(with("granite", R"({"logits_scaling":null})")))
                .logitsScaling,
            1.0f);
  // The attention multiplier replaces the usual inverse square root of the head width. The base
  // record's 0.25 equals 16^-0.5 and could not tell the two apart, so 1/128 is used, which a float
  // holds exactly.
  auto m = build<granite::GraniteModel>(
      "granite", R"({"attention_multiplier":0.0078125,"embedding_multiplier":12.0,
                     "residual_multiplier":0.22,"attention_bias":true,"rope_theta":null})");
  EXPECT_EQ(m->model->layers[0]->selfAttn->scale, 0.0078125f);
  EXPECT_EQ(m->model->embeddingScale, 12.0f);
  EXPECT_EQ(m->model->layers[0]->residualScale, 0.22f);
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
    EXPECT_TRUE(hasParameter(*m, std::string("model.layers.0.self_attn.") + p + ".bias"));
  // The fallback for the null rope_theta is written back as a number, while an absent rope_scaling
  // stays out.
  EXPECT_EQ(m->configuration.encode()["rope_theta"].asDouble(), 10000.0);
  EXPECT_FALSE(m->configuration.encode().asObject().contains("rope_scaling"));
  EXPECT_EQ(granite::GraniteConfiguration::decode(m->configuration.encode()), m->configuration);
  // The unknown type arrives as a factory error and not as a decoding error, so decodingError does
  // not serve here. The message must still name the type.
  try {
    create("granite", with("granite", R"({"rope_scaling":{"type":"wavy","factor":2}})"));
    ADD_FAILURE() << "built with an unknown rope type";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.caseName(), "invalidConfiguration");
    EXPECT_NE(e.message().find("Unsupported RoPE type: wavy"), std::string::npos) << e.message();
  }

  // logits_scaling 8: one eighth of the same model's logits at 1.
  auto one = create("granite", with("granite", R"({"logits_scaling":1.0})"));
  auto eight = create("granite", with("granite", R"({"logits_scaling":8.0})"));
  randomize(*one, 3);
  // Both models must hold the same weights, so that the scaling is the only difference between
  // them.
  eight->update(one->parameterMap());
  auto a = logitsOf(*one, {3, 4, 5}), b = logitsOf(*eight, {3, 4, 5});
  EXPECT_LT(maxDiff(mx::multiply(b, mx::array(8.0f)), a), 1e-5f);
  // Guards the comparison above: logits that were all close to zero would agree at any scaling.
  EXPECT_GT(mx::max(mx::abs(a)).item<float>(), 1e-3f);
}

// A missing dim_model_base falls back to the hidden size, so the divisor is 64 / 64 = 1 and the
// hidden states pass unscaled.
TEST(MiniCPM, ScalingsAndTheDimModelBaseMend) {
  auto plain = build<minicpm::MiniCPMModel>("minicpm");
  EXPECT_EQ(plain->configuration.dimModelBase, 64);
  EXPECT_EQ(plain->configuration.hiddenDivisor(), 1.0f);
  EXPECT_EQ(plain->configuration.encode()["dim_model_base"].asInt(), 64);
  EXPECT_EQ(plain->configuration.encode()["model_type"].asString(), "minicpm");
  EXPECT_EQ(plain->model->embeddingScale, 1.0f);
  EXPECT_EQ(plain->model->layers[0]->selfAttn->kvHeads, 4);
  EXPECT_TRUE(plain->lmHead);

  // The scalings are methods computed from the fields, so editing a copy is enough to test them
  // without building a model of this size: 2304 / 256 = 9.
  minicpm::MiniCPMConfiguration c = plain->configuration;
  c.hiddenSize = 2304;
  c.dimModelBase = 256;
  EXPECT_EQ(c.hiddenDivisor(), 9.0f);
  c.hiddenLayers = 40;
  c.scaleDepth = 1.4f;
  // The residual scale is the depth over the square root of the layer count: 1.4 / sqrt(40) ≈
  // 0.22136.
  EXPECT_NEAR(c.residualScale(), 0.22136f, 1e-5f);
  // With scale_depth absent the depth is 1, and four layers give 1 / sqrt(4) = 0.5, exact in a
  // float.
  auto four = build<minicpm::MiniCPMModel>("minicpm", R"({"num_hidden_layers":4})");
  EXPECT_EQ(four->model->layers[3]->residualScale, 0.5f);
  EXPECT_EQ(minicpm::MiniCPMConfiguration::decode(four->configuration.encode()),
            four->configuration);

  // A zero or negative base would zero every hidden state and still load.
  for (const char* base : {"0", "-256"}) {
    auto e = decodingError([&] {
      create("minicpm", with("minicpm", std::string(R"({"dim_model_base":)") + base + "}"));
    });
    EXPECT_EQ(e.codingPath(), "dim_model_base") << base;
  }
}

// Lists the rotary layer's type name per block, in layer order.
std::vector<std::string> ropeKinds(const DenseTransformerModel& m) {
  std::vector<std::string> out;
  for (const auto& layer : m.model->layers) out.push_back(layer->selfAttn->rope->typeName());
  return out;
}

// In the list a nonzero entry means the layer rotates and 0 means it does not, the opposite of
// what the key's name suggests.
TEST(SmolLM3, NoRopeLayers) {
  const std::string R = "RoPE", N = "NoPE";
  struct Case {
    std::string changes;
    std::vector<int64_t> list;
    std::vector<std::string> kinds;
  };
  // Without a list, layer i gets 0 when i + 1 is a multiple of the interval, 4 by default, so
  // layers 3 and 7 of eight do not rotate. An interval of 9 never hits within eight layers, and 1
  // or -1 hits each time. A given list wins over the interval, even an interval of 0. Surplus
  // entries are kept but unused, and layers past its end rotate.
  std::vector<Case> cases = {
      {R"({"num_hidden_layers":8})", {1, 1, 1, 0, 1, 1, 1, 0}, {R, R, R, N, R, R, R, N}},
      {R"({"num_hidden_layers":3,"no_rope_layer_interval":1})", {0, 0, 0}, {N, N, N}},
      {R"({"num_hidden_layers":3,"no_rope_layer_interval":-1})", {0, 0, 0}, {N, N, N}},
      {R"({"num_hidden_layers":8,"no_rope_layer_interval":9})", std::vector<int64_t>(8, 1),
       std::vector<std::string>(8, R)},
      {R"({"num_hidden_layers":2,"no_rope_layers":[0,1,0,0]})", {0, 1, 0, 0}, {N, R}},
      {R"({"num_hidden_layers":3,"no_rope_layers":[0]})", {0}, {N, R, R}},
      {R"({"num_hidden_layers":3,"no_rope_layers":[2,-1,0]})", {2, -1, 0}, {R, R, N}},
      {R"({"num_hidden_layers":0})", {}, {}},
      {R"({"num_hidden_layers":2,"no_rope_layer_interval":0,"no_rope_layers":[1,0]})",
       {1, 0},
       {R, N}},
  };
  for (const auto& c : cases) {
    auto m = build<smollm3::SmolLM3Model>("smollm3", c.changes);
    // The list is stored as given or as derived, never trimmed or padded to the layer count.
    EXPECT_EQ(m->configuration.noRopeLayers, std::optional(c.list)) << c.changes;
    EXPECT_EQ(ropeKinds(*m), c.kinds) << c.changes;
    auto encoded = m->configuration.encode();
    EXPECT_EQ(JSONCoding<std::vector<int64_t>>::decode(encoded["no_rope_layers"], ""), c.list);
    EXPECT_EQ(smollm3::SmolLM3Configuration::decode(encoded), m->configuration);
  }
  // One NoPE serves every layer that does not rotate.
  auto m = build<smollm3::SmolLM3Model>("smollm3", R"({"num_hidden_layers":8})");
  // Compares pointers, not types: the two layers hold the very same object.
  EXPECT_EQ(m->model->layers[3]->selfAttn->rope, m->model->layers[7]->selfAttn->rope);
  // An interval of 0 would mean a remainder by zero while deriving the list. It is refused only
  // when a list has to be derived for at least one layer, hence the zero-layer model that builds
  // next.
  EXPECT_EQ(decodingError([&] {
              create("smollm3", with("smollm3", R"({"no_rope_layer_interval":0})"));
            }).codingPath(),
            "no_rope_layer_interval");
  EXPECT_TRUE(build<smollm3::SmolLM3Model>(
      "smollm3", R"({"num_hidden_layers":0,"no_rope_layer_interval":0})"));
  // A record built in code without a list takes the interval's.
  smollm3::SmolLM3Configuration direct = m->configuration;
  direct.noRopeLayers.reset();
  direct.noRopeLayerInterval = 2;
  // Counting from one, every second layer skips rotation. The copy still has the eight layers of
  // m.
  EXPECT_EQ(ropeKinds(smollm3::SmolLM3Model(direct)),
            (std::vector<std::string>{R, N, R, N, R, N, R, N}));
  // encode derives the list too, so a record without one is written with the entries the model
  // would use.
  EXPECT_EQ(JSONCoding<std::vector<int64_t>>::decode(direct.encode()["no_rope_layers"], ""),
            (std::vector<int64_t>{1, 0, 1, 0, 1, 0, 1, 0}));

  // rope_scaling builds its layer on the rotating layers and is written back.
  auto scaled = build<smollm3::SmolLM3Model>(
      "smollm3", R"({"rope_scaling":{"type":"yarn","factor":8},"rope_theta":5000})");
  EXPECT_TRUE(std::dynamic_pointer_cast<YarnRoPE>(scaled->model->layers[0]->selfAttn->rope));
  EXPECT_TRUE(scaled->configuration.encode().asObject().contains("rope_scaling"));
  EXPECT_FALSE(scaled->lmHead);  // tied by default
}

// The key/value head count is required here, where Helium and MiniCPM fall back to the attention
// head count.
TEST(MiMo, RecordAndRotary) {
  auto e = decodingError([&] { create("mimo", with("mimo", R"({"num_key_value_heads":null})")); });
  EXPECT_EQ(e.caseName(), "keyNotFound");
  // The odd values 7 and 5 are easy to recognise in the written record; the checks below expect
  // them back unchanged.
  auto m = build<mimo::MiMoModel>(
      "mimo", R"({"rope_scaling":{"type":"linear","factor":2},"max_position_embeddings":7,
                  "num_nextn_predict_layers":5})");
  EXPECT_TRUE(m->lmHead);
  for (const char* p : {"q_proj", "k_proj", "v_proj"})
    EXPECT_TRUE(hasParameter(*m, std::string("model.layers.0.self_attn.") + p + ".bias"));
  EXPECT_FALSE(hasParameter(*m, "model.layers.0.self_attn.o_proj.bias"));
  EXPECT_FALSE(hasParameter(*m, "model.layers.0.mlp.gate_proj.bias"));
  auto rope = std::dynamic_pointer_cast<RoPE>(m->model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(rope);
  // A linear factor divides the positions, so factor 2 becomes a scale of 1 / 2.
  EXPECT_EQ(rope->scale, 0.5f);
  auto encoded = m->configuration.encode();
  EXPECT_EQ(encoded["num_nextn_predict_layers"].asInt(), 5);
  EXPECT_EQ(encoded["max_position_embeddings"].asInt(), 7);
  EXPECT_EQ(mimo::MiMoConfiguration::decode(encoded), m->configuration);
  // "llama3" rotary without a maximum position count falls back to the factory's own.
  EXPECT_TRUE(build<mimo::MiMoModel>(
      "mimo", R"({"rope_scaling":{"rope_type":"llama3","factor":8,"low_freq_factor":1,
                  "high_freq_factor":4,"original_max_position_embeddings":64}})"));
}

// The head width is taken from head_dim, then attention_head_dim, then hidden / heads, here 4096 /
// 32 = 128. The 96 in the first case shows that head_dim wins over the other two.
TEST(Hunyuan, HeadWidthAlphaAndNorms) {
  auto headDim = [](const std::string& changes) {
    return build<hunyuan::HunyuanModel>("hunyuan_v1_dense", changes)->configuration.headDim;
  };
  EXPECT_EQ(
      headDim(
          R"({"head_dim":96,"attention_head_dim":128,"hidden_size":4096,"num_attention_heads":32})"),
      96);
  EXPECT_EQ(headDim(R"({"attention_head_dim":128,"hidden_size":4096,"num_attention_heads":32})"),
            128);
  EXPECT_EQ(headDim(R"({"hidden_size":4096,"num_attention_heads":32})"), 128);
  // 32 cannot come from the fallback, which would be 64 / 4 = 16. On writing, the resolved width
  // goes under head_dim alone, so a reread finds it by the first key.
  auto m = build<hunyuan::HunyuanModel>("hunyuan_v1_dense", R"({"attention_head_dim":32})");
  auto encoded = m->configuration.encode();
  EXPECT_EQ(encoded["head_dim"].asInt(), 32);
  EXPECT_FALSE(encoded.asObject().contains("attention_head_dim"));
  EXPECT_EQ(hunyuan::HunyuanConfiguration::decode(encoded), m->configuration);
  EXPECT_EQ(decodingError([&] {
              create("hunyuan_v1_dense", with("hunyuan_v1_dense", R"({"attention_head_dim":"x"})"));
            }).codingPath(),
            "attention_head_dim");
  // A width of 2 is even but still refused: the base formula below raises alpha to D / (D - 2),
  // which divides by zero there.
  EXPECT_EQ(decodingError([&] {
              create("hunyuan_v1_dense", with("hunyuan_v1_dense", R"({"head_dim":2})"));
            }).codingPath(),
            "head_dim");
  EXPECT_EQ(decodingError([&] {
              create("hunyuan_v1_dense",
                     with("hunyuan_v1_dense", R"({"num_key_value_heads":null})"));
            }).caseName(),
            "keyNotFound");

  // alpha 1000 with D 128 and theta 10000: base 10000 · 1000^(128/126) ≈ 1.1159e7.
  float expectedBase = 10000.0f * std::pow(1000.0f, 128.0f / 126.0f);
  // Ties the rounded figure in the comment above to the computed value, as a ratio because the
  // numbers are in the millions.
  EXPECT_NEAR(expectedBase / 1.1159e7f, 1.0f, 1e-4f);
  // The alpha counts for a "dynamic" scaling only, as the reference reads it; other scalings
  // build their own layers (hub_folders HubFolder.*/hunyuan_dense_*).
  struct Case {
    std::string scaling;
    std::optional<float> alpha;
  };
  for (const auto& c :
       std::vector<Case>{{R"({"type":"dynamic","alpha":1000.0,"factor":1.0})", 1000.0f},
                         {R"({"rope_type":"dynamic","alpha":1000})", 1000.0f},
                         {R"({"alpha":1000.0})", std::nullopt},
                         {R"({"type":"default","alpha":1000.0})", std::nullopt},
                         {"{}", std::nullopt},
                         {"null", std::nullopt}}) {
    // The scaling text is spliced in as raw JSON, so "null" stands for an absent scaling and "{}"
    // for an empty one.
    auto h = build<hunyuan::HunyuanModel>(
        "hunyuan_v1_dense",
        R"({"hidden_size":4096,"num_attention_heads":32,"rope_scaling":)" + c.scaling + "}");
    EXPECT_EQ(h->configuration.scalingAlpha(), c.alpha) << c.scaling;
    const auto& rope = *h->model->layers[0]->selfAttn->rope;
    // No alpha means a plain RoPE with the unscaled base. The reference cast throws if another
    // layer was built, which fails the test.
    if (!c.alpha) {
      EXPECT_EQ(dynamic_cast<const RoPE&>(rope).base, 10000.0f) << c.scaling;
      continue;
    }
    auto periods = rope.periods();
    ASSERT_TRUE(periods);
    // Periods range from 1 to nearly the base, so the check is on the ratio to the expected
    // periods; an absolute difference would be ruled by the largest ones.
    EXPECT_LT(maxDiff(mx::divide(*periods, ropeBasePeriods(128, expectedBase)), mx::array(1.0f)),
              1e-5f)
        << c.scaling;
  }

  EXPECT_TRUE(hasParameter(*m, "model.layers.0.self_attn.query_layernorm.weight"));
  // The norm is as wide as one head, 32, not as the whole key projection of 2 * 32 = 64, so it
  // acts after the split into heads.
  EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.key_layernorm.weight"), (std::vector<int>{32}));
  auto noNorms = build<hunyuan::HunyuanModel>("hunyuan_v1_dense", R"({"use_qk_norm":false})");
  EXPECT_FALSE(hasParameter(*noNorms, "model.layers.0.self_attn.query_layernorm.weight"));
  auto biased = build<hunyuan::HunyuanModel>("hunyuan_v1_dense", R"({"attention_bias":true})");
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
    EXPECT_TRUE(hasParameter(*biased, std::string("model.layers.0.self_attn.") + p + ".bias"));
  EXPECT_TRUE(biased->lmHead);
}

// Nulls the keys one at a time, so each is shown to be required by itself. rope_theta is left out
// because it has a fallback, checked right after.
TEST(Ernie45, EveryKeyRequiredAndSevenBiases) {
  for (const char* key :
       {"hidden_size", "intermediate_size", "max_position_embeddings", "num_attention_heads",
        "num_key_value_heads", "head_dim", "num_hidden_layers", "rms_norm_eps", "vocab_size",
        "use_bias", "tie_word_embeddings"}) {
    auto e = decodingError(
        [&] { create("ernie4_5", with("ernie4_5", std::string(R"({")") + key + R"(":null})")); });
    EXPECT_EQ(e.caseName(), "keyNotFound") << key;
  }
  // No rotary base: transformers' 500000.
  EXPECT_EQ(
      ernie45::Ernie45Configuration::decode(parseJSON(with("ernie4_5", R"({"rope_theta":null})")))
          .ropeTheta,
      500000.0f);
  // A head width of 32 breaks the usual equality with hidden / heads: 4 * 32 = 128 for the queries
  // against a hidden size of 64, so the projections are not square.
  auto m = build<ernie45::Ernie45Model>(
      "ernie4_5", R"({"use_bias":true,"tie_word_embeddings":false,"head_dim":32})");
  EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.q_proj.weight"), (std::vector<int>{128, 64}));
  EXPECT_EQ(shapeOf(*m, "model.layers.0.self_attn.o_proj.weight"), (std::vector<int>{64, 128}));
  // use_bias covers q, k, v and o in attention and the three feed-forward projections, 4 + 3 = 7.
  // The norms and the untied head have none.
  int biases = 0;
  for (const auto& [name, a] : m->parameterMap()) biases += name.ends_with(".bias");
  EXPECT_EQ(biases, 7);
  EXPECT_FALSE(hasParameter(*m, "lm_head.bias"));
  auto rope = std::dynamic_pointer_cast<RoPE>(m->model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(rope);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(ernie45::Ernie45Configuration::decode(m->configuration.encode()), m->configuration);
  // Built in code without a head width: hidden / heads.
  ernie45::Ernie45Configuration c = m->configuration;
  // Only a record built in code can lack the width, since decoding insists on the key. The
  // fallback, 64 / 4 = 16, is computed on demand and does not appear in the written record.
  c.headDim.reset();
  EXPECT_EQ(c.resolvedHeadDim(), 16);
  EXPECT_FALSE(c.encode().asObject().contains("head_dim"));
}

}  // namespace
}  // namespace corlith
