// The model-type table's rows and refusals, and what the Llama, Qwen2 and Qwen3 families decide
// on their own: configuration decoding and defaults, module shapes, checkpoint filters, the
// tool-call format rule, the chat-template probe and the reasoning convention.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/jina_reranker_model.h"
#include "models/llama.h"
#include "models/model_type_table.h"
#include "models/qwen2.h"
#include "models/qwen3.h"
#include "models/text_model_loading.h"
#include "models_test_support.h"
#include "platform/json/json.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/module.h"
#include "support/model_folder.h"
#include "support/module_testing.h"
#include "support/probe_tokenizer.h"
#include "tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Builds tiny models from short JSON texts and checks what comes out: the class a type string
// yields, the error a bad text raises, the parameters that exist and the checkpoint keys that
// survive. Texts go through the shared registry, through createTextModel, or straight into a
// configuration's decode, and the route decides the exception. A field that cannot be decoded
// surfaces as a decoding error from decode and from the registry, while createTextModel turns it
// into a factory error naming the model id. The checkpoint-loading test is the one that writes
// folders to disk.
const char* const kLlama = R"({"model_type":"llama","hidden_size":32,"num_hidden_layers":2,
  "intermediate_size":64,"num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":64)";
// No model_type here, so the family comes entirely from the type string or the class a test picks.
// Four heads of width 8 fill the hidden size of 32, and two key-value heads make the grouped
// projections narrower than the query.
const char* const kQwen = R"({"hidden_size":32,"num_hidden_layers":1,"intermediate_size":64,
  "num_attention_heads":4,"num_key_value_heads":2,"rms_norm_eps":1e-6,"vocab_size":64,"head_dim":8)";

// A config text from one of the bases above plus extra members (", ..." text, may be empty).
std::string cfg(const char* base, const std::string& extra, const std::string& type = "") {
  // The base is left without its closing brace so members can be appended. An extra may repeat a
  // base key: the tests count on the later value winning, as when "hidden_size":"wide" replaces
  // 32.
  std::string s = base;
  if (!type.empty()) s += R"(,"model_type":")" + type + "\"";
  return s + extra + "}";
}

// The type argument selects the creator, not the text's own model_type. Errors arrive here without
// a model id wrapped around them.
std::shared_ptr<LanguageModel> create(const std::string& config, const std::string& type) {
  return LLMTypeRegistry::shared()->createModel(config, type);
}

using test_models::factoryError;

using test_support::decodingError;

// An absent parameter gives an empty shape, which tests use to assert that a bias or head does not
// exist. A scalar parameter would look the same.
std::vector<int> shapeOf(const nn::Module& m, const std::string& name) {
  auto params = m.parameterMap();
  auto it = params.find(name);
  if (it == params.end()) return {};
  return std::vector<int>(it->second.shape().begin(), it->second.shape().end());
}

TEST(ModelTypeTable, RowsAndUnknownTypes) {
  auto registry = LLMTypeRegistry::shared();
  // Both calls must return the same instance, not merely equal tables.
  EXPECT_EQ(registry, LLMTypeRegistry::shared());
  for (const char* key : {"llama", "mistral", "qwen2", "qwen3", "acereason"})
    EXPECT_TRUE(registry->contains(key)) << key;
  // Keys match exactly: a change of case, an added hyphen or an empty string is refused.
  for (const char* key : {"Llama", "lille_130m", "", "qwen-2", "QWEN3"}) {
    EXPECT_FALSE(registry->contains(key)) << key;
    // The text is a valid Llama configuration, so only the key can cause the refusal.
    auto e = factoryError([&] { create(cfg(kLlama, ""), key); });
    EXPECT_EQ(e.caseName(), "unsupportedModelType");
    // The key is quoted unchanged, so the empty key leaves a message that ends right after the
    // colon and space.
    EXPECT_EQ(e.message(), std::string("Unsupported model type: ") + key);
  }
  // Through the load sequence's creation step too; no weights are touched.
  auto e = factoryError([&] { createTextModel(cfg(kLlama, ""), "Llama", "org/x", *registry); });
  // Unlike a decoding failure, this message does not mention the id "org/x".
  EXPECT_EQ(e.message(), "Unsupported model type: Llama");
}

