// What Phi, Phi-3, StarCoder2, Cohere, InternLM2 and GLM-4 decide on their own: records
// (required keys, fallbacks, what is written back and in which order), structural limits,
// rotary choices, the grouped fused projection, block layouts, weight filters, the load
// failures they leave to the loader, and GLM-4's tool calls through the format chain.
#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "../input/fake_tokenizer.h"
#include "../models/tiny_folders.h"
#include "models/dense/cohere.h"
#include "models/dense/glm4.h"
#include "models/dense/internlm2.h"
#include "models/dense/phi.h"
#include "models/dense/phi3.h"
#include "models/dense/starcoder2.h"
#include "models/llm_model_factory.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/module.h"
#include "runtime/nn/normalization.h"
#include "runtime/tools/tool_call_processor.h"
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
    {"phi", R"({"max_position_embeddings":128,"vocab_size":32,"hidden_size":64,
      "num_attention_heads":4,"num_hidden_layers":1,"partial_rotary_factor":0.5,
      "intermediate_size":64,"layer_norm_eps":1e-5})"},
    {"phi3", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32,"num_key_value_heads":2,
      "max_position_embeddings":131072,"original_max_position_embeddings":4096})"},
    {"starcoder2", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"num_key_value_heads":2,"vocab_size":32})"},
    {"cohere", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"layer_norm_eps":1e-5,"vocab_size":32,"num_key_value_heads":2,
      "logit_scale":1.0})"},
    {"internlm2", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32,"num_key_value_heads":2,
      "max_position_embeddings":128})"},
    {"glm4", R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":64,
      "num_attention_heads":4,"attention_bias":false,"head_dim":16,"rms_norm_eps":1e-5,
      "vocab_size":32,"num_key_value_heads":2,"partial_rotary_factor":0.5,
      "model_type":"glm4"})"},
};

// The loops over families read this list, and with() looks each name up in kBase, so a family
// added here needs a base record there as well.
const std::vector<std::string> kTypes = {"phi",    "phi3",      "starcoder2",
                                         "cohere", "internlm2", "glm4"};

// The family's base record with the members of `changes` set (a null stands for absent).
std::string with(const std::string& type, const std::string& changes = "{}") {
  // at() throws std::out_of_range for a type without a base record, so a misspelt family fails at
  // once instead of testing an empty record.
  JSONObject out = parseJSON(kBase.at(type)).asObject();
  auto extra = parseJSON(changes);
  // A member the base already has is replaced and a new one is added. Nulls are written out as
  // JSON nulls, so it is the family's decoder that treats them as absent.
  for (const auto& [k, v] : extra.asObject()) out.set(k, v);
  return writeJSON(out);
}

// Takes the registry's own route from JSON text to model, so a bad record can fail either while
// decoding or while the layers are built. Tests tell the two apart by using decodingError or
// factoryMessage.
std::shared_ptr<LanguageModel> create(const std::string& type, const std::string& changes = "{}") {
  return LLMTypeRegistry::shared()->createModel(with(type, changes), type);
}

// Returns the model as its concrete type so that a test can reach its configuration and layers. A
// wrong type is recorded as a non-fatal failure and gives a null pointer, which the caller would
// then dereference.
template <class M>
std::shared_ptr<M> build(const std::string& type, const std::string& changes = "{}") {
  auto m = std::dynamic_pointer_cast<M>(create(type, changes));
  EXPECT_TRUE(m) << type;
  return m;
}

// Runs f and returns the text of the ModelFactoryError it throws. Another kind of exception, such
// as a decoding error, is not caught here and fails the test by leaving it.
template <class F>
std::string factoryMessage(F&& f) {
  try {
    f();
  } catch (const ModelFactoryError& e) {
    // Checked here once, so the callers need to compare the message alone.
    EXPECT_EQ(e.caseName(), "invalidConfiguration");
    return e.message();
  }
  // Reached when f returns normally. The failure is recorded here, and the empty string makes the
  // caller's comparison with a real message fail too.
  ADD_FAILURE() << "no ModelFactoryError";
  return "";
}

// One sequence as a batch: three tokens give shape {1, 3}.
mx::array ids(const std::vector<int>& tokens) {
  return mx::array(tokens.data(), {1, static_cast<int>(tokens.size())}, mx::int32);
}

// Keys come out in the object's own iteration order, because several tests compare them with the
// exact order in which a record is written.
std::vector<std::string> keysOf(const JSONValue& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.asObject()) out.push_back(k);
  return out;
}

// `extra` adds named tensors of the given shapes to the weights offered to the model and `dropped`
// leaves names out. The result is the loader's message, or an empty string when the load succeeds.
std::string loadFailure(const std::string& type, const std::string& changes,
                        const test_support::ShapedNames& extra,
                        const std::vector<std::string>& dropped = {}) {
  return test_support::loadFailure(type, with(type, changes), extra, dropped);
}

// Each case pairs a weight name with whether the family's filter keeps it. A name that is kept
// without a matching parameter goes on to the loader, which can then refuse it.
void expectFilter(const std::string& type, const std::string& changes,
                  const std::vector<std::pair<std::string, bool>>& cases) {
  test_support::expectFilter(*create(type, changes), cases, type + " " + changes);
}

TEST(FusedFamilies, RowsJson5AndStructuralLimits) {
  for (const auto& type : kTypes) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(LLMTypeRegistry::shared()->contains(type));
    // A line comment in front and, below, an unquoted key and trailing commas: none of this is
    // strict JSON, so the record builds only if the registry reads the looser syntax.
    std::string json5 = "// tiny\n" + with(type);
    // The last character is the record's closing brace, so inserting at size() - 1 puts the text
    // inside the object. The unknown key must be ignored, not refused.
    json5.insert(json5.size() - 1, ", extra_unknown_key: [1, 2,],");
    EXPECT_EQ(LLMTypeRegistry::shared()->createModel(json5, type)->typeName(),
              create(type)->typeName());
    // Each change spoils one field, and the error must name that field. Three key/value heads do
    // not divide 4 query heads. A hidden size of 2000000000 fits a 32-bit int and divides by 4, so
    // neither parsing nor divisibility accounts for its refusal.
    for (const auto& [changes, key] : std::vector<std::pair<std::string, std::string>>{
             {R"({"vocab_size":0})", "vocab_size"},
             {R"({"num_attention_heads":0})", "num_attention_heads"},
             {R"({"num_hidden_layers":-1})", "num_hidden_layers"},
             {R"({"num_key_value_heads":3})", "num_key_value_heads"},
             {R"({"hidden_size":2000000000,"intermediate_size":64})", "hidden_size"}})
      EXPECT_EQ(decodingError([&] { create(type, changes); }).codingPath(), key) << changes;
  }
  // Rotary widths the fused kernel refuses: beyond the head, none, negative, odd, not finite.
  for (const char* type : {"phi", "phi3", "glm4"})
    for (const char* factor : {"1.5", "0.0", "0.05", "-0.5", "0.3125", "1e39"})
      EXPECT_EQ(decodingError([&] {
                  // The heads here are 16 wide: 1.5 gives 24, 0.05 gives 0.8 and truncates to 0,
                  // -0.5 gives -8, 0.3125 gives the odd 5, and 1e39 is beyond the range of a
                  // float.
                  create(type, std::string(R"({"partial_rotary_factor":)") + factor + "}");
                }).codingPath(),
                "partial_rotary_factor")
          << type << " " << factor;
}

