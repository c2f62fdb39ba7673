// The layouts config.json comes in: every spelling of the rotary settings (flat, nested
// "rope_parameters", per layer kind, absent) builds the same rotary layers, compared on what
// they compute rather than on parsed fields; settings no family key can carry are refused
// naming the key and the value; folders written by transformers 5 rotate as its own rotary
// embedding does; non-finite number markers read as numbers.
#include "runtime/loading/configuration_layout.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <vector>

#include "models/model_type_table.h"
#include "platform/json/json.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

// Built from the source directory set at compile time, so the tests do not depend on the working
// directory they are started from.
const fs::path kFixtures = fs::path(CORLITH_SOURCE_DIR) / "tests/loading_config/data/hub_layouts";
// This must match the head size of the base configurations below, 64 / 4 = 16, since the same
// input is fed to the rotary layers they build.
constexpr int kHeadDim = 16;
constexpr int kPositions = 8;

// `base` with the keys of `changes` set (a null value removes the key).
std::string withKeys(const std::string& base, const std::string& changes) {
  // Parsed as JSON5, which also accepts strict JSON. The base is copied through its text, so the
  // shared constants stay unchanged between cases.
  JSONValue out = parseJSON(base, json5());
  const JSONValue change = parseJSON(changes, json5());
  // Only top-level keys are replaced, and each one as a whole. A change that holds
  // "rope_parameters" sets that object entirely and does not merge into one already there.
  for (const auto& [key, value] : change.asObject()) {
    if (value.isNull())
      out.mutableObject().erase(key);
    else
      out.mutableObject().set(key, value);
  }
  // Goes back to text because the model registry takes the configuration as text.
  return writeJSON(out);
}

// The sizes are kept tiny because each spelling builds a whole model. One decoder layer is enough
// here, and the context length of 256 is far beyond the 8 positions rotated.
const std::string kLlama = R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 1,
  "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
  "vocab_size": 32, "rms_norm_eps": 1e-5, "max_position_embeddings": 256})";
const std::string kQwen3 = R"({"model_type": "qwen3", "hidden_size": 64, "num_hidden_layers": 1,
  "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
  "vocab_size": 32, "rms_norm_eps": 1e-6, "max_position_embeddings": 256})";
// It names no head size, so that has to come from 64 / 4 = 16. The pretraining length of 64 sits
// at the top level, which is what the longrope spellings rely on.
const std::string kPhi3 = R"({"model_type": "phi3", "hidden_size": 64, "num_hidden_layers": 1,
  "intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 4,
  "vocab_size": 32, "rms_norm_eps": 1e-5, "max_position_embeddings": 256,
  "original_max_position_embeddings": 64})";
// Two layers with a pattern of 2 give one layer of each attention kind, so a mix-up between the
// two sets of rotary settings shows in the results.
const std::string kGemma3 = R"({"model_type": "gemma3_text", "hidden_size": 64,
  "num_hidden_layers": 2, "intermediate_size": 32, "num_attention_heads": 4,
  "num_key_value_heads": 2, "head_dim": 16, "vocab_size": 32, "rms_norm_eps": 1e-6,
  "sliding_window": 16, "sliding_window_pattern": 2, "max_position_embeddings": 256})";

// A fixed input [1, 1, positions, head_dim].
mx::array fixedInput() {
  // The sine of 0.37 times the numbers 0 to 127 gives varied values between -1 and 1 without a
  // random generator, so separate runs and separate models see the same input.
  auto x =
      mx::sin(mx::multiply(mx::arange(0, kPositions * kHeadDim, 1, mx::float32), mx::array(0.37f)));
  return mx::reshape(x, {1, 1, kPositions, kHeadDim});
}

// What one rotary module computed, with the output flattened so that results can be compared
// without holding on to the model.
struct RotaryLayer {
  std::string path;
  int layer = -1;  // the decoder layer the module sits in
  std::vector<float> rotated;
};