TEST(ModelTypeTable, SharedCreatorsBuildTheSameFamily) {
  auto llama = std::dynamic_pointer_cast<LlamaModel>(create(cfg(kLlama, ""), "llama"));
  // The extra sliding_window member must not stop the Llama family from accepting a Mistral text.
  auto mistral = std::dynamic_pointer_cast<LlamaModel>(
      create(cfg(kLlama, R"(,"sliding_window":4096)"), "mistral"));
  // Stops the test before a failed cast is dereferenced below.
  ASSERT_TRUE(llama && mistral);
  EXPECT_EQ(llama->configuration.modelType, std::optional<std::string>("llama"));
  std::string qwen2 = cfg(kQwen, "");
  // acereason shares the Qwen2 creator, so the same text must give the same class under both
  // names.
  EXPECT_TRUE(std::dynamic_pointer_cast<Qwen2Model>(create(qwen2, "acereason")));
  EXPECT_TRUE(std::dynamic_pointer_cast<Qwen2Model>(create(qwen2, "qwen2")));
  EXPECT_TRUE(std::dynamic_pointer_cast<Qwen3Model>(create(cfg(kQwen, ""), "qwen3")));
}

TEST(ModelTypeTable, Json5ConfigBuildsTheSameModelAsItsStrictTwin) {
  std::string strict = cfg(kQwen, R"(,"rope_theta":5000.0)");
  // Uses a comment, unquoted keys and a trailing comma, none of which strict JSON allows; the
  // values equal those of the strict text.
  std::string json5 = R"(// a comment
  {hidden_size: 32, num_hidden_layers: 1, intermediate_size: 64, num_attention_heads: 4,
   num_key_value_heads: 2, rms_norm_eps: 1e-6, vocab_size: 64, head_dim: 8, rope_theta: 5000.0,})";
  // Equal type names show only that the same class was built; the configuration comparison further
  // down covers the values.
  for (const char* type : {"qwen2", "qwen3"}) {
    auto a = create(strict, type), b = create(json5, type);
    EXPECT_EQ(a->typeName(), b->typeName());
  }
  auto a = std::dynamic_pointer_cast<Qwen3Model>(create(strict, "qwen3"));
  auto b = std::dynamic_pointer_cast<Qwen3Model>(create(json5, "qwen3"));
  EXPECT_TRUE(a->configuration == b->configuration);
  auto l1 = std::dynamic_pointer_cast<LlamaModel>(create(cfg(kLlama, ""), "llama"));
  // kLlama is still open at this point, so this closes it with a trailing comma.
  auto l2 = std::dynamic_pointer_cast<LlamaModel>(create(std::string(kLlama) + ",}", "llama"));
  EXPECT_EQ(l1->configuration, l2->configuration);
}