TEST(Phi, DivisibilityRotaryWidthAndRecord) {
  // 2561 = 80 x 32 + 1, so the heads would not have a whole width.
  auto e = decodingError([] { create("phi", R"({"hidden_size":2561,"num_attention_heads":32})"); });
  EXPECT_EQ(e.description(), "hidden_size must be divisible by num_heads");
  // The process goes on: the next record builds.
  auto m = build<phi::PhiModel>(
      "phi", R"({"hidden_size":320,"num_attention_heads":4,"partial_rotary_factor":0.4})");
  // 320 / 4 makes heads 80 wide. This size is chosen because 0.4 x 80 is a whole rotary width in
  // decimal but has to come out of float arithmetic, where a result just below 32 would truncate
  // to 31.
  auto& attn = *m->model->layers[0]->selfAttn;
  EXPECT_EQ(attn.headDim, 80);
  auto rope = std::dynamic_pointer_cast<RoPE>(attn.rope);
  ASSERT_TRUE(rope);
  EXPECT_EQ(rope->dims, 32);  // trunc(0.4 x 80)
  EXPECT_FALSE(rope->traditional);
  EXPECT_EQ(rope->base, 10000.0f);
  // The record states no num_key_value_heads, so the count falls back to the 4 query heads.
  EXPECT_EQ(attn.kvHeads, 4);
  EXPECT_FLOAT_EQ(attn.scale, std::sqrt(1.0f / 80.0f));
  for (const char* p :
       {"model.layers.0.self_attn.q_proj.bias", "model.layers.0.self_attn.dense.bias",
        "model.layers.0.input_layernorm.bias", "model.layers.0.mlp.fc1.bias",
        "model.layers.0.mlp.fc2.bias", "model.final_layernorm.bias", "lm_head.bias"})
    EXPECT_TRUE(hasParameter(*m, p)) << p;
  // A Phi block has a single norm, shared by attention and MLP, and the final norm goes by
  // final_layernorm. A parameter under either of these names would find no tensor in a checkpoint.
  EXPECT_FALSE(hasParameter(*m, "model.layers.0.post_attention_layernorm.weight"));
  EXPECT_FALSE(hasParameter(*m, "model.norm.weight"));

  // What is written back includes the values that were filled in, so the key/value heads and
  // rope_theta appear although the input left them out. The order of the keys is part of the
  // check.
  auto encoded = m->configuration.encode();
  EXPECT_EQ(keysOf(encoded),
            (std::vector<std::string>{"hidden_size", "num_hidden_layers", "intermediate_size",
                                      "num_attention_heads", "num_key_value_heads",
                                      "layer_norm_eps", "vocab_size", "rope_theta",
                                      "tie_word_embeddings", "max_position_embeddings",
                                      "partial_rotary_factor", "qk_layernorm", "hidden_act"}));
  EXPECT_EQ(encoded["num_key_value_heads"].asInt(), 4);
  EXPECT_EQ(encoded["rope_theta"].asDouble(), 10000.0);
  // Decoding the written record must give an equal configuration, so no field may be lost or
  // changed on the way out.
  EXPECT_EQ(phi::PhiConfiguration::decode(encoded), m->configuration);
  for (const char* key : {"max_position_embeddings", "partial_rotary_factor", "layer_norm_eps"})
    EXPECT_EQ(
        decodingError([&] { create("phi", std::string(R"({")") + key + R"(":null})"); }).caseName(),
        "keyNotFound")
        << key;
  // A default-constructed record does not pass through the decoder, so its member defaults are
  // checked apart from the decoding fallbacks.
  phi::PhiConfiguration direct;
  EXPECT_EQ(direct.hiddenSize, 2560);
  EXPECT_EQ(direct.ropeDims(), 32);
  // A folder without the factor (an older writer's) rotates half the head, as transformers.
  auto halves = phi::PhiConfiguration::decode(
      parseJSON(R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 32,
                   "num_attention_heads": 4, "layer_norm_eps": 1e-5, "vocab_size": 32,
                   "max_position_embeddings": 64})"));
  EXPECT_EQ(halves.ropeDims(), 8);
}

TEST(Phi, HalfPrecisionAttentionReturnsTheValuesType) {
  auto m = build<phi::PhiModel>("phi");
  randomize(*m, 5);
  // The weights are replaced through update() after the model is built in its default precision.
  // Each parameter is cast, because one left in float32 would promote the results that depend on
  // it.
  nn::WeightMap half;
  for (const auto& [name, a] : m->parameterMap())
    half.insert_or_assign(name, mx::astype(a, mx::float16));
  m->update(half);
  // The noise is drawn in float32 and then cast, so the input has the same type as the weights.
  auto x = mx::astype(mx::random::normal({1, 3, 64}, mx::float32, mx::random::key(2)), mx::float16);
  auto& attn = *m->model->layers[0]->selfAttn;
  // MLX promotes float16 combined with a float32 array to float32, so a scale, mask or rotation
  // step that brought in float32 would show here. Attention is checked alone first, then the whole
  // model down to its logits.
  EXPECT_EQ(attn(x, {.mask = AttentionMaskMode::causal()}).dtype(), mx::float16);
  EXPECT_EQ(m->callAsFunction(ids({1, 2, 3}), {}).dtype(), mx::float16);
}

TEST(Phi, LoadNeedsTheHeadBiasAndKeepsEveryEntry) {
  // The baseline: the unaltered set of weights loads. Without it the failures below could come
  // from something other than the entry they change.
  EXPECT_EQ(loadFailure("phi", "{}", {}), "");
  EXPECT_NE(loadFailure("phi", "{}", {}, {"lm_head.bias"}).find("lm_head.bias"), std::string::npos);
  const std::string invFreq = "model.layers.0.self_attn.rotary_emb.inv_freq";
  // Phi does not filter the rotary table out, so the loader meets a name that matches no parameter
  // and reports it. InternLM2 drops the corresponding entry instead.
  EXPECT_NE(loadFailure("phi", "{}", {{invFreq, {4}}}).find(invFreq), std::string::npos);
}

// With the attention's output projection zeroed, a parallel block is x + mlp(LN(x)): the MLP
// reads the normed input, not the attention output.
TEST(ParallelBlocks, MLPReadsTheNormedInput) {
  // Phi and Cohere are the two families here whose attention and MLP read one shared norm and are
  // both added to the same residual.
  for (const char* type : {"phi", "cohere"}) {
    SCOPED_TRACE(type);
    auto model = create(type);
    auto& dense = dynamic_cast<DenseTransformerModel&>(*model);
    // The weights must be random before the projection is zeroed: with a zero MLP or norm the
    // comparison would say nothing about what the MLP reads.
    randomize(dense, 9);
    auto& layer = *dense.model->layers[0];
    // Taking the names from the projection's own parameter map clears the bias as well where there
    // is one. A bias left in Phi's projection would still add a constant to the residual.
    nn::WeightMap zero;
    for (const auto& [name, a] : layer.selfAttn->oProj->parameterMap())
      zero.insert_or_assign(name, mx::zeros(a.shape()));
    layer.selfAttn->oProj->update(zero);
    auto x = mx::random::normal({1, 4, 64}, mx::float32, mx::random::key(4));
    // The expected value is assembled from the layer's own norm and MLP, so it uses the same
    // random weights as the block under test.
    auto expected = mx::add(x, (*layer.mlp)(applyNorm(*layer.inputLayernorm, x)));
    EXPECT_LT(maxDiff(layer(x, {.mask = AttentionMaskMode::causal()}), expected), 1e-6f);
  }
}

TEST(Phi3, RotaryChoice) {
  struct Case {
    std::string scaling;
    std::string kind;
    float scale;  // plain layers only
  };
  // Four factors in each list, one for each rotated pair: half of a 16-wide head is 8 dimensions,
  // which makes 4 frequencies.
  const std::string lists = R"("long_factor":[1,2,3,4],"short_factor":[5,6,7,8])";
  // A linear factor of 2 becomes the position scale 1 / 2, and linear without a factor leaves it
  // at 1. Factor lists without a type choose nothing: that case gets the plain rotation, and its
  // factor of 2 is ignored too.
  for (const auto& c : std::vector<Case>{
           {R"({"type":"longrope",)" + lists + "}", "SuScaledRoPE", 0},
           {R"({"type":"su",)" + lists + "}", "SuScaledRoPE", 0},
           // Older folders' name for longrope (the reference reads it so).
           {R"({"type":"yarn",)" + lists + "}", "SuScaledRoPE", 0},
           {R"({"rope_type":"longrope",)" + lists + "}", "SuScaledRoPE", 0},
           {R"({"type":"linear","factor":2})", "RoPE", 0.5f},
           {R"({"type":"linear"})", "RoPE", 1.0f},
           {R"({"type":"default"})", "RoPE", 1.0f},
           {R"({"factor":2,)" + lists + "}", "RoPE", 1.0f},
           {"null", "RoPE", 1.0f},
       }) {
    SCOPED_TRACE(c.scaling);
    auto m = build<phi3::Phi3Model>(
        "phi3", R"({"partial_rotary_factor":0.5,"rope_scaling":)" + c.scaling + "}");
    auto& rope = m->model->layers[0]->selfAttn->rope;
    EXPECT_EQ(rope->typeName(), c.kind);
    // typeName() has already been compared with the expected kind, so the cast only decides which
    // fields can be read.
    if (auto plain = std::dynamic_pointer_cast<RoPE>(rope)) {
      EXPECT_EQ(plain->dims, 8);
      EXPECT_EQ(plain->scale, c.scale);
    } else {
      auto su = std::dynamic_pointer_cast<SuScaledRoPE>(rope);
      ASSERT_TRUE(su);
      EXPECT_EQ(su->dimensions, 8);
      // The ratio is 32, and sqrt(1 + ln 32 / ln 4096) = sqrt(1 + 5 / 12) = 1.1902381. No factor
      // is stated in these records, so the scale comes from the two lengths.
      EXPECT_NEAR(su->scale, 1.1902381f, 1e-6f);  // M 131072 / O 4096
    }
  }
  // The mscales never reach the layer.
  auto m = build<phi3::Phi3Model>(
      "phi3", R"({"rope_scaling":{"type":"longrope","long_factor":[1,1,1,1,1,1,1,1],
                   "short_factor":[1],"long_mscale":3.0}})");
  // The same value as without the mscales, although long_mscale is 3. This record rotates the
  // whole 16-wide head, hence 8 long factors, while the single short factor is accepted as it is.
  EXPECT_NEAR(std::dynamic_pointer_cast<SuScaledRoPE>(m->model->layers[0]->selfAttn->rope)->scale,
              1.1902381f, 1e-6f);
  // The 16 rotated dimensions need 8 frequencies and the list has 3, so the mismatch is refused
  // when the layer is built, before a forward pass could fail on shapes.
  EXPECT_NE(factoryMessage([] {
              create("phi3", R"({"rope_scaling":{"type":"longrope","long_factor":[1,2,3],
                                   "short_factor":[1]}})");
            }).find("long_factor must have 8 entries"),
            std::string::npos);
}