// Takes the first "layers.N." in a module path, so "model.layers.12.self_attn.rope" gives 12. A
// path without one gives -1, which is not a valid index into a list of layer kinds.
int layerIndex(const std::string& path) {
  std::smatch m;
  static const std::regex pattern(R"(layers\.(\d+)\.)");
  return std::regex_search(path, m, pattern) ? std::stoi(m[1]) : -1;
}

// Every rotary layer of the model the configuration builds, applied to `x` from position 0.
std::vector<RotaryLayer> rotaryLayers(const std::string& configuration, const mx::array& x) {
  // The normalised copy serves only to look up the model type. createModel below gets the text as
  // it was written, so the factory's own handling of the layout is under test too.
  JSONValue json = readNormalizedConfiguration(configuration);
  auto model = LLMTypeRegistry::shared()->createModel(configuration, json["model_type"].asString());
  std::vector<RotaryLayer> out;
  for (const auto& [path, module] : model->namedModules()) {
    // The cast through the shared rotary base picks the rotary layers out of all modules, whatever
    // scaling variant each of them implements. Other modules give null and are skipped.
    auto rope = std::dynamic_pointer_cast<RoPELayer>(module);
    if (!rope) continue;
    // data<float>() below reads the raw buffer as 32-bit floats, so the result has to be in that
    // type first.
    auto y = mx::astype((*rope)(x, 0), mx::float32);
    // MLX arrays are lazy: without this the output has no computed buffer to read from.
    mx::eval(y);
    const float* p = y.data<float>();
    // Copies the numbers out, because the pointer belongs to y, which goes away at the end of this
    // pass.
    out.push_back({path, layerIndex(path), std::vector<float>(p, p + y.size())});
  }
  return out;
}