TEST(ModelTypeTable, Qwen3ArchitecturesAndRopeValidation) {
  // A reranker folder builds the listwise reranker, not a Qwen3 model.
  for (const char* archs : {R"(["JinaForRanking"])", R"(["Qwen3ForCausalLM","JinaForRanking"])"}) {
    // The reranker's name is enough at any position in the list, even after Qwen3ForCausalLM.
    auto model = create(cfg(kQwen, std::string(R"(,"architectures":)") + archs), "qwen3");
    EXPECT_TRUE(std::dynamic_pointer_cast<JinaRerankerModel>(model)) << archs;
    EXPECT_FALSE(std::dynamic_pointer_cast<Qwen3Model>(model)) << archs;
  }
  // An empty list, null and a name in the wrong case all fall back to the plain Qwen3 model.
  for (const char* archs : {R"(["Qwen3ForCausalLM"])", "[]", "null", R"(["jinaforranking"])"})
    EXPECT_TRUE(std::dynamic_pointer_cast<Qwen3Model>(
        create(cfg(kQwen, std::string(R"(,"architectures":)") + archs), "qwen3")))
        << archs;
  // A bare string is an error even when it spells the reranker's name: the member must be a list
  // or null.
  auto d =
      decodingError([&] { create(cfg(kQwen, R"(,"architectures":"JinaForRanking")"), "qwen3"); });
  EXPECT_EQ(d.codingPath(), "architectures");

  // The rope check runs before the architecture choice.
  for (const char* archs : {R"(["JinaForRanking"])", "[]"}) {
    // With the reranker's name in the list, the message still speaks of Qwen3Configuration, which
    // shows that the order of the two steps holds for both outcomes.
    auto e = factoryError([&] {
      create(
          cfg(kQwen, std::string(R"(,"rope_scaling":{"type":"wavy","factor":2},"architectures":)") +
                         archs),
          "qwen3");
    });
    EXPECT_EQ(
        e.message(),
        "Invalid model configuration: Qwen3Configuration.rope_scaling: unsupported type 'wavy'");
  }
}

TEST(ModelTypeTable, FamilyDecodingErrorsBecomeConfigurationDecodingErrors) {
  auto registry = LLMTypeRegistry::shared();
  // An empty message marks a row that must build without throwing.
  struct Case {
    std::string config, type, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"model_type":"llama"})", "llama",
            "Failed to parse config.json for model 'org/m': Missing field 'hidden_size'"},
           {cfg(kQwen, ""), "qwen3", ""},
           {cfg(kLlama, R"(,"hidden_size":"wide")"), "llama",
            "Failed to parse config.json for model 'org/m': Type mismatch at 'hidden_size'"},
           {cfg(kLlama, R"(,"rope_scaling":{})"), "llama",
            "Failed to parse config.json for model 'org/m': Invalid data at 'rope_scaling': "
            "rope_scaling must "
            "contain 'factor'"},
           {"{not json", "llama", "Failed to parse config.json for model 'org/m': Invalid JSON"},
       }) {
    // Prints the row's text with a failure, since the rows share the same assertions.
    SCOPED_TRACE(c.config);
    if (c.message.empty()) {
      EXPECT_NO_THROW(createTextModel(c.config, c.type, "org/m", *registry));
      continue;
    }
    // The message is built from the id passed here, then the kind of failure, then the field path
    // where there is one. Text that does not parse at all is reported through the same case.
    auto e = factoryError([&] { createTextModel(c.config, c.type, "org/m", *registry); });
    EXPECT_EQ(e.caseName(), "configurationDecodingError");
    EXPECT_EQ(e.message(), c.message);
  }
  // Qwen2 and Qwen3 require the key-value heads; Qwen3 the head width.
  std::string noKV =
      R"({"hidden_size":32,"num_hidden_layers":1,"intermediate_size":64,"num_attention_heads":4,
    "rms_norm_eps":1e-6,"vocab_size":64,"head_dim":8})";
  // The text does have head_dim, so the missing key-value heads are the only possible complaint.
  // Llama differs: it falls back to the attention head count.
  EXPECT_EQ(factoryError([&] { createTextModel(noKV, "qwen2", "o/m", *registry); }).message(),
            "Failed to parse config.json for model 'o/m': Missing field 'num_key_value_heads'");
  std::string noHead = cfg(kQwen, "");
  // 13 is the length of the removed member including its leading comma, so the remaining text
  // stays valid JSON. If the base no longer contained this exact member, find would return npos
  // and replace would throw std::out_of_range.
  noHead.replace(noHead.find(R"(,"head_dim":8)"), 13, "");
  EXPECT_EQ(factoryError([&] { createTextModel(noHead, "qwen3", "o/m", *registry); }).message(),
            "Failed to parse config.json for model 'o/m': Missing field 'head_dim'");
}