// A stated factor or attention factor sets the long-context scale, as the reference computes it.
TEST(Phi3, LongContextScaleFromTheFolder) {
  const std::string lists = R"("long_factor":[1,1,1,1,1,1,1,1],"short_factor":[1])";
  // ln 4 / ln 4096 = 2 / 12, so this is sqrt(7 / 6), about 1.0801. It differs from the 1.1902 that
  // the two lengths alone would give, so the test can tell which of them was used.
  const float fromFactor = std::sqrt(1.0f + std::log(4.0f) / std::log(4096.0f));
  // The stated factor takes the place of the length ratio. A factor of 0.5 does not extend the
  // context and gives 1, and an attention_factor wins over the factor given beside it.
  for (const auto& [scaling, scale] : std::vector<std::pair<std::string, float>>{
           {R"({"type":"longrope","factor":4,)" + lists + "}", fromFactor},
           {R"({"type":"longrope","factor":0.5,)" + lists + "}", 1.0f},
           {R"({"type":"longrope","factor":4,"attention_factor":1.25,)" + lists + "}", 1.25f},
       }) {
    SCOPED_TRACE(scaling);
    auto m = build<phi3::Phi3Model>("phi3", R"({"rope_scaling":)" + scaling + "}");
    auto su = std::dynamic_pointer_cast<SuScaledRoPE>(m->model->layers[0]->selfAttn->rope);
    ASSERT_TRUE(su);
    // The short and the long rotation must carry the same scale, so both fields are compared.
    EXPECT_NEAR(su->scale, scale, 1e-6f);
    EXPECT_NEAR(su->shortScale, scale, 1e-6f);
  }
}