float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // Different lengths count as infinitely far apart, which fails a check for closeness and keeps
  // the loop below from reading past the shorter vector.
  if (a.size() != b.size()) return INFINITY;
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The message of the error building the model throws; empty when it builds.
std::string buildError(const std::string& configuration) {
  // Builds the model and also runs its rotary layers, so an error raised in either step is caught.
  // Returning the text lets the caller search it for the key and value it should name.
  try {
    rotaryLayers(configuration, fixedInput());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One group of configurations that should all behave alike, either by computing the same rotation
// or by being refused with the same text.
struct Spellings {
  std::string name;
  std::string base;
  std::vector<std::string> spellings;  // key changes applied to `base`
  // Empty: every spelling builds the same tables. Else every spelling is refused with a
  // message holding this text.
  std::string refusal;
};

// In an accepted group the first spelling is the baseline that the others are compared with, so
// its order matters; in a refused group each spelling is checked alone. Some spellings carry a
// decoy value that must lose, such as factor 8.0 in a nested object beside a classic one with 2.0.
// If the wrong object were read, the tables would differ from the baseline and the case would
// fail.
std::vector<Spellings> spellingCases() {
  // The two dynamic groups differ in whether the scaling takes effect. With the base context of
  // 256 the 8 input positions stay inside it, so the factor would not show. Setting the context to
  // 4 makes the same input run past it, and only then can the decoy factor of 9.0 be told apart
  // from 2.0.
  return {
      {"absent",
       kLlama,
       {R"({})", R"({"rope_theta": 10000})", R"({"rope_parameters": {"rope_type": "default"}})",
        R"({"rope_scaling": null, "rope_parameters": {"rope_theta": 10000.0}})",
        R"({"rope_scaling": {"type": "default"}})"}},
      {"default base",
       kLlama,
       {R"({"rope_theta": 50000})",
        R"({"rope_parameters": {"rope_theta": 50000, "rope_type": "default"}})",
        R"({"rope_parameters": {"rope_theta": 50000, "type": "default"}})",
        // The nested value wins over the top-level one, in either object.
        R"({"rope_theta": 10000, "rope_parameters": {"rope_theta": 50000}})",
        R"({"rope_theta": 10000, "rope_scaling": {"rope_type": "default", "rope_theta": 50000}})"}},
      {"linear",
       kLlama,
       {R"({"rope_theta": 20000, "rope_scaling": {"type": "linear", "factor": 2.0}})",
        R"({"rope_theta": 20000, "rope_scaling": {"rope_type": "linear", "factor": 2.0}})",
        R"({"rope_parameters": {"rope_theta": 20000, "rope_type": "linear", "factor": 2.0}})",
        // A classic object wins, and the nested one is then not read at all.
        R"({"rope_theta": 20000, "rope_scaling": {"type": "linear", "factor": 2.0},
            "rope_parameters": {"rope_theta": 90000, "rope_type": "linear", "factor": 8.0}})",
        // "rope_type" wins over "type".
        R"({"rope_theta": 20000, "rope_scaling": {"type": "llama3", "rope_type": "linear",
            "factor": 2.0}})"}},
      {"llama3",
       kLlama,
       {R"({"rope_theta": 500000, "rope_scaling": {"rope_type": "llama3", "factor": 8.0,
            "low_freq_factor": 1.0, "high_freq_factor": 4.0,
            "original_max_position_embeddings": 256}})",
        R"({"rope_parameters": {"rope_theta": 500000, "rope_type": "llama3", "factor": 8.0,
            "low_freq_factor": 1.0, "high_freq_factor": 4.0,
            "original_max_position_embeddings": 256}})",
        // Without a pretraining length, the context length is it.
        R"({"rope_parameters": {"rope_theta": 500000, "rope_type": "llama3", "factor": 8.0,
            "low_freq_factor": 1.0, "high_freq_factor": 4.0}})",
        R"({"rope_theta": 500000, "rope_scaling": {"type": "llama3", "factor": 8.0,
            "low_freq_factor": 1.0, "high_freq_factor": 4.0}})"}},
      {"yarn",
       kQwen3,
       {R"({"rope_theta": 1000000, "rope_scaling": {"type": "yarn", "factor": 4.0,
            "original_max_position_embeddings": 64}})",
        R"({"rope_parameters": {"rope_theta": 1000000, "rope_type": "yarn", "factor": 4.0,
            "original_max_position_embeddings": 64}})"}},
      {"yarn without a pretraining length",
       kQwen3,
       {R"({"rope_parameters": {"rope_theta": 1000000, "rope_type": "yarn", "factor": 4.0}})",
        R"({"rope_theta": 1000000, "rope_scaling": {"type": "yarn", "factor": 4.0,
            "original_max_position_embeddings": 256}})"}},
      {"longrope",
       kPhi3,
       {R"({"rope_theta": 10000, "rope_scaling": {"type": "longrope",
            "short_factor": [1, 1, 1, 1, 1, 1, 1, 1],
            "long_factor": [1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5]}})",
        R"({"rope_parameters": {"rope_theta": 10000, "rope_type": "longrope",
            "short_factor": [1, 1, 1, 1, 1, 1, 1, 1],
            "long_factor": [1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5],
            "original_max_position_embeddings": 64, "partial_rotary_factor": 1.0}})",
        // Phi-3's own top-level pretraining length is the one that counts.
        R"({"rope_parameters": {"rope_theta": 10000, "rope_type": "longrope",
            "short_factor": [1, 1, 1, 1, 1, 1, 1, 1],
            "long_factor": [1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5],
            "original_max_position_embeddings": 128}})"}},
      {"per layer kind",
       kGemma3,
       {R"({"rope_theta": 200000, "rope_local_base_freq": 20000,
            "rope_scaling": {"rope_type": "linear", "factor": 4.0}})",
        R"({"rope_parameters": {
            "full_attention": {"rope_theta": 200000, "rope_type": "linear", "factor": 4.0},
            "sliding_attention": {"rope_theta": 20000, "rope_type": "default"}}})",
        R"({"rope_local_base_freq": 10, "rope_parameters": {
            "full_attention": {"rope_theta": 200000, "type": "linear", "factor": 4.0},
            "sliding_attention": {"rope_theta": 20000}}})"}},
      {"dynamic",
       kLlama,
       {R"({"rope_scaling": {"type": "dynamic", "factor": 2.0}})",
        R"({"rope_parameters": {"rope_type": "dynamic", "factor": 2.0}})"}},
      {"dynamic past the context length",
       kLlama,
       {R"({"max_position_embeddings": 4, "rope_scaling": {"type": "dynamic", "factor": 2.0}})",
        R"({"max_position_embeddings": 4, "rope_parameters": {"rope_type": "dynamic", "factor": 2.0}})",
        R"({"max_position_embeddings": 4, "rope_scaling": {"type": "dynamic", "factor": 2.0},
            "rope_parameters": {"rope_type": "dynamic", "factor": 9.0}})"}},
      {"unknown type",
       kLlama,
       {R"({"rope_parameters": {"rope_type": "foo", "rope_theta": 10000}})",
        R"({"rope_parameters": {"type": "foo"}})"},
       "unsupported rotary type 'foo'"},
      // The classic object is refused by the family's own check, with its own text.
      {"unknown type, classic",
       kQwen3,
       {R"({"rope_scaling": {"type": "foo", "factor": 2.0}})"},
       "unsupported type 'foo'"},
      {"unknown type in a layer kind",
       kGemma3,
       {R"({"rope_parameters": {"full_attention": {"rope_type": "foo"},
            "sliding_attention": {"rope_theta": 20000}}})"},
       "rope_parameters.full_attention.rope_type: unsupported rotary type 'foo'"},
      {"scaling on layers that take none",
       kGemma3,
       {R"({"rope_parameters": {"full_attention": {"rope_theta": 200000},
            "sliding_attention": {"rope_theta": 20000, "rope_type": "linear", "factor": 2}}})"},
       "rope_parameters.sliding_attention.rope_type: rotary type 'linear' with scaling settings "
       "is not read by model type 'gemma3_text'"},
      {"unknown layer kind",
       kGemma3,
       {R"({"rope_parameters": {"full_attention": {"rope_theta": 200000},
            "chunked_attention": {"rope_theta": 20000}}})"},
       "rope_parameters.chunked_attention: layer kind 'chunked_attention'"},
      {"layer kinds for a family with one",
       kLlama,
       {R"({"rope_parameters": {"full_attention": {"rope_theta": 200000},
            "sliding_attention": {"rope_theta": 20000}}})"},
       "model type 'llama'"},
  };
}