TEST(LlamaConfiguration, RopeScalingChecksWhileDecoding) {
  // No description means that decode must accept the scaling.
  struct Case {
    std::string scaling;
    std::optional<std::string> description;
  };
  // The rows fix the order of the checks: "{}" lacks both members, yet the missing factor is
  // reported first. They also show how far decoding goes: a type that is not a string passes, and
  // so does "dynamic" without a context length, which is refused only when the model is built.
  for (const auto& c : std::vector<Case>{
           {"{}", "rope_scaling must contain 'factor'"},
           {R"({"factor":2})", "rope_scaling must contain either 'type' or 'rope_type'"},
           {R"({"factor":2,"type":"mystery"})",
            "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'llama3', 'yarn', or "
            "'longrope'"},
           {R"({"type":"yarn","original_max_position_embeddings":8})",
            "rope_scaling must contain 'factor'"},
           {R"({"factor":2,"rope_type":"llama3"})", std::nullopt},
           {R"({"factor":2,"type":"yarn"})", std::nullopt},
           // The reference takes longrope's factor from the context lengths when it is missing.
           {R"({"type":"longrope","short_factor":[1],"long_factor":[2],
                "original_max_position_embeddings":8})",
            std::nullopt},
           {R"({"factor":2,"type":7})", std::nullopt},
           {R"({"factor":2,"type":"dynamic"})", std::nullopt},
       }) {
    SCOPED_TRACE(c.scaling);
    // Decoding directly, without building a model, keeps errors from layer construction out of
    // these rows.
    auto json = parseJSON(cfg(kLlama, R"(,"rope_scaling":)" + c.scaling));
    if (!c.description) {
      EXPECT_NO_THROW(LlamaConfiguration::decode(json));
      continue;
    }
    auto e = decodingError([&] { LlamaConfiguration::decode(json); });
    EXPECT_EQ(e.caseName(), "dataCorrupted");
    // The path stops at the scaling object; the member at fault is named only in the description.
    EXPECT_EQ(e.codingPath(), "rope_scaling");
    EXPECT_EQ(e.description(), *c.description);
  }
  // "dynamic" builds its layer, which needs the context length it grows past.
  auto e = factoryError(
      [&] { create(cfg(kLlama, R"(,"rope_scaling":{"factor":2,"type":"dynamic"})"), "llama"); });
  // Raised while the layer is built, so it is a factory error and not a decoding error.
  EXPECT_EQ(e.message(), "Invalid model configuration: dynamic requires max_position_embeddings");
  EXPECT_NO_THROW(create(cfg(kLlama, R"(,"max_position_embeddings":64,
                                        "rope_scaling":{"factor":2,"type":"dynamic"})"),
                         "llama"));
}

TEST(LlamaConfiguration, DefaultsAndLimits) {
  auto c = LlamaConfiguration::decode(parseJSON(cfg(kLlama, "")));
  // The text gives no key-value heads, so the count falls back to the 4 attention heads.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  // Llama ties its head to the embeddings unless told otherwise, whereas Qwen2 defaults to untied.
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias || c.mlpBias || c.ropeTraditional);
  // Derived as hidden size over heads, 32 / 4 = 8, because head_dim is missing.
  EXPECT_EQ(c.resolvedHeadDim(), 8);
  // The resolved number of key-value heads is written back.
  auto encoded = c.encode();
  EXPECT_EQ(encoded["num_key_value_heads"].asInt(), 4);
  // The derived head width is not written out, so an encoded configuration still shows that none
  // was stated.
  EXPECT_FALSE(encoded.asObject().contains("head_dim"));
  // Writing back the resolved 4 must not make the decoded copy differ from the original.
  EXPECT_EQ(LlamaConfiguration::decode(encoded), c);

  // Three rows override a base value with zero or a negative number; the last asks for 3 key-value
  // heads, which does not divide the 4 attention heads.
  for (const char* bad : {R"(,"vocab_size":0)", R"(,"num_hidden_layers":-1)",
                          R"(,"num_attention_heads":0)", R"(,"num_key_value_heads":3)"}) {
    auto e = decodingError([&] { LlamaConfiguration::decode(parseJSON(cfg(kLlama, bad))); });
    EXPECT_EQ(e.caseName(), "dataCorrupted") << bad;
  }
}