// A type the family has no rotation for is refused, naming the key and the value, never run as
// the plain rotation; so is a long-context type without both factor lists.
TEST(Phi3, RotaryTypesItDoesNotBuildAreRefused) {
  // The type is judged first and the lists after it. The yarn case has neither list and reports
  // short_factor, which shows the order in which they are looked for. The llama3 case states only
  // rope_type, yet the message names rope_scaling.type.
  for (const auto& [scaling, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"dynamic","factor":2})",
            "rope_scaling.type: unsupported rotary type 'dynamic' for model type 'phi3'"},
           {R"({"rope_type":"llama3","factor":8,"low_freq_factor":1,"high_freq_factor":4})",
            // Loading writes both spellings of the type.
            "rope_scaling.type: unsupported rotary type 'llama3' for model type 'phi3'"},
           {R"({"type":"mystery","factor":2})",
            "rope_scaling.type: unsupported rotary type 'mystery' for model type 'phi3'"},
           {R"({"type":"longrope","long_factor":[1,2,3,4]})",
            "rope_scaling.short_factor: rotary type 'longrope' needs the short_factor list"},
           {R"({"type":"yarn","factor":2})",
            "rope_scaling.short_factor: rotary type 'yarn' needs the short_factor list"},
           {R"({"type":"su","short_factor":[1,2,3,4]})",
            "rope_scaling.long_factor: rotary type 'su' needs the long_factor list"},
       }) {
    SCOPED_TRACE(scaling);
    // The whole message is compared, prefix included. These records decode without error, and the
    // refusal comes from building the model, as a ModelFactoryError.
    EXPECT_EQ(factoryMessage([&] {
                create("phi3", R"({"partial_rotary_factor":0.5,"rope_scaling":)" + scaling + "}");
              }),
              "Invalid model configuration: " + message);
  }
}

TEST(Phi3, RecordAndItsRopeScaling) {
  for (const char* key : {"num_key_value_heads", "max_position_embeddings"})
    EXPECT_EQ(decodingError([&] {
                create("phi3", std::string(R"({")") + key + R"(":null})");
              }).caseName(),
              "keyNotFound")
        << key;
  // A value of the wrong type is a decoding error, unlike an unsupported rotary type, and its path
  // leads to the nested key.
  EXPECT_EQ(decodingError([] {
              create("phi3", R"({"rope_scaling":{"type":"linear","factor":"two"}})");
            }).codingPath(),
            "rope_scaling.factor");

  // Absent or null: transformers' 4096.
  EXPECT_EQ(build<phi3::Phi3Model>("phi3", R"({"original_max_position_embeddings":null})")
                ->configuration.originalMaxPositionEmbeddings,
            4096);
  auto plain = build<phi3::Phi3Model>("phi3");
  auto encoded = plain->configuration.encode();
  // An absent optional record is left out of the output, not written as null. The scalar defaults
  // below are written out.
  EXPECT_FALSE(encoded.asObject().contains("rope_scaling"));
  EXPECT_EQ(encoded["rope_theta"].asDouble(), 10000.0);
  EXPECT_FALSE(encoded["rope_traditional"].asBool());
  EXPECT_EQ(encoded["partial_rotary_factor"].asDouble(), 1.0);
  EXPECT_FALSE(encoded["tie_word_embeddings"].asBool());
  EXPECT_EQ(keysOf(encoded).size(), 13u);
  EXPECT_EQ(plain->model->layers[0]->selfAttn->headDim, 16);
  // Queries, keys and values share one matrix: 4 query heads plus 2 key and 2 value heads, each 16
  // wide, make 128 rows. The MLP's gate and up projections are stacked in the same way, 2 x 64
  // rows.
  EXPECT_EQ(shapeOf(*plain, "model.layers.0.self_attn.qkv_proj.weight"),
            (std::vector<int>{(4 + 2 * 2) * 16, 64}));
  EXPECT_EQ(shapeOf(*plain, "model.layers.0.mlp.gate_up_proj.weight"), (std::vector<int>{128, 64}));
  EXPECT_FALSE(hasParameter(*plain, "model.layers.0.self_attn.q_proj.weight"));

  // Written in its own key order; keys it does not name are dropped, the mscales kept (and
  // both spellings of the type).
  auto m = build<phi3::Phi3Model>(
      "phi3", R"({"rope_scaling":{"short_mscale":1.5,"long_mscale":2.5,"short_factor":[1],
                   "long_factor":[2],"factor":4,"type":"longrope","rope_type":"longrope"}})");
  // The input lists these keys in another order, so a copy of the original object would fail the
  // order check.
  auto scaling = m->configuration.encode()["rope_scaling"];
  EXPECT_EQ(keysOf(scaling),
            (std::vector<std::string>{"type", "rope_type", "factor", "long_factor", "short_factor",
                                      "long_mscale", "short_mscale"}));
  EXPECT_EQ(scaling["long_mscale"].asDouble(), 2.5);
  EXPECT_EQ(phi3::Phi3Configuration::decode(m->configuration.encode()), m->configuration);
  // Decoding the scaling record by itself does not copy one spelling to the other: `type` stays
  // empty, kind() falls back to rope_type, and encoding writes just the spelling that was read.
  auto partial = decodeRecord<RopeScalingWithFactorArrays>(parseJSON(R"({"rope_type":"linear"})"));
  EXPECT_FALSE(partial.type);
  EXPECT_EQ(partial.kind(), "linear");
  EXPECT_EQ(keysOf(encodeRecord(partial)), std::vector<std::string>{"rope_type"});

  auto tied = build<phi3::Phi3Model>("phi3", R"({"tie_word_embeddings":true})");
  EXPECT_FALSE(tied->lmHead);
  // A tied model has no place for a head tensor, so its filter drops lm_head.weight. The untied
  // filter must keep the same name, because there it is a parameter.
  expectFilter("phi3", R"({"tie_word_embeddings":true})",
               {{"lm_head.weight", false}, {"model.layers.0.self_attn.rotary_emb.inv_freq", true}});
  expectFilter("phi3", "{}", {{"lm_head.weight", true}});
}

TEST(Phi3DeathTest, AnUntiedModelWithoutItsHeadIsAnInternalError) {
  auto m = build<phi3::Phi3Model>("phi3");
  // The head is removed after the build, since an untied record builds with one. This is the one
  // way the test can bring about the broken state.
  m->lmHead = nullptr;
  // The call is expected to end the process, so EXPECT_DEATH runs it in a child and matches the
  // text against what the child writes to stderr. An exception would not satisfy it.
  EXPECT_DEATH(m->callAsFunction(ids({1}), {}),
               "Model configuration error: Neither tied embeddings nor lm_head is available");
}