// Compares computed output instead of parsed fields, so a setting that is parsed but never reaches
// the layer cannot hide behind a matching configuration.
TEST(ConfigurationLayout, EveryRotarySpellingBuildsTheSameTablesOrIsRefused) {
  const auto x = fixedInput();
  for (const auto& c : spellingCases()) {
    SCOPED_TRACE(c.name);
    // Refused groups end here, since there are no tables to compare. buildError gives empty text
    // when a model builds, so a wrongly accepted spelling fails the search below.
    if (!c.refusal.empty()) {
      for (const auto& s : c.spellings) {
        std::string error = buildError(withKeys(c.base, s));
        EXPECT_NE(error.find(c.refusal), std::string::npos) << s << "\n -> " << error;
      }
      continue;
    }
    auto first = rotaryLayers(withKeys(c.base, c.spellings[0]), x);
    // Without this, a model in which no rotary layer was found would pass, because the comparison
    // loop would have nothing to run over.
    ASSERT_FALSE(first.empty());
    for (size_t i = 1; i < c.spellings.size(); ++i) {
      const std::string& s = c.spellings[i];
      std::vector<RotaryLayer> other;
      // Names the spelling when building throws; otherwise the exception would end the test
      // without telling which entry of the group caused it.
      ASSERT_NO_THROW(other = rotaryLayers(withKeys(c.base, s), x)) << s;
      // Stops before the loop below, which indexes both lists with the same counter.
      ASSERT_EQ(other.size(), first.size()) << s;
      for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(other[k].path, first[k].path);
        // Exactly zero, with no tolerance: equal settings should lead to the same arithmetic on
        // the same input, so even a small difference points to a setting read differently.
        EXPECT_EQ(maxDifference(other[k].rotated, first[k].rotated), 0.0f)
            << s << " at " << first[k].path;
      }
    }
  }
}