TEST(LlamaModel, ModuleTreeFollowsTheConfiguration) {
  LlamaModel tied(LlamaConfiguration::decode(parseJSON(cfg(kLlama, ""))));
  // One entry per layer, hence two fours for two layers.
  EXPECT_EQ(tied.kvHeads(), (std::vector<int>{4, 4}));
  EXPECT_EQ(tied.vocabularySize(), 64);
  EXPECT_FALSE(tied.lmHead);
  // A tied model must not register a head parameter, or loading would demand a weight that tied
  // checkpoints do not carry.
  EXPECT_TRUE(shapeOf(tied, "lm_head.weight").empty());
  EXPECT_TRUE(shapeOf(tied, "model.layers.0.self_attn.q_proj.bias").empty());

  // With an explicit head_dim of 16, the attention width is 4 × 16 = 64 and no longer equals the
  // hidden size of 32, so mixing up the two shows in the shapes.
  LlamaModel wide(LlamaConfiguration::decode(parseJSON(cfg(
      kLlama,
      R"(,"head_dim":16,"num_key_value_heads":2,"tie_word_embeddings":false,"attention_bias":true,"mlp_bias":true)"))));
  // Weights are stored as output by input: 4 heads × 16 = 64 rows, 32 hidden columns.
  EXPECT_EQ(shapeOf(wide, "model.layers.1.self_attn.q_proj.weight"), (std::vector<int>{64, 32}));
  // Only 2 key-value heads × 16 = 32 outputs.
  EXPECT_EQ(shapeOf(wide, "model.layers.1.self_attn.k_proj.weight"), (std::vector<int>{32, 32}));
  // The output projection goes back from the attention width of 64 to the hidden size of 32.
  EXPECT_EQ(shapeOf(wide, "model.layers.1.self_attn.o_proj.weight"), (std::vector<int>{32, 64}));
  EXPECT_EQ(shapeOf(wide, "model.layers.1.self_attn.o_proj.bias"), (std::vector<int>{32}));
  EXPECT_EQ(shapeOf(wide, "model.layers.1.mlp.down_proj.bias"), (std::vector<int>{32}));
  EXPECT_EQ(shapeOf(wide, "lm_head.weight"), (std::vector<int>{64, 32}));
  EXPECT_EQ(wide.loraLayers().size(), 2u);
  auto keys = wide.loraDefaultKeys();
  // Sorted so that the test does not depend on the order in which the keys are returned.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"mlp.down_proj", "mlp.gate_proj", "mlp.up_proj",
                                            "self_attn.k_proj", "self_attn.o_proj",
                                            "self_attn.q_proj", "self_attn.v_proj"}));
}