TEST(Starcoder2, DefaultsRequiredKeysAndNorms) {
  auto m = build<starcoder2::Starcoder2Model>("starcoder2",
                                              R"({"vocab_size":null,"norm_type":"rms_norm"})");
  auto encoded = m->configuration.encode();
  // The count guards against a key being added to or lost from the written record, beyond the ones
  // checked by name below.
  EXPECT_EQ(keysOf(encoded).size(), 12u);
  EXPECT_EQ(encoded["hidden_act"].asString(), "gelu_pytorch_tanh");
  EXPECT_EQ(encoded["vocab_size"].asInt(), 49152);
  EXPECT_EQ(encoded["max_position_embeddings"].asInt(), 16384);
  // Compared as floats: an epsilon held in single precision and widened to double is not equal to
  // the double 1e-5.
  EXPECT_FLOAT_EQ(static_cast<float>(encoded["norm_epsilon"].asDouble()), 1e-5f);
  EXPECT_EQ(encoded["norm_type"].asString(), "rms_norm");
  EXPECT_EQ(encoded["rope_theta"].asDouble(), 10000.0);
  EXPECT_TRUE(encoded["tie_word_embeddings"].asBool());
  auto defaults = build<starcoder2::Starcoder2Model>("starcoder2");
  EXPECT_EQ(defaults->configuration.encode()["norm_type"].asString(), "layer_norm");
  EXPECT_EQ(starcoder2::Starcoder2Configuration::decode(encoded), m->configuration);
  EXPECT_EQ(
      decodingError([] { create("starcoder2", R"({"num_key_value_heads":null})"); }).caseName(),
      "keyNotFound");

  // Any "norm_type" gives LayerNorms with bias; all four projections biased; rotary over D.
  auto& layer = *m->model->layers[0];
  // The record asked for rms_norm, so this shows that norm_type is stored and written back without
  // choosing the layer.
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::LayerNorm>(layer.inputLayernorm));
  EXPECT_TRUE(hasParameter(*m, "model.layers.0.post_attention_layernorm.bias"));
  EXPECT_TRUE(hasParameter(*m, "model.norm.bias"));
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
    EXPECT_TRUE(hasParameter(*m, std::string("model.layers.0.self_attn.") + p + ".bias"));
  EXPECT_TRUE(hasParameter(*m, "model.layers.0.mlp.c_fc.bias"));
  auto rope = std::dynamic_pointer_cast<RoPE>(layer.selfAttn->rope);
  ASSERT_TRUE(rope);
  EXPECT_EQ(rope->dims, 16);
  EXPECT_FALSE(rope->traditional);
  EXPECT_EQ(rope->base, 10000.0f);

  // The head is tied by default in this family, so with the bare base record there is no lmHead
  // and the filter drops its weight.
  EXPECT_FALSE(m->lmHead);
  EXPECT_TRUE(m->tieWordEmbeddings());
  expectFilter("starcoder2", "{}",
               {{"lm_head.weight", false}, {"model.layers.0.self_attn.rotary_emb.inv_freq", true}});
  // Stating false turns the head into a required tensor, and a folder without it has to fail,
  // naming the weight, instead of falling back to the embeddings.
  EXPECT_NE(loadFailure("starcoder2", R"({"tie_word_embeddings":false})", {}, {"lm_head.weight"})
                .find("lm_head.weight"),
            std::string::npos);
}