// The spellings do not all collapse into one table: the settings change what is computed.
TEST(ConfigurationLayout, TheSettingsReachTheTables) {
  // The counterpart of the test above. If all settings were ignored, each group of spellings would
  // still agree with itself, so here different settings must give different output.
  const auto x = fixedInput();
  auto plain = rotaryLayers(kLlama, x);
  auto based = rotaryLayers(withKeys(kLlama, R"({"rope_parameters": {"rope_theta": 50000}})"), x);
  auto linear = rotaryLayers(
      withKeys(kLlama, R"({"rope_parameters": {"rope_type": "linear", "factor": 2.0}})"), x);
  // The base has a single decoder layer, so there is one rotary layer, and index 0 below is that
  // one in each of these models.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_GT(maxDifference(plain[0].rotated, based[0].rotated), 1e-3f);
  EXPECT_GT(maxDifference(plain[0].rotated, linear[0].rotated), 1e-3f);
  // Dynamic scaling turns like the plain layer until a call passes the context length.
  auto dynamic = [&](int context) {
    // The context length is spliced into the text as a number, so the two calls below differ in
    // nothing else.
    return rotaryLayers(
        withKeys(kLlama, R"({"max_position_embeddings": )" + std::to_string(context) +
                             R"(, "rope_parameters": {"rope_type": "dynamic", "factor": 2.0}})"),
        x);
  };
  // The input has 8 positions. A context of 8 is filled but not passed, so the output matches the
  // plain layer; a context of 7 is passed by one position and the scaling shows. The pair pins the
  // boundary from both sides.
  EXPECT_LT(maxDifference(plain[0].rotated, dynamic(8)[0].rotated), 1e-6f);
  EXPECT_GT(maxDifference(plain[0].rotated, dynamic(7)[0].rotated), 1e-4f);
  auto gemma = rotaryLayers(withKeys(kGemma3, R"({"rope_parameters": {
      "full_attention": {"rope_theta": 200000}, "sliding_attention": {"rope_theta": 20000}}})"),
                            x);
  // One rotary layer for each of the two decoder layers. They are of different kinds with bases
  // 200000 and 20000, so their outputs have to differ.
  ASSERT_EQ(gemma.size(), 2u);
  EXPECT_GT(maxDifference(gemma[0].rotated, gemma[1].rotated), 1e-3f);
}