TEST(FamilyModels, QwenShapesDefaultsAndConventions) {
  auto q2c = Qwen2Configuration::decode(parseJSON(cfg(kQwen, "")));
  EXPECT_EQ(q2c.ropeTheta, 10000.0f);  // transformers' base for a folder stating none
  EXPECT_FALSE(q2c.tieWordEmbeddings);
  Qwen2Model q2(q2c);
  // Qwen2 has biases on its input projections without any setting: 4 heads × 8 = 32 for the query,
  // 2 × 8 = 16 for the value, and none on the output projection.
  EXPECT_EQ(shapeOf(q2, "model.layers.0.self_attn.q_proj.bias"), (std::vector<int>{32}));
  EXPECT_EQ(shapeOf(q2, "model.layers.0.self_attn.v_proj.bias"), (std::vector<int>{16}));
  EXPECT_TRUE(shapeOf(q2, "model.layers.0.self_attn.o_proj.bias").empty());
  EXPECT_EQ(shapeOf(q2, "lm_head.weight"), (std::vector<int>{64, 32}));
  EXPECT_FALSE(q2.reasoningConfig());
  EXPECT_FALSE(q2.toolCallFormat());

  auto q3c = Qwen3Configuration::decode(parseJSON(cfg(kQwen, "")));
  EXPECT_EQ(q3c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(q3c.ropeTheta, 10000.0f);
  Qwen3Model q3(q3c);
  // The query norm covers a single head of width 8, not the whole 32-wide projection.
  EXPECT_EQ(shapeOf(q3, "model.layers.0.self_attn.q_norm.weight"), (std::vector<int>{8}));
  EXPECT_EQ(shapeOf(q3, "model.layers.0.self_attn.q_proj.weight"), (std::vector<int>{32, 32}));
  EXPECT_TRUE(shapeOf(q3, "model.layers.0.self_attn.q_proj.bias").empty());
  // Must hold before the delimiters are read through the optional. Qwen2 returns none here.
  ASSERT_TRUE(q3.reasoningConfig());
  EXPECT_EQ(q3.reasoningConfig()->startDelimiter, "<think>");
  EXPECT_EQ(q3.reasoningConfig()->endDelimiter, "</think>");
  EXPECT_FALSE(q3.toolCallFormat());
}

TEST(FamilyModels, Qwen2RopeScalingFollowsItsType) {
  struct Case {
    std::string scaling;
    float scale;
  };
  // Linear scaling multiplies positions by 1 / factor, so 4 gives 0.25. The type may be given
  // under either key, and an object without one leaves the scale at 1.
  for (const auto& c : std::vector<Case>{{R"({"type":"linear","factor":4})", 0.25f},
                                         {R"({"rope_type":"linear","factor":4})", 0.25f},
                                         {"{}", 1.0f}}) {
    Qwen2Model m(
        Qwen2Configuration::decode(parseJSON(cfg(kQwen, R"(,"rope_scaling":)" + c.scaling))));
    auto rope = std::dynamic_pointer_cast<RoPE>(m.model->layers[0]->selfAttn->rope);
    ASSERT_TRUE(rope);
    // Exact comparison is fine because 0.25 and 1 have exact float representations.
    EXPECT_EQ(rope->scale, c.scale) << c.scaling;
  }
  // YaRN is built as YaRN, not dropped for a plain rotation.
  Qwen2Model yarn(Qwen2Configuration::decode(parseJSON(cfg(
      kQwen,
      R"(,"rope_scaling":{"rope_type":"yarn","factor":4,"original_max_position_embeddings":64})"))));
  EXPECT_FALSE(std::dynamic_pointer_cast<RoPE>(yarn.model->layers[0]->selfAttn->rope));
  // Qwen2 rejects a factor that is not a number during decoding, before any layer exists.
  auto e = decodingError([&] {
    Qwen2Configuration::decode(
        parseJSON(cfg(kQwen, R"(,"rope_scaling":{"type":"linear","factor":"x"})")));
  });
  EXPECT_EQ(e.description(), "ropeScaling.factor must be a float");
}

TEST(FamilyModels, CheckpointFilters) {
  // Builds a new map on every call, so one model's filter cannot affect the input of the next.
  auto weights = [] {
    WeightMap w;
    for (const char* k : {"model.layers.0.self_attn.rotary_emb.inv_freq", "lm_head.weight",
                          "model.lm_head.weight", "lm_head_extra.weight", "model.norm.weight"})
      w.emplace(k, mx::zeros({1}));
    return w;
  };
  auto keys = [](const WeightMap& w) {
    std::set<std::string> out;
    for (const auto& [k, v] : w) out.insert(k);
    return out;
  };
  // A tied model drops the head both at the top level and under "model.", but keeps
  // lm_head_extra.weight: the filter must not match on the bare prefix.
  std::set<std::string> tiedKept = {"lm_head_extra.weight", "model.norm.weight"};
  // An untied model needs its head, so only the rotary buffer goes.
  std::set<std::string> untiedKept = {"lm_head.weight", "model.lm_head.weight",
                                      "lm_head_extra.weight", "model.norm.weight"};

  LlamaModel llamaTied(LlamaConfiguration::decode(parseJSON(cfg(kLlama, ""))));
  EXPECT_EQ(keys(llamaTied.sanitize(weights())), tiedKept);
  LlamaModel llamaUntied(
      LlamaConfiguration::decode(parseJSON(cfg(kLlama, R"(,"tie_word_embeddings":false)"))));
  EXPECT_EQ(keys(llamaUntied.sanitize(weights())), untiedKept);
  Qwen2Model qwen2(Qwen2Configuration::decode(parseJSON(cfg(kQwen, ""))));
  EXPECT_EQ(keys(qwen2.sanitize(weights())), untiedKept);
  Qwen3Model qwen3(
      Qwen3Configuration::decode(parseJSON(cfg(kQwen, R"(,"tie_word_embeddings":true)"))));
  // Qwen3's filter drops the tied heads but leaves the rotary buffer in place.
  auto kept = tiedKept;
  kept.insert("model.layers.0.self_attn.rotary_emb.inv_freq");
  EXPECT_EQ(keys(qwen3.sanitize(weights())), kept);
}

TEST(FamilyModels, CheckpointsThatDoNotMatchTheTreeFailToLoad) {
  test_support::ScratchFolder scratch;
  // An untied model whose checkpoint has no lm_head.
  auto folder = scratch / "llama";
  test_models::writeFloatTwin(test_models::tinyFolder("llama_tied"), folder);
  auto config = readJSON5File(folder / "config.json").asObject();
  // The model now registers an lm_head parameter for which the copied checkpoint has no weight, so
  // loading must fail instead of leaving it at its initial value.
  config.set("tie_word_embeddings", false);
  test_support::writeText(folder / "config.json", writeJSON(config));
  try {
    loadTextModel(folder);
    // Reached only if loading did not throw. An exception of another type escapes the handler and
    // fails the test as well.
    ADD_FAILURE() << "loaded";
  } catch (const nn::ModuleError& e) {
    EXPECT_EQ(e.caseName(), "keyNotFound");
  }

  // Rotary buffers: Qwen2 drops them, Qwen3 keeps them and so fails.
  for (const char* name : {"qwen2_untied", "qwen3_untied"}) {
    auto f = scratch / name;
    test_models::writeFloatTwin(test_models::tinyFolder(name), f);
    // The buffer goes into a file of its own, so the weights already in the folder stay as they
    // were.
    test_support::writeSafetensors(
        f / "extra.safetensors", {{"model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({8})}});
    // The same extra key gives opposite results because each family's sanitize runs before the
    // weights are matched to the module tree, and a key left over there is an error.
    if (std::string(name) == "qwen2_untied") {
      EXPECT_NO_THROW(loadTextModel(f, WeightFileSelection::allFilesPresent));
    } else {
      try {
        loadTextModel(f, WeightFileSelection::allFilesPresent);
        ADD_FAILURE() << "loaded";
      } catch (const nn::ModuleError& e) {
        EXPECT_EQ(e.caseName(), "unhandledKeys");
      }
    }
  }
}

TEST(LlamaModel, ToolCallFormatRule) {
  struct Case {
    std::string extra;
    std::optional<std::string> format;
  };
  // Zero layers keep each model small. The text leaves out model_type and vocab_size so that every
  // row sets or omits them itself.
  auto build = [](const std::string& extra) {
    std::string s =
        R"({"hidden_size":32,"num_hidden_layers":0,"intermediate_size":64,"num_attention_heads":4,
      "rms_norm_eps":1e-5)" +
        extra + "}";
    return LlamaModel(LlamaConfiguration::decode(parseJSON(s)));
  };
  // The rows pin a rule in two parts. The model type must be "llama" in any case, so a large
  // Mistral vocabulary or a missing type gives no format. Then either the vocabulary has at least
  // 128000 entries (127999 is not enough) or the scaling says llama3 under rope_type; the same
  // value under "type" does not count.
  for (
      const auto& c : std::vector<Case>{
          {R"(,"model_type":"LLAMA","vocab_size":128256)", "llama3"},
          {R"(,"model_type":"llama","vocab_size":128000)", "llama3"},
          {R"(,"model_type":"llama","vocab_size":127999)", std::nullopt},
          {R"(,"model_type":"llama","vocab_size":32000,"rope_scaling":{"factor":8,"type":"llama3"})",
           std::nullopt},
          {R"(,"model_type":"llama","vocab_size":32000,"rope_scaling":{"factor":8,"rope_type":"llama3"})",
           "llama3"},
          {R"(,"model_type":"llama","vocab_size":32000,"rope_scaling":{"factor":8,"rope_type":"linear"})",
           std::nullopt},
          {R"(,"model_type":"mistral","vocab_size":131072)", std::nullopt},
          {R"(,"vocab_size":128256)", std::nullopt},
      }) {
    EXPECT_EQ(build(c.extra).toolCallFormat(), c.format) << c.extra;
  }
}

using FakeTokenizer = test_support::ProbeTokenizer;

TEST(LlamaModel, ChatTemplateProbeChoosesTheMessageGenerator) {
  LlamaModel llama(LlamaConfiguration::decode(parseJSON(cfg(kLlama, ""))));
  // The generator depends on how the given tokenizer answers the probe: the fake built with true
  // leads to the one without system messages, the fake built with false to the default.
  EXPECT_TRUE(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(
      llama.messageGenerator(FakeTokenizer(true))));
  auto accepting = llama.messageGenerator(FakeTokenizer(false));
  EXPECT_TRUE(std::dynamic_pointer_cast<const DefaultMessageGenerator>(accepting));
  // Qwen models take the default without probing.
  Qwen2Model qwen2(Qwen2Configuration::decode(parseJSON(cfg(kQwen, ""))));
  // Given the same fake that makes Llama switch, Qwen2 still returns the default.
  EXPECT_TRUE(std::dynamic_pointer_cast<const DefaultMessageGenerator>(
      qwen2.messageGenerator(FakeTokenizer(true))));
}

}  // namespace
}  // namespace corlith

namespace corlith {
namespace {

TEST(FamilyModels, InnerStacksCarryTheModelsKeys) {
  auto c = Qwen3Configuration::decode(parseJSON(cfg(kQwen, "")));
  Qwen3ModelInner inner(c);
  Qwen3Model model(c);
  std::set<std::string> innerKeys, modelKeys;
  // The inner stack names its parameters relative to itself, so the prefix is added to make them
  // comparable with the full model's keys.
  for (const auto& [k, v] : inner.parameters()) innerKeys.insert("model." + k);
  for (const auto& [k, v] : model.parameters()) modelKeys.insert(k);
  // The head belongs to the outer model alone. Erasing it does nothing if the model is tied.
  modelKeys.erase("lm_head.weight");
  EXPECT_EQ(innerKeys, modelKeys);
  LlamaModelInner llama(LlamaConfiguration::decode(parseJSON(cfg(kLlama, ""))));
  EXPECT_EQ(llama.layers.size(), 2u);
  // One sequence of three tokens gives hidden states of width 32, not scores over the 64
  // vocabulary entries, because the inner stack ends before the head.
  auto h = llama(mx::array({1, 2, 3}, {1, 3}), {});
  EXPECT_EQ(h.shape(), (mx::Shape{1, 3, 32}));
}

}  // namespace
}  // namespace corlith