TEST(Cohere, TraditionalRotaryLogitScaleAndRecord) {
  auto plain = build<cohere::CohereModel>("cohere", R"({"rope_traditional":false})");
  auto rope = std::dynamic_pointer_cast<RoPE>(plain->model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(rope);
  // The record says false, but Cohere's rotation is traditional whatever the folder states. The
  // encoded record further down also says true, so writing a model back does not carry the false
  // along.
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 500000.0f);
  EXPECT_EQ(rope->scale, 1.0f);
  EXPECT_FALSE(plain->lmHead);
  // A scaling builds its own rotary layer, traditional too.
  auto m = build<cohere::CohereModel>(
      "cohere", R"({"rope_traditional":false,"rope_scaling":{"type":"yarn","factor":8}})");
  auto yarn = std::dynamic_pointer_cast<YarnRoPE>(m->model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(yarn);
  EXPECT_TRUE(yarn->traditional);
  auto encoded = m->configuration.encode();
  EXPECT_EQ(keysOf(encoded),
            (std::vector<std::string>{"hidden_size", "num_hidden_layers", "intermediate_size",
                                      "num_attention_heads", "num_key_value_heads",
                                      "layer_norm_eps", "vocab_size", "rope_theta", "rope_scaling",
                                      "logit_scale", "use_qk_norm", "rope_traditional"}));
  EXPECT_TRUE(encoded["rope_traditional"].asBool());
  EXPECT_EQ(encoded["rope_scaling"]["type"].asString(), "yarn");
  // The forced rope_traditional must survive a second decoding as well, or the two records would
  // differ.
  EXPECT_EQ(cohere::CohereConfiguration::decode(encoded), m->configuration);
  // The base record does not state this key and the written key list above does not contain it.
  // Once the folder states false, the value has to be written back.
  auto untied = cohere::CohereConfiguration::decode(
      parseJSON(with("cohere", R"({"tie_word_embeddings":false})")));
  EXPECT_FALSE(untied.encode()["tie_word_embeddings"].asBool());
  // Absent: transformers' 0.0625.
  EXPECT_EQ(
      cohere::CohereConfiguration::decode(parseJSON(with("cohere", R"({"logit_scale":null})")))
          .logitScale,
      0.0625f);
  for (const char* key : {"num_key_value_heads"})
    EXPECT_EQ(decodingError([&] {
                create("cohere", std::string(R"({")") + key + R"(":null})");
              }).caseName(),
              "keyNotFound");

  // logit_scale 0.0625: one sixteenth of the same weights' logits at 1; the scaling moves them.
  auto one = create("cohere");
  auto sixteenth = create("cohere", R"({"logit_scale":0.0625})");
  // One random set of weights goes into all the models compared here, so a difference between
  // their logits can come only from the configuration.
  randomize(*one, 3);
  sixteenth->update(one->parameterMap());
  m->update(one->parameterMap());
  auto a = one->callAsFunction(ids({3, 4, 5}), {});
  // Multiplying by 16 undoes the 0.0625, which works because the scale is applied linearly to the
  // final logits.
  EXPECT_LT(
      maxDiff(mx::multiply(sixteenth->callAsFunction(ids({3, 4, 5}), {}), mx::array(16.0f)), a),
      1e-5f);
  // Guards the comparison above: if the logits were all near zero, it would pass with a wrong
  // scale too.
  EXPECT_GT(mx::max(mx::abs(a)).item<float>(), 1e-2f);
  // Sixteen times the default base of 500000, with no scaling record. The yarn model must differ
  // from it, so its scaling cannot amount to the plain rotation with this larger base.
  auto theta = create("cohere", R"({"rope_theta":8000000.0})");
  theta->update(one->parameterMap());
  EXPECT_GT(
      maxDiff(m->callAsFunction(ids({3, 4, 5}), {}), theta->callAsFunction(ids({3, 4, 5}), {})),
      1e-4f);

  expectFilter("cohere", "{}",
               {{"lm_head.weight", true}, {"model.layers.0.self_attn.rotary_emb.inv_freq", true}});
  // Its layer norms have a scale and no offset.
  EXPECT_FALSE(hasParameter(*plain, "model.norm.bias"));
  EXPECT_FALSE(hasParameter(*plain, "model.layers.0.input_layernorm.bias"));
  // The norm's scale is still required, although it has no offset to load.
  EXPECT_NE(loadFailure("cohere", "{}", {}, {"model.norm.weight"}).find("model.norm.weight"),
            std::string::npos);
  // With use_qk_norm: per-head query and key scales before the rotation.
  auto normed = build<cohere::CohereModel>("cohere", R"({"use_qk_norm":true})");
  EXPECT_TRUE(hasParameter(*normed, "model.layers.0.self_attn.q_norm.weight"));
  EXPECT_TRUE(hasParameter(*normed, "model.layers.0.self_attn.k_norm.weight"));
}

TEST(InternLM2, GroupedFusedProjection) {
  // H 8, KV 2, D 4: G 4, (8 + 2 x 2) x 4 = 48 rows. Each row of the projection outputs its own
  // index (zero weight, bias = row), so every head's slice shows which rows it took.
  auto m = build<internlm2::InternLM2Model>(
      "internlm2", R"({"hidden_size":32,"num_attention_heads":8,"num_key_value_heads":2})");
  // Hidden size 32 over 8 heads gives a width of 4, and 8 query heads over 2 key/value heads put 4
  // queries in each block.
  auto& attn = *m->model->layers[0]->selfAttn;
  EXPECT_EQ(shapeOf(*m, "model.layers.0.attention.wqkv.weight"), (std::vector<int>{48, 32}));
  EXPECT_EQ(shapeOf(*m, "model.layers.0.attention.wo.bias"), (std::vector<int>{32}));
  attn.qkvProj->update(
      nn::WeightMap{{"weight", mx::zeros({48, 32})}, {"bias", mx::arange(0.0f, 48.0f, 1.0f)}});
  // With zero weights the input does not matter, and the output is the bias itself. The single
  // position also means that flattening to heads x 4 gives the same order whether or not the head
  // axis has been moved.
  auto [q, k, v] = attn.project(mx::zeros({1, 1, 32}));
  // Per head: the first row of its block slot; rows of one head are consecutive.
  auto firstRows = [](const mx::array& a, int heads) {
    auto rows = mx::reshape(a, {heads, 4});
    std::vector<int> out;
    for (int h = 0; h < heads; ++h) {
      auto row = mx::take(rows, h, 0);
      // Subtracting the first entry must leave 0, 1, 2, 3. That proves the four rows of a head are
      // neighbours, so the first row is enough to identify the head.
      EXPECT_EQ(maxDiff(mx::subtract(row, mx::take(row, 0)), mx::array({0.0f, 1.0f, 2.0f, 3.0f})),
                0.0f);
      out.push_back(static_cast<int>(mx::take(row, 0).item<float>()));
    }
    return out;
  };
  // Block g = slots (g x 6 + s) x 4: query heads 0..3 then key 0 and value 0, then block 1.
  EXPECT_EQ(firstRows(q, 8), (std::vector<int>{0, 4, 8, 12, 24, 28, 32, 36}));
  EXPECT_EQ(firstRows(k, 2), (std::vector<int>{16, 40}));
  EXPECT_EQ(firstRows(v, 2), (std::vector<int>{20, 44}));

  // Without "num_key_value_heads": one query, one key, one value head per block.
  auto mha = build<internlm2::InternLM2Model>("internlm2", R"({"num_key_value_heads":null})");
  // The fallback is the 4 query heads, so there are 4 blocks of 3 slots, each 16 rows: 192 in all.
  EXPECT_EQ(mha->model->layers[0]->selfAttn->kvHeads, 4);
  EXPECT_EQ(shapeOf(*mha, "model.layers.0.attention.wqkv.weight"), (std::vector<int>{192, 64}));
  for (const char* p :
       {"model.tok_embeddings.weight", "model.layers.0.attention_norm.weight",
        "model.layers.0.ffn_norm.weight", "model.layers.0.feed_forward.w1.weight",
        "model.layers.0.feed_forward.w2.weight", "model.layers.0.feed_forward.w3.weight",
        "model.norm.weight", "output.weight"})
    EXPECT_TRUE(hasParameter(*mha, p)) << p;
  // These are the module names inside a layer as the checkpoint spells them. The fused projection
  // is one target, so an adapter covers queries, keys and values together.
  EXPECT_EQ(mha->loraDefaultKeys(),
            (std::vector<std::string>{"attention.wqkv", "attention.wo", "feed_forward.w1",
                                      "feed_forward.w2", "feed_forward.w3"}));
  // The bias flag covers both the fused input projection and the output projection.
  auto unbiased = build<internlm2::InternLM2Model>("internlm2", R"({"bias":false})");
  EXPECT_FALSE(hasParameter(*unbiased, "model.layers.0.attention.wqkv.bias"));
  EXPECT_FALSE(hasParameter(*unbiased, "model.layers.0.attention.wo.bias"));
}

TEST(InternLM2, DynamicBase) {
  internlm2::Internlm2DynamicNTKScalingRoPE plain(128, 32768, false, 10000.0f, 1.0f);
  // At exactly the trained length the base is unchanged, and one position more starts to raise it.
  EXPECT_EQ(plain.base(32768), 10000.0f);
  EXPECT_NEAR(plain.base(32769), 10000.31f, 0.005f);
  // Traced: 40000 / 32768 = 1.2207, raised to 128 / 126, is 1.22457, times 10000.
  EXPECT_NEAR(plain.base(40000), 12245.73f, 0.005f);
  internlm2::Internlm2DynamicNTKScalingRoPE linear(128, 32768, false, 10000.0f, 0.5f);
  // With scale 0.5 the growth is halved before the power: 0.5 x 1.2207 + 0.5 = 1.11035, which
  // gives 11121.98.
  EXPECT_NEAR(linear.base(40000), 11121.98f, 0.005f);

  // Per-sequence offsets 10 and 500, one token each: each row turns at its own position with
  // the base for n = 501 (past the trained length 8).
  internlm2::Internlm2DynamicNTKScalingRoPE small(8, 8, false, 10000.0f, 1.0f);
  auto x = mx::random::normal({2, 2, 1, 8}, mx::float32, mx::random::key(1));
  // The base is shared by the batch and follows the furthest sequence, 500 + 1 token. The offsets
  // stay separate, so the row at position 10 also turns with the raised base.
  auto out = small(x, mx::array({10, 500}));
  for (int row = 0; row < 2; ++row) {
    auto xr = mx::slice(x, {row, 0, 0, 0}, {row + 1, 2, 1, 8});
    // Each row is recomputed by itself with a plain integer offset and the shared base, which
    // catches a mix-up of the offsets between rows.
    auto expected = mx::fast::rope(xr, 8, false, small.base(501), 1.0f, row == 0 ? 10 : 500);
    EXPECT_LT(maxDiff(mx::slice(out, {row, 0, 0, 0}, {row + 1, 2, 1, 8}), expected), 1e-5f);
  }
  EXPECT_GT(small.base(501), 10000.0f);
  // The integer form takes n = offset + L.
  auto three = mx::random::normal({1, 1, 3, 8}, mx::float32, mx::random::key(2));
  // Offset 6 plus 3 tokens is 9, just past the trained length of 8, so the base grows.
  EXPECT_LT(maxDiff(small(three, 6), mx::fast::rope(three, 8, false, small.base(9), 1.0f, 6)),
            1e-6f);
  // Offset 5 plus 3 tokens is exactly 8, so the original base still holds. The two calls together
  // pin the boundary.
  EXPECT_LT(maxDiff(small(three, 5), mx::fast::rope(three, 8, false, 10000.0f, 1.0f, 5)), 1e-6f);

  auto built = build<internlm2::InternLM2Model>(
      "internlm2", R"({"rope_scaling":{"type":"linear","factor":2.0},"rope_traditional":true})");
  auto rope = std::dynamic_pointer_cast<internlm2::Internlm2DynamicNTKScalingRoPE>(
      built->model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(rope);
  // A linear factor of 2 becomes the scale 1 / 2, still inside the dynamic layer, so the base can
  // grow for this type too.
  EXPECT_EQ(rope->scale, 0.5f);
  EXPECT_EQ(rope->dims, 16);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->maxPositionEmbeddings, 128);
  // For the dynamic type the factor must be present but does not reach the layer: with a factor of
  // 4 the scale stays 1.
  auto dynamic = build<internlm2::InternLM2Model>(
      "internlm2", R"({"rope_scaling":{"type":"dynamic","factor":4.0}})");
  EXPECT_EQ(std::dynamic_pointer_cast<internlm2::Internlm2DynamicNTKScalingRoPE>(
                dynamic->model->layers[0]->selfAttn->rope)
                ->scale,
            1.0f);
}

TEST(InternLM2, RopeScalingChecksAndRecord) {
  // Both keys are required as soon as the record exists, even when it is empty. The message must
  // name both, whichever of them is missing.
  for (const char* scaling : {R"({"type":"linear"})", R"({"factor":2.0})", "{}"}) {
    auto e = decodingError(
        [&] { create("internlm2", std::string(R"({"rope_scaling":)") + scaling + "}"); });
    EXPECT_EQ(e.codingPath(), "rope_scaling");
    // rfind with position 0 can match only at the start, so this is a prefix test. The two keys
    // are then searched for separately, which leaves their order in the message open.
    EXPECT_EQ(e.description().rfind("rope_scaling must contain keys ", 0), 0u) << e.description();
    EXPECT_NE(e.description().find("\"factor\""), std::string::npos);
    EXPECT_NE(e.description().find("\"type\""), std::string::npos);
  }
  // An unknown name and a type that is not a string get the same message.
  for (const char* scaling : {R"({"factor":2.0,"type":"yarn"})", R"({"factor":2.0,"type":1})"}) {
    auto e = decodingError(
        [&] { create("internlm2", std::string(R"({"rope_scaling":)") + scaling + "}"); });
    EXPECT_EQ(e.codingPath(), "rope_scaling");
    EXPECT_EQ(e.description(), "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
  }
  // Decodes; building fails.
  auto record = internlm2::InternLM2Configuration::decode(
      parseJSON(with("internlm2", R"({"rope_scaling":{"type":"linear","factor":"two"}})")));
  // The record keeps the factor as it was given, so decoding accepts a string, and the model's
  // constructor is the first to need a number. The error is therefore a ModelFactoryError and not
  // a decoding error.
  EXPECT_EQ(factoryMessage([&] { internlm2::InternLM2Model m(record); }),
            "Invalid model configuration: ropeScaling.factor must be a float");
  EXPECT_EQ(
      decodingError([] { create("internlm2", R"({"max_position_embeddings":null})"); }).caseName(),
      "keyNotFound");
  // 8 / 4 makes heads 2 wide, where the exponent dims / (dims - 2) of the growing base would
  // divide by zero.
  EXPECT_EQ(decodingError([] {
              create("internlm2", R"({"hidden_size":8,"num_attention_heads":4})");
            }).codingPath(),
            "hidden_size");

  auto encoded = record.encode();
  EXPECT_EQ(keysOf(encoded).size(), 13u);
  EXPECT_TRUE(encoded["bias"].asBool());
  // The record still holds the factor "two", so the round trip also shows that a value unfit for
  // building is written back unchanged.
  EXPECT_EQ(internlm2::InternLM2Configuration::decode(encoded), record);
  internlm2::InternLM2Configuration direct;
  EXPECT_EQ(direct.maxPositionEmbeddings, 32768);
}

TEST(InternLM2, WeightFilterAndTiedHead) {
  // The rotary table is dropped, but the head's weights are kept even when the embeddings are
  // tied, under either name.
  expectFilter("internlm2", R"({"tie_word_embeddings":true})",
               {{"model.layers.0.attention.rope.inv_freq", false},
                {"output.weight", true},
                {"lm_head.weight", true}});
  auto tied = build<internlm2::InternLM2Model>("internlm2", R"({"tie_word_embeddings":true})");
  EXPECT_FALSE(tied->lmHead);
  // The result of that filter: a tied model has no output parameter, so a folder that still
  // carries output.weight is refused, naming it.
  EXPECT_NE(
      loadFailure("internlm2", R"({"tie_word_embeddings":true})", {{"output.weight", {32, 64}}})
          .find("output.weight"),
      std::string::npos);
  // The extra rotary table is filtered out before the loader compares names, so the same kind of
  // entry that fails for Phi is harmless here.
  EXPECT_EQ(loadFailure("internlm2", "{}", {{"model.layers.0.attention.rope.inv_freq", {8}}}), "");
}

TEST(GLM4, RecordRotaryAndModuleTree) {
  auto m = build<glm4::GLM4Model>(
      "glm4", R"({"head_dim":128,"num_attention_heads":2,"hidden_size":64,"attention_bias":true})");
  auto rope = std::dynamic_pointer_cast<RoPE>(m->model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(rope);
  // The stated head_dim is used even though hidden size over heads would be 64 / 2 = 32. The
  // attention scale below follows the same 128.
  EXPECT_EQ(rope->dims, 64);  // 0.5 x 128
  EXPECT_TRUE(rope->traditional);
  EXPECT_FLOAT_EQ(m->model->layers[0]->selfAttn->scale, std::pow(128.0f, -0.5f));
  for (const char* p : {"q_proj", "k_proj", "v_proj"})
    EXPECT_TRUE(hasParameter(*m, std::string("model.layers.0.self_attn.") + p + ".bias"));
  // attention_bias is true here and reaches only the three input projections.
  EXPECT_FALSE(hasParameter(*m, "model.layers.0.self_attn.o_proj.bias"));
  for (const char* n : {"input_layernorm", "post_self_attn_layernorm", "post_attention_layernorm",
                        "post_mlp_layernorm"})
    EXPECT_TRUE(hasParameter(*m, std::string("model.layers.0.") + n + ".weight")) << n;
  EXPECT_EQ(shapeOf(*m, "model.layers.0.mlp.gate_up_proj.weight"), (std::vector<int>{128, 64}));
  EXPECT_TRUE(m->lmHead);
  // The model names its own tool call format, which the last test follows through the factory to
  // the processor.
  EXPECT_EQ(m->toolCallFormat(), std::optional<ToolCallFormatName>("glm4"));
  EXPECT_FALSE(m->reasoningConfig());

  for (const char* headDim : {"0", "-3"}) {
    auto fallback = build<glm4::GLM4Model>("glm4", std::string(R"({"head_dim":)") + headDim + "}");
    // A head_dim of zero or less means hidden size over heads, 64 / 4 = 16. The fallback is worked
    // out when the layer is built, so the written record keeps the number the folder gave.
    EXPECT_EQ(fallback->model->layers[0]->selfAttn->headDim, 16) << headDim;
    EXPECT_EQ(fallback->configuration.encode()["head_dim"].asInt(), std::stoi(headDim));
  }
  // GLM-4 rotates in the traditional order by default but follows the folder when it says
  // otherwise, where Cohere does not.
  auto untraditional = build<glm4::GLM4Model>("glm4", R"({"rope_traditional":false})");
  EXPECT_FALSE(std::dynamic_pointer_cast<RoPE>(untraditional->model->layers[0]->selfAttn->rope)
                   ->traditional);

  auto encoded = m->configuration.encode();
  EXPECT_EQ(keysOf(encoded).size(), 15u);
  EXPECT_EQ(encoded["max_position_embeddings"].asInt(), 32768);
  EXPECT_EQ(encoded["model_type"].asString(), "glm4");
  EXPECT_EQ(glm4::GLM4Configuration::decode(encoded), m->configuration);
  // "model_type" is read first: it is the one reported with other keys missing too.
  auto e =
      decodingError([] { glm4::GLM4Configuration::decode(parseJSON(R"({"hidden_size":64})")); });
  EXPECT_EQ(e.caseName(), "keyNotFound");
  // The message is searched because the error's case is the same for the other missing keys and
  // would not show which one was met first.
  EXPECT_NE(e.message().find("model_type"), std::string::npos) << e.message();
  for (const char* key : {"attention_bias", "head_dim", "partial_rotary_factor"})
    EXPECT_EQ(decodingError([&] {
                create("glm4", std::string(R"({")") + key + R"(":null})");
              }).caseName(),
              "keyNotFound");
}

TEST(GLM4, TiedHeadAndSeparateGateUpWeights) {
  auto tied = build<glm4::GLM4Model>("glm4", R"({"tie_word_embeddings":true})");
  EXPECT_FALSE(tied->lmHead);
  EXPECT_FALSE(hasParameter(*tied, "lm_head.weight"));
  expectFilter("glm4", R"({"tie_word_embeddings":true})",
               {{"lm_head.weight", false}, {"model.layers.0.mlp.gate_up_proj.weight", true}});
  // The filter at work: a tied folder that still carries a head tensor loads without complaint.
  EXPECT_EQ(loadFailure("glm4", R"({"tie_word_embeddings":true})", {{"lm_head.weight", {32, 64}}}),
            "");
  // The family does not join separate gate and up tensors into the fused one. A folder with the
  // split layout therefore fails to load, and the message points at the gate weights.
  EXPECT_NE(loadFailure("glm4", "{}",
                        {{"model.layers.0.mlp.gate_proj.weight", {64, 64}},
                         {"model.layers.0.mlp.up_proj.weight", {64, 64}}},
                        {"model.layers.0.mlp.gate_up_proj.weight"})
                .find("gate"),
            std::string::npos);
}

// Byte tokens plus the format's tags as single special tokens.
class TagTokenizerLoader : public TokenizerLoader {
 public:
  // The folder is ignored, so the tiny model's directory needs no tokenizer files of its own.
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    return std::make_shared<testing::FakeTokenizer>(std::vector<std::string>{
        "<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>"});
  }
};

TEST(GLM4, ToolCallThroughTheFormatChain) {
  // The model's own format settles the loaded configuration's; its output, detokenized token
  // by token, becomes one call through that format's processor.
  test_support::ScratchFolder scratch;
  auto folder = scratch / "tiny-fused";
  // Writes a float version of the committed quantized folder into the scratch directory, which
  // leaves the test data itself untouched.
  test_models::writeFloatTwin(
      std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/dense_fused/data/glm4_bias_partial",
      folder);
  // The complete factory load is used, because the tool call format checked next is settled in the
  // loaded context and not just in the model.
  auto context = LLMModelFactory::shared()->load(folder, TagTokenizerLoader());
  ASSERT_EQ(context.configuration.toolCallFormat,
            std::optional<ToolCallFormat>(ToolCallFormat::glm4));
  const std::string output =
      "Checking. <tool_call>get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value>"
      "</tool_call>";
  auto tokens = context.tokenizer->encode(output, false);
  // Ordinary text takes one token per byte, so a shorter result proves that the tags were encoded
  // as single tokens.
  EXPECT_LT(tokens.size(), output.size());
  ToolCallProcessor processor(*context.configuration.toolCallFormat, std::nullopt);
  std::string released;
  // Each token is decoded by itself and handed on as one chunk, as in streaming. processChunk
  // gives no value while it holds text back, and that counts as nothing released.
  for (int token : tokens)
    released += processor.processChunk(context.tokenizer->decode({token}, false)).value_or("");
  // Signals the end of the output after the last token, so the processor can settle what it still
  // holds before its calls are read.
  processor.processEOS();
  // The text before the call comes through with its trailing space, and neither the tags nor the
  // arguments leak into it.
  EXPECT_EQ(released, "Checking. ");
  ASSERT_EQ(processor.toolCalls().size(), 1u);
  EXPECT_EQ(processor.toolCalls()[0].function.name, "get_weather");
  // The arguments are compared as parsed JSON, so the value has to be the string Paris under the
  // key city, with nothing else beside it.
  EXPECT_EQ(JSONValue(processor.toolCalls()[0].function.arguments),
            parseJSON(R"({"city":"Paris"})"));
}

}  // namespace
}  // namespace corlith