// Looks at the keys themselves, without building a model, which is why a configuration with no
// layer sizes is enough here.
TEST(ConfigurationLayout, NormalisedKeysAreTheClassicOnes) {
  auto n = normalizedConfiguration(parseJSON(R"({"model_type": "phimoe",
      "max_position_embeddings": 4096,
      "rope_parameters": {"rope_theta": 1e6, "rope_type": "longrope", "short_factor": [1],
        "long_factor": [2], "original_max_position_embeddings": 1024,
        "partial_rotary_factor": 0.5}})"));
  // The base and the partial factor move from the nested object to the top level, where the
  // classic layout has them.
  EXPECT_EQ(n["rope_theta"], JSONValue(1e6));
  EXPECT_EQ(n["partial_rotary_factor"], JSONValue(0.5));
  // The pretraining length ends up in two places, here at the top level and again inside
  // "rope_scaling" below, so a family can read it from either one.
  EXPECT_EQ(n["original_max_position_embeddings"], JSONValue(1024));
  // The type is written under both names, so a family that looks up only "type" or only
  // "rope_type" finds it.
  EXPECT_EQ(n["rope_scaling"]["type"], JSONValue("longrope"));
  EXPECT_EQ(n["rope_scaling"]["rope_type"], JSONValue("longrope"));
  EXPECT_EQ(n["rope_scaling"]["original_max_position_embeddings"], JSONValue(1024));
  // The base now lives at the top level, and it is left out of the scaling object so that it is
  // not stated twice.
  EXPECT_FALSE(n["rope_scaling"].find("rope_theta"));
  // Families that read the nested object themselves still find it.
  EXPECT_TRUE(n.find("rope_parameters"));

  // Nested under "text_config", with the text model's own type.
  auto g = normalizedConfiguration(parseJSON(R"({"model_type": "gemma3", "text_config": {
      "model_type": "gemma3_text", "rope_parameters": {
        "full_attention": {"rope_theta": 1e6, "rope_type": "default"},
        "sliding_attention": {"rope_theta": 1e4, "rope_type": "default"}}}})"));
  // Full attention feeds "rope_theta" and sliding attention feeds "rope_local_base_freq". Both
  // land inside "text_config", next to the object they came from, not on the outer level.
  EXPECT_EQ(g["text_config"]["rope_theta"], JSONValue(1e6));
  EXPECT_EQ(g["text_config"]["rope_local_base_freq"], JSONValue(1e4));
  // Both kinds have the default type, so there is no scaling to express and no "rope_scaling"
  // object is made.
  EXPECT_FALSE(g["text_config"].find("rope_scaling"));

  // Two kinds feeding one key must agree on it.
  auto olmo = [](const char* slidingTheta) {
    // The full-attention base is fixed at 5e5 and the sliding one is pasted in as text. This
    // family has one base key for both kinds, so "5e5" agrees and "1e4" conflicts.
    return normalizedConfiguration(parseJSON(std::string(R"({"model_type": "olmo3",
        "rope_parameters": {"full_attention": {"rope_theta": 5e5},
        "sliding_attention": {"rope_theta": )") +
                                             slidingTheta + "}}}"));
  };
  EXPECT_EQ(olmo("5e5")["rope_theta"], JSONValue(5e5));
  try {
    olmo("1e4");
    // Reached only if nothing was thrown. The catch below then checks that the message names the
    // sliding entry, the second of the two values for the shared key.
    ADD_FAILURE() << "two bases for one key were accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_NE(std::string(e.what()).find("rope_parameters.sliding_attention.rope_theta"),
              std::string::npos)
        << e.what();
  }
}

// Gemma 4 reads its kinds itself; the step only holds them to the types it builds.
TEST(ConfigurationLayout, KindsAFamilyReadsItselfStayAndAreHeldToItsTypes) {
  // Builds the same two-kind configuration with a chosen type for full attention, so the accepted
  // and the refused call differ in that one word.
  auto gemma4 = [](const char* fullType) {
    return normalizedConfiguration(
        parseJSON(std::string(R"({"model_type": "gemma4_text",
        "rope_parameters": {"full_attention": {"rope_type": ")") +
                  fullType +
                  R"(", "rope_theta": 1e6, "partial_rotary_factor": 0.25},
        "sliding_attention": {"rope_type": "default", "rope_theta": 1e4}}})"));
  };
  auto n = gemma4("proportional");
  // The nested object keeps its type, and the two checks below show that no flat keys are derived
  // from it, unlike for the families that need the classic layout.
  EXPECT_EQ(n["rope_parameters"]["full_attention"]["rope_type"], JSONValue("proportional"));
  EXPECT_FALSE(n.find("rope_scaling"));
  EXPECT_FALSE(n.find("rope_theta"));
  try {
    gemma4("yarn");
    ADD_FAILURE() << "a type the family does not build was accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "rope_parameters.full_attention.rope_type: rotary type 'yarn' is not read by "
                  "model type 'gemma4_text' for full_attention layers"),
              std::string::npos)
        << e.what();
  }
}

// A folder normalised as accepted (empty `refusal`) or refused with that text.
struct RefusalCase {
  const char* json;
  const char* refusal;  // empty: accepted
};

// Only normalises and builds no model, so a case can leave out sizes and other required keys. An
// expected refusal has to be a ModelFactoryError; another exception type is not caught here and
// fails the test.
void expectRefusals(const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Tests the first character: a string that starts with its terminator is empty, which marks a
    // case that has to pass.
    if (!*c.refusal) {
      EXPECT_NO_THROW(normalizedConfiguration(parseJSON(c.json)));
      continue;
    }
    try {
      normalizedConfiguration(parseJSON(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const ModelFactoryError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

// Families that rotate by the plain base only refuse a scaling in either layout rather than
// drop it; the plain type, and families that build scalings, pass.
TEST(ConfigurationLayout, AScalingTheFamilyDoesNotBuildIsRefused) {
  // The first two cases state the scaling in the nested and in the classic layout, and both are
  // refused under the name "rope_scaling". The third sits in "text_config", so the message carries
  // that prefix and names the inner model type, not the outer "x".
  expectRefusals({
      {R"({"model_type": "helium", "rope_parameters": {"rope_type": "yarn", "factor": 4.0,
           "rope_theta": 1e4}})",
       "rope_scaling: model type 'helium' builds no rotary scaling"},
      {R"({"model_type": "glm4", "rope_scaling": {"type": "linear", "factor": 2.0}})",
       "rope_scaling: model type 'glm4' builds no rotary scaling"},
      {R"({"model_type": "x", "text_config": {"model_type": "nemotron_h",
           "rope_scaling": {"rope_type": "dynamic", "factor": 2.0}}})",
       "text_config.rope_scaling: model type 'nemotron_h' builds no rotary scaling"},
      {R"({"model_type": "helium", "rope_parameters": {"rope_type": "default", "rope_theta": 1e4}})",
       ""},
      {R"({"model_type": "ernie4_5", "rope_theta": 5e5})", ""},
      {R"({"model_type": "llama", "rope_parameters": {"rope_type": "yarn", "factor": 4.0,
           "rope_theta": 1e4, "original_max_position_embeddings": 64}})",
       ""},
  });
}

// Families whose blocks compute one activation refuse another name in the key the reference
// reads (on the top level or in "text_config"); that activation's names, null, and families
// that read the key themselves pass.
TEST(ConfigurationLayout, AnActivationTheFamilyDoesNotComputeIsRefused) {
  // The bitnet case with "silu" shows that the expected name depends on the family: olmo2 accepts
  // it while bitnet computes relu2. "swish" passes for llama as another name for silu. For
  // nemotron_h the two cases use "mlp_hidden_act" and "mamba_hidden_act", and the "gelu" in the
  // second one is let through.
  expectRefusals({
      {R"({"model_type": "olmo2", "hidden_act": "gelu"})",
       "hidden_act: model type 'olmo2' computes silu only, found \"gelu\""},
      {R"({"model_type": "minimax", "hidden_act": "gelu"})",
       "hidden_act: model type 'minimax' computes silu only, found \"gelu\""},
      {R"({"model_type": "bitnet", "text_config": {"model_type": "bitnet", "hidden_act": "relu"}})",
       "text_config.hidden_act: model type 'bitnet' computes relu2 only, found \"relu\""},
      {R"({"model_type": "bitnet", "hidden_act": "silu"})",
       "hidden_act: model type 'bitnet' computes relu2 only"},
      {R"({"model_type": "olmo2", "hidden_act": "silu"})", ""},
      {R"({"model_type": "qwen2", "hidden_act": "gelu"})", ""},  // read by the family
      {R"({"model_type": "phimoe", "hidden_act": "gelu"})", ""},
      {R"({"model_type": "llama", "hidden_act": "swish"})", ""},
      {R"({"model_type": "llama", "hidden_act": null})", ""},
      {R"({"model_type": "nemotron_h", "mlp_hidden_act": "silu"})", ""},
      {R"({"model_type": "nemotron_h", "mamba_hidden_act": "gelu"})", ""},
      {R"({"model_type": "qwen3_5", "text_config": {"model_type": "qwen3_5_text", "hidden_act": "relu"}})",
       ""},
      {R"({"model_type": "starcoder2", "hidden_act": "gelu"})", ""},
  });
}

TEST(ConfigurationLayout, FloatMarkersReadAsNumbers) {
  // Covers markers inside a list and directly under a key, so the replacement has to walk into
  // nested values. "d" has a second key and "e" holds text that is not one of the accepted
  // spellings.
  auto v = decodedFloatMarkers(parseJSON(R"({"a": [0.0, {"__float__": "Infinity"}],
      "b": {"__float__": "-Infinity"}, "c": {"__float__": "NaN"},
      "d": {"__float__": "Infinity", "other": 1}, "e": {"__float__": "inf"}})"));
  // Equality works for infinities but not for NaN, which is unequal even to itself, so "c" is
  // tested with isnan below.
  EXPECT_EQ(v["a"][1].asDouble(), INFINITY);
  EXPECT_EQ(v["b"].asDouble(), -INFINITY);
  EXPECT_TRUE(std::isnan(v["c"].asDouble()));
  // Objects that are not exactly a marker stay objects, as the reference framework keeps them.
  EXPECT_TRUE(v["d"].isObject());
  // "inf" is not taken as a short form of "Infinity", so the object is kept as it is.
  EXPECT_TRUE(v["e"].isObject());
}

// Folders written by transformers 5's save_pretrained (scripts/oracle/hub_rope_layouts.py):
// each rotary layer rotates the fixed input as the reference's own rotary embedding does.
TEST(ConfigurationLayout, TransformersFoldersRotateAsTheReference) {
  // Counts the folders compared, because the loop alone would pass if the directory held none with
  // tables.
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    const fs::path tables = entry.path() / "rotary.json";
    // Folders without reference tables have nothing to compare with and are not counted.
    if (!fs::exists(tables)) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    auto reference = readJSON5File(tables);
    auto configuration =
        parseJSON(writeJSON(readJSON5File(entry.path() / "config.json")));  // the file, as read
    // The input shape comes from the reference file, not from the constants above, since each
    // folder's model may have its own head size.
    const int headDim = static_cast<int>(reference["head_dim"].asInt());
    const int positions = static_cast<int>(reference["positions"].asInt());
    std::vector<float> xs;
    for (const auto& v : reference["x"].asArray()) xs.push_back(static_cast<float>(v.asDouble()));
    auto x = mx::array(xs.data(), {1, 1, positions, headDim}, mx::float32);

    // Turned back into text for the registry. The layout is left as the folder has it, so the path
    // from raw configuration to rotary layer is the one being checked.
    const std::string bytes = writeJSON(configuration);
    auto layers = rotaryLayers(bytes, x);
    ASSERT_FALSE(layers.empty());
    // Used only when the reference has one table per layer kind; with a single "default" table the
    // list is never indexed.
    const JSONValue& kinds = configuration["layer_types"];
    for (const auto& layer : layers) {
      std::string kind = "default";
      // With several tables, the decoder layer number picks the kind: for "layers.3." it is entry
      // 3 of the list. This needs a number in the module path, since the -1 for a missing one
      // names no entry.
      if (!reference["rotated"].find("default")) kind = kinds[layer.layer].asString();
      std::vector<float> expected;
      for (const auto& v : reference["rotated"][kind].asArray())
        expected.push_back(static_cast<float>(v.asDouble()));
      // A small tolerance, unlike the exact match between spellings, because the two sides come
      // from different frameworks whose float arithmetic rounds differently.
      EXPECT_LT(maxDifference(layer.rotated, expected), 2e-5f) << layer.path << " (" << kind << ")";
    }
    ++checked;
  }
  // A lower bound, so adding folders needs no change here, while losing some of the present ones
  // makes the test fail.
  EXPECT_GE(checked, 11);
}

TEST(ConfigurationLayout, TransformersInfinityReadsAsANumber) {
  auto bytes = writeJSON(readJSON5File(kFixtures / "mamba2_infinity/config.json"));
  // Makes sure the file really holds a marker; with a plain number in its place, the checks below
  // would prove nothing about decoding.
  ASSERT_NE(bytes.find("__float__"), std::string::npos);
  auto n = readNormalizedConfiguration(bytes);
  EXPECT_EQ(n["time_step_limit"][1].asDouble(), INFINITY);
  // Passes the raw text with the marker still in it, so the factory has to decode the marker
  // itself when it builds the model.
  EXPECT_NO_THROW(LLMTypeRegistry::shared()->createModel(bytes, "mamba2"));
}

}  // namespace
}  // namespace corlith
