// The rotation-quantized loader on the tiny dense and mixture-of-experts folders: detection,
// the configuration, logits against the same Qwen3.5 model loaded from float32 weights with the
// rotations folded in, the load phases and the prepared checkpoint across loads.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "paro_test_support.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "runtime/input/chat_conventions_registry.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/base_configuration.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/quantize.h"
#include "runtime/paro/paro_quant_error.h"
#include "runtime/paro/paro_quant_loader.h"
#include "runtime/paro/prepared_checkpoint.h"
#include "runtime/tools/tool_call_format.h"
#include "support/model_folder.h"

namespace corlith::paro {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_data::dataFolder;
using test_data::maxDiff;
using test_data::readText;
using test_support::ScratchFolder;
using test_support::writeText;

// Encodes bytes as ids; its template renders the message count, or fails when told to.
class ByteTokenizer : public Tokenizer {
 public:
  // The flag makes applyChatTemplate throw, which drives the input processor onto its fallback
  // path.
  explicit ByteTokenizer(bool templateFails = false) : templateFails_(templateFails) {}
  std::vector<int> encode(const std::string& text, bool special) const override {
    // With special tokens, "ab" becomes {1, 97, 98}. Reading the text as unsigned char keeps bytes
    // above 127 from turning into negative ids.
    std::vector<int> out;
    if (special) out.push_back(1);
    for (unsigned char c : text) out.push_back(c);
    return out;
  }
  std::string decode(const std::vector<int>&, bool) const override { return ""; }
  std::optional<int> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>& messages,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    // A working template gives a single id, the number of messages, so its output cannot be
    // mistaken for the joined text, which has one id per byte.
    if (templateFails_) throw std::runtime_error("template failed");
    return {static_cast<int>(messages.size())};
  }

 private:
  bool templateFails_;
};

class ByteTokenizerLoader : public TokenizerLoader {
 public:
  // The path is ignored, so the test folders need no tokenizer files.
  std::shared_ptr<const Tokenizer> load(const fs::path&) const override {
    return std::make_shared<ByteTokenizer>();
  }
};

const std::vector<int> kPrompt = {1, 17, 42, 99, 200, 3, 250, 128};

mx::array logitsOf(LanguageModel& model) {
  // Adds a batch axis of one, giving shape [1, 8]. The empty cache argument below makes this a
  // full pass over the prompt.
  auto tokens = mx::array(kPrompt.data(), {1, static_cast<int>(kPrompt.size())}, mx::int32);
  auto logits = model.callAsFunction(tokens, {});
  mx::eval(logits);
  return logits;
}

mx::array logitsOf(ModelContainer& container) {
  // The inner logitsOf evaluates its result, so the model's work is finished before perform
  // returns and only computed logits leave the container.
  return container.perform([](ModelContext& context) { return logitsOf(*context.model); });
}

int lastToken(const mx::array& logits) {
  // Logits have shape [1, positions, vocabulary]. Taking index 7 of 8 on axis 1 drops that axis,
  // so argmax leaves the single id that item needs.
  auto last = mx::take(logits, logits.shape(1) - 1, 1);
  auto id = mx::argmax(last, -1);
  mx::eval(id);
  return id.item<int>();
}

// A copy of a data folder (loads write their cache into it).
void copyFolder(const std::string& name, const fs::path& to) {
  for (const auto& e : fs::directory_iterator(dataFolder() / name))
    fs::copy_file(e.path(), to / e.path().filename());
}

std::vector<std::string> paroLines(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  // Only the loader's own records count. Lines that other parts log during the same load would
  // otherwise upset the checks.
  for (const auto& r : sink.records())
    if (r.subsystem == "tesserix" && r.category == "paroquant") out.push_back(r.message);
  return out;
}

bool logged(const std::vector<std::string>& lines, const std::string& head) {
  // Only the start of a line is compared, so whatever follows the fixed text, such as a count or a
  // path, does not matter.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(head); });
}

// The phase names of the phase line, in order.
std::vector<std::string> phases(const std::vector<std::string>& lines) {
  // Reads entries of the form name=value separated by spaces and stops at the total. After the
  // heading, "a=1 b=2 total=3" gives {a, b}. Only the first phase line is used.
  for (const auto& l : lines) {
    if (!l.starts_with("ParoQuant load phases: ")) continue;
    std::vector<std::string> names;
    size_t at = std::string("ParoQuant load phases: ").size();
    while (at < l.size()) {
      auto eq = l.find('=', at), space = l.find(' ', at);
      std::string name = l.substr(at, eq - at);
      if (name == "total") break;
      names.push_back(name);
      // An entry with no space after it is the last one, so the position moves to the end and the
      // loop stops even without a total.
      at = space == std::string::npos ? l.size() : space + 1;
    }
    return names;
  }
  // A load that logged no phase line gives an empty list, which equals none of the expected lists.
  return {};
}

std::shared_ptr<ModelContainer> load(const fs::path& folder,
                                     std::optional<ToolCallFormat> format = std::nullopt) {
  // No conventions are passed, so the tool call format comes from the argument or, when that is
  // empty, from the model.
  ByteTokenizerLoader tokenizers;
  return loadParoQuantModel(folder, *LLMTypeRegistry::shared(), tokenizers, format);
}

// ---- detection and configuration ---------------------------------------------------------

TEST(ParoQuantDetection, MethodArchitectureAndTopLevelOnly) {
  struct Case {
    const char* config;
    bool supported;
  } cases[] = {
      {R"({"architectures":["Qwen3_5ForConditionalGeneration"],"quantization_config":{"quant_method":"paroquant"}})",
       true},
      {R"({"architectures":["X","Qwen3_5MoeForConditionalGeneration"],"quantization_config":{"quant_method":"paroquant"}})",
       true},
      {R"({"architectures":["Qwen3_5ForConditionalGeneration"],"quantization_config":{"quant_method":"ParoQuant"}})",
       false},
      {R"({"architectures":["Qwen3_5ForConditionalGeneration"],"quantization_config":{"quant_method":"awq"}})",
       false},
      {R"({"architectures":["LlamaForCausalLM"],"quantization_config":{"quant_method":"paroquant"}})",
       false},
      {R"({"quantization_config":{"quant_method":"paroquant"}})", false},
      {R"({"architectures":["Qwen3_5ForConditionalGeneration",1],"quantization_config":{"quant_method":"paroquant"}})",
       false},
      {R"({"architectures":["Qwen3_5ForConditionalGeneration"],"text_config":{"quantization_config":{"quant_method":"paroquant"}}})",
       false},
      {R"([1])", false},
      {R"({"architectures":)", false},
  };
  // The method name is case-sensitive, and one matching architecture among several strings is
  // enough. An entry that is not a string spoils the whole list, and a quantization record found
  // only inside text_config does not count. Broken JSON means unsupported, not an exception.
  for (const auto& c : cases) {
    // The path does not exist, so the answer has to come from the configuration text alone.
    EXPECT_EQ(isSupportedParoQuantModel("/nowhere", c.config), c.supported) << c.config;
    if (c.supported) continue;
    ScratchFolder folder;
    writeText(folder / "config.json", c.config);
    EXPECT_FALSE(isParoQuantModel(folder.path()));
    // The loader repeats the check itself. Whatever the reason a folder was turned down, even
    // unreadable JSON, the caller gets the same unsupported-model error and not a parse error.
    try {
      load(folder.path());
      ADD_FAILURE() << "loaded " << c.config;
    } catch (const ParoQuantError& e) {
      EXPECT_EQ(e.message(), "The custom ParoQuant loader only supports z-lab/Qwen3.5-4B-PARO");
    }
  }
  // A folder that is not there answers false and does not throw.
  EXPECT_FALSE(isParoQuantModel("/nowhere"));
  EXPECT_TRUE(isParoQuantModel(dataFolder() / "paro_dense"));
  EXPECT_TRUE(isParoQuantModel(dataFolder() / "paro_moe"));
}

TEST(ParoQuantError, Texts) {
  struct Case {
    ParoQuantError error;
    const char* text;
  } cases[] = {
      {ParoQuantError::missingTensor("a.theta"), "Missing required ParoQuant tensor: a.theta"},
      {ParoQuantError::invalidTensorShape("a.pairs", {8, 2048}, {8, 1024}),
       "Invalid ParoQuant tensor shape for a.pairs: expected [8, 2048], got [8, 1024]"},
      {ParoQuantError::rotationLayerNotFound("a"),
       "Unable to find ParoQuant rotation layer in model: a"},
      {ParoQuantError::rotationLayerTypeMismatch("a", "RMSNorm"),
       "ParoQuant rotation layer a is not a Linear-compatible module: RMSNorm"},
      {ParoQuantError::rotationLayerPatchFailed("a"),
       "Failed to replace ParoQuant layer with RotateQuantizedLinear: a"},
      {ParoQuantError::unsupportedRotationGeometry("a", "why"),
       "Unsupported ParoQuant rotation geometry at a: why"},
      {ParoQuantError::missingConfig(),
       "Missing quantization_config in config.json for ParoQuant model"},
      {ParoQuantError::unsupportedModel(),
       "The custom ParoQuant loader only supports z-lab/Qwen3.5-4B-PARO"},
  };
  // Shapes are passed expected first, found second: {8, 2048} then {8, 1024} must print in that
  // order.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(ParoQuantConfig, IntegersOrDefaults) {
  struct Case {
    const char* config;
    std::optional<ParoQuantConfig> expected;
  } cases[] = {
      {R"({"quantization_config":{"quant_method":"paroquant"}})", ParoQuantConfig{4, 128, 8}},
      {R"({"quantization_config":{"bits":2,"group_size":64,"krot":4}})", ParoQuantConfig{2, 64, 4}},
      {R"({"quantization_config":{"group_size":"64","bits":4.5}})", ParoQuantConfig{4, 128, 8}},
      {R"({"quantization_config":{"group_size":0}})", ParoQuantConfig{4, 0, 8}},
      {R"({"quantization_config":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(nope)", std::nullopt},
  };
  // Each field falls back on its own to 4 bits, group size 128 or krot 8. The string "64" and the
  // fraction 4.5 are not integers and so give the defaults, while 0 is one and is kept, leaving
  // its refusal to the geometry check in patching. A missing record, one that is not an object, or
  // unreadable JSON gives no configuration at all.
  for (const auto& c : cases) EXPECT_EQ(readParoQuantConfig(c.config), c.expected) << c.config;
}

TEST(ParoQuantConfig, TextConfigLiftedUnderTheTopLevelModelType) {
  auto root = parseJSON(R"({"model_type":"qwen3_5","eos_token_id":3,
                            "text_config":{"model_type":"qwen3_5_text","eos_token_id":7}})");
  // The nested fields replace the top-level ones, so the end token 7 wins over 3. The model type
  // is the exception and stays "qwen3_5", not "qwen3_5_text".
  auto lifted = flattenParoQuantTextConfig(root.asObject());
  auto base = BaseConfiguration::decode(JSONValue(lifted));
  EXPECT_EQ(base.modelType, "qwen3_5");
  EXPECT_EQ(base.effectiveEOSTokenIds(), (std::set<int64_t>{7}));
  // The nested object stays in place after the lift.
  EXPECT_TRUE(lifted.contains("text_config"));
  // A text_config that is not an object has nothing to lift, so the configuration comes back
  // unchanged.
  auto plain = parseJSON(R"({"model_type":"x","text_config":3})").asObject();
  EXPECT_EQ(JSONValue(flattenParoQuantTextConfig(plain)), JSONValue(plain));
}

TEST(ParoQuantInputProcessor, TemplateFailureFallsBackToJoinedContents) {
  std::vector<TemplateMessage> messages = {
      JSONObject{{"role", "system"}, {"content", "ab"}},
      JSONObject{{"role", "user"}, {"content", JSONValue::array({JSONValue("skipped")})}},
      JSONObject{{"role", "user"}, {"content", "c"}},
  };
  auto configuration = ModelConfiguration::directory("/models/x");
  ParoQuantInputProcessor failing(std::make_shared<ByteTokenizer>(true), configuration,
                                  std::make_shared<DefaultMessageGenerator>());
  // The fallback joins the plain string contents with a blank line and encodes the result with
  // special tokens. The second message holds a list, so it is left out along with its separator:
  // "ab" and "c" give 1, a, b, two newlines, c.
  auto input = failing.prepare(UserInput::fromMessages(messages));
  auto tokens = input.text.tokens;
  // MLX arrays are lazy, so the ids must be evaluated before their memory is read.
  mx::eval(tokens);
  EXPECT_EQ(std::vector<int>(tokens.data<int>(), tokens.data<int>() + tokens.size()),
            (std::vector<int>{1, 'a', 'b', '\n', '\n', 'c'}));
  ParoQuantInputProcessor working(std::make_shared<ByteTokenizer>(false), configuration,
                                  std::make_shared<DefaultMessageGenerator>());
  auto rendered = working.prepare(UserInput::fromMessages(messages)).text.tokens;
  // One id can only be the template's output. The joined text would have given six.
  EXPECT_EQ(rendered.shape(), (mx::Shape{1}));
}

// ---- loading -------------------------------------------------------------------------------

class ParoFolder : public ::testing::TestWithParam<std::string> {};

// The rotated model against the plain float32 Qwen3.5 model whose weights have the rotations
// folded in; the rotated layers and blocks are in place.
TEST_P(ParoFolder, LogitsEqualTheFoldedFloatModel) {
  ScratchFolder folder, folded;
  copyFolder(GetParam(), folder.path());
  fs::copy_file(dataFolder() / (GetParam() + "_folded.json"), folded / "config.json");
  fs::copy_file(dataFolder() / (GetParam() + "_folded.safetensors"), folded / "model.safetensors");
  // The reference goes through the ordinary text loader, so it shares none of the conversion,
  // patching or rotation steps under test.
  auto reference = loadTextModel(folded.path());
  auto container = load(folder.path());
  // The cache may still be being written after load returns. Waiting here keeps that write from
  // running on into the end of the test, when the scratch folder is done with.
  waitForPreparedCheckpointWrites();
  auto expected = logitsOf(*reference.model);
  auto actual = logitsOf(*container);
  ASSERT_EQ(actual.shape(), expected.shape());
  EXPECT_LT(maxDiff(actual, expected), 1e-4f);

  int rotated = 0, blocks = 0;
  container->perform([&](ModelContext& context) {
    for (const auto& [path, module] : context.model->namedModules()) {
      // Each comparison adds 0 or 1, which counts the modules of that type.
      rotated += module->typeName() == "RotateQuantizedLinear";
      blocks += module->typeName() == "RotateSwitchGLU";
    }
  });
  // Matching logits alone would not show that the rotated types are in use, so the module tree is
  // checked too. The dense folder must contain no expert block at all.
  EXPECT_GT(rotated, 10);
  EXPECT_EQ(blocks, GetParam() == "paro_moe" ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Tiny, ParoFolder, ::testing::Values("paro_dense", "paro_moe"));

TEST(ParoQuantLoad, ConfigurationFromTheFolder) {
  ScratchFolder folder;
  copyFolder("paro_dense", folder.path());
  auto container = load(folder.path());
  auto configuration = container->configuration();
  EXPECT_EQ(configuration.eosTokenIds, (std::set<int64_t>{1, 2}));  // generation_config.json's
  EXPECT_EQ(configuration.toolCallFormat, ToolCallFormat::qwen35);  // the model's own
  // The model has to come with the processor that can fall back when the template fails, not with
  // a general one.
  EXPECT_TRUE(std::dynamic_pointer_cast<const ParoQuantInputProcessor>(container->processor()));
  container->perform([](ModelContext& context) { EXPECT_FALSE(context.model->training()); });
  waitForPreparedCheckpointWrites();

  // With generation_config.json gone, the end tokens have to come from the model configuration,
  // where the lifted text_config value applies.
  fs::remove(folder / "generation_config.json");
  auto plain = load(folder.path(), ToolCallFormat::json);
  EXPECT_EQ(plain->configuration().eosTokenIds, (std::set<int64_t>{7}));  // text_config's
  EXPECT_FALSE(plain->configuration().stopStrings.has_value());
  // A format passed by the caller is used in place of the model's own.
  EXPECT_EQ(plain->configuration().toolCallFormat, ToolCallFormat::json);
  waitForPreparedCheckpointWrites();
}

TEST(ParoQuantLoad, ConventionsRegistryWinsOverTheModel) {
  struct JsonTools : ChatConventionsResolving {
    std::optional<ToolCallFormatName> toolCallFormat(const std::string&,
                                                     const std::string& type) const override {
      // Answers only for the top-level model type. If the loader passed on the nested text type,
      // this would give nothing and the check for json would fail.
      return type == "qwen3_5" ? std::optional<ToolCallFormatName>("json") : std::nullopt;
    }
  };
  ChatConventionsRegistry conventions({std::make_shared<JsonTools>()});
  ScratchFolder folder;
  copyFolder("paro_dense", folder.path());
  ByteTokenizerLoader tokenizers;
  auto container = loadParoQuantModel(folder.path(), *LLMTypeRegistry::shared(), tokenizers,
                                      std::nullopt, conventions);
  EXPECT_EQ(container->configuration().toolCallFormat, ToolCallFormat::json);
  // The caller's format comes before the registry, and the registry before the model's own: the
  // same conventions that gave json above are overruled here.
  auto given = loadParoQuantModel(folder.path(), *LLMTypeRegistry::shared(), tokenizers,
                                  ToolCallFormat::gemma, conventions);
  EXPECT_EQ(given->configuration().toolCallFormat, ToolCallFormat::gemma);
  waitForPreparedCheckpointWrites();
}

// Configuration faults found after detection: a lifted "text_config" whose quantization record
// replaces the top-level one with something unreadable, a model type without a creator.
TEST(ParoQuantLoad, ConfigurationFaults) {
  struct Case {
    std::function<void(JSONObject&)> edit;
    const char* caseName;
  } cases[] = {
      {[](JSONObject& config) {
         // Detection reads the top-level record, which is still sound, so the folder is accepted.
         // Lifting text_config then puts the number 1 in its place, and reading the configuration
         // finds no object. The nested object is edited as a copy and has to be set back.
         auto text = config.find("text_config")->asObject();
         text.set("quantization_config", 1);
         config.set("text_config", JSONValue(text));
       },
       "missingConfig"},
      {[](JSONObject& config) { config.set("model_type", "qwen9"); }, "unsupportedModelType"},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    copyFolder("paro_dense", folder.path());
    auto config = parseJSON(readText(folder / "config.json")).asObject();
    c.edit(config);
    writeText(folder / "config.json", writeJSON(JSONValue(config)));
    // Without this, a folder turned down at detection could be mistaken for one that fails later,
    // which is the case under test.
    ASSERT_TRUE(isParoQuantModel(folder.path()));
    try {
      load(folder.path());
      ADD_FAILURE() << c.caseName;
    } catch (const Error& e) {
      EXPECT_EQ(e.caseName(), c.caseName);
    }
  }
}

// Weights already in the MLX layout (here: a converted set as the folder's own file) skip the
// conversion but still pass its phase.
TEST(ParoQuantLoad, ConvertedWeightsLoadWithoutConversion) {
  ScratchFolder folder, converted;
  copyFolder("paro_moe", folder.path());
  auto reference = logitsOf(*load(folder.path()));
  waitForPreparedCheckpointWrites();
  // Only the configuration and the cache are copied, and the cache takes the name of an ordinary
  // weight file. The new folder has no prepared checkpoint, so the load goes down the raw path.
  fs::copy_file(folder / "config.json", converted / "config.json");
  fs::copy_file(folder / ParoQuantPreparedCheckpoint::fileName, converted / "model.safetensors");
  log::CapturingSink sink;
  auto container = load(converted.path());
  waitForPreparedCheckpointWrites();
  auto lines = paroLines(sink);
  EXPECT_FALSE(logged(lines, "Converted AutoAWQ weights"));
  // The third phase, after createModel and rawLoad, is still recorded although there is nothing to
  // convert.
  EXPECT_EQ(phases(lines)[2], "convertGraph");
  // Both models end up with the same tensors, so the logits must agree exactly, not just within a
  // tolerance.
  EXPECT_EQ(maxDiff(logitsOf(*container), reference), 0.0f);
}

// Decoding with caches (the compiled one-position step) continues the prompt as the full
// forward pass does.
TEST(ParoQuantLoad, CachedDecodingMatchesTheFullForward) {
  ScratchFolder folder;
  copyFolder("paro_moe", folder.path());
  auto container = load(folder.path());
  waitForPreparedCheckpointWrites();
  container->perform([](ModelContext& context) {
    auto& model = *context.model;
    // Computed without a cache, before any cached step, as the reference for each position.
    auto full = logitsOf(model);
    auto cache = model.newCache(nullptr);
    const int n = static_cast<int>(kPrompt.size());
    // Of the 8 prompt ids, the first 6 go in together and fill the cache. Positions 6 and 7 then
    // follow one at a time, so the second step also depends on what the first one left in the
    // cache.
    auto prefix = mx::array(kPrompt.data(), {1, n - 2}, mx::int32);
    mx::eval(model.callAsFunction(prefix, cache));
    for (int position = n - 2; position < n; ++position) {
      auto step = model.callAsFunction(mx::array(&kPrompt[position], {1, 1}, mx::int32), cache);
      // Cuts out one position and keeps all three axes, so the piece has the same [1, 1,
      // vocabulary] shape as the step's logits.
      auto expected = mx::slice(full, {0, position, 0}, {1, position + 1, full.shape(2)});
      EXPECT_LT(maxDiff(step, expected), 1e-5f) << "position " << position;
    }
  });
}

TEST(ParoQuantLoad, MissingParameterFailsTheLoad) {
  ScratchFolder folder;
  copyFolder("paro_dense", folder.path());
  auto tensors = mx::load_safetensors((folder / "model.safetensors").string()).first;
  // The final norm is not a rotated layer, so the patch checks have no complaint. The gap shows up
  // only when the weights are put into the model, hence a module error and not a ParoQuantError.
  tensors.erase("model.language_model.norm.weight");
  test_support::writeSafetensors(folder / "model.safetensors", tensors);
  EXPECT_THROW(load(folder.path()), nn::ModuleError);
}

// First load converts and writes the cache; the second reads it and gives the same token; a
// touched weight file makes it stale, a truncated one unreadable.
TEST(ParoQuantLoad, PreparedCheckpointAcrossLoads) {
  ScratchFolder folder;
  copyFolder("paro_moe", folder.path());
  // The two lists differ only near the start: a prepared load has preparedLoad where a raw one has
  // rawLoad, convertGraph and moePasses. From sanitize on, both take the same steps.
  const std::vector<std::string> raw = {"createModel", "rawLoad",    "convertGraph", "moePasses",
                                        "sanitize",    "patch",      "quantize",     "update",
                                        "rotState",    "quantizeIO", "eval"};
  const std::vector<std::string> prepared = {"createModel", "preparedLoad", "sanitize",
                                             "patch",       "quantize",     "update",
                                             "rotState",    "quantizeIO",   "eval"};
  int firstToken;
  mx::array firstLogits = mx::array(0.0f);
  {
    // Each block has its own sink, so the checks see the lines of one load only.
    log::CapturingSink sink;
    auto container = load(folder.path());
    // The line saying the cache was written is logged by the write itself, so the lines are
    // collected only after the write has ended.
    waitForPreparedCheckpointWrites();
    auto lines = paroLines(sink);
    EXPECT_TRUE(logged(lines, "ParoQuant config: bits=4, groupSize=32, krot=3"));
    EXPECT_TRUE(logged(lines, "Loaded 182 weight keys from safetensors"));
    EXPECT_TRUE(logged(lines, "Converted AutoAWQ weights to MLX format"));
    EXPECT_EQ(phases(lines), raw);
    EXPECT_TRUE(logged(lines, "Prepared Checkpoint written: "));
    firstLogits = logitsOf(*container);
    firstToken = lastToken(firstLogits);
  }
  // The next block needs the file. Stopping here shows a failed write as what it is and not as a
  // wrong list of phases.
  ASSERT_TRUE(fs::exists(folder / ParoQuantPreparedCheckpoint::fileName));
  {
    log::CapturingSink sink;
    auto container = load(folder.path());
    waitForPreparedCheckpointWrites();
    auto lines = paroLines(sink);
    EXPECT_TRUE(logged(lines, "Loaded "));
    // The ending tells the two sources apart, since the raw path also logs a line that starts with
    // "Loaded".
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Loaded ") && l.ends_with(" weight keys from the Prepared Checkpoint");
    }));
    EXPECT_EQ(phases(lines), prepared);
    EXPECT_FALSE(logged(lines, "Prepared Checkpoint written"));  // no write after a prepared load
    EXPECT_FALSE(logged(lines, "Prepared Checkpoint is stale") ||
                 logged(lines, "Prepared Checkpoint unreadable"));
    auto logits = logitsOf(*container);
    EXPECT_EQ(lastToken(logits), firstToken);
    // The cache holds the tensors the first load used, so the logits have to be identical and not
    // merely close.
    EXPECT_EQ(maxDiff(logits, firstLogits), 0.0f);
  }
  {
    // Same content, new modification time.
    fs::last_write_time(
        folder / "model.safetensors",
        fs::last_write_time(folder / "model.safetensors") + std::chrono::seconds(5));
    log::CapturingSink sink;
    auto container = load(folder.path());
    waitForPreparedCheckpointWrites();
    auto lines = paroLines(sink);
    EXPECT_TRUE(logged(lines, "Prepared Checkpoint is stale — re-converting"));
    // A stale cache is turned down without being loaded, so preparedLoad does not appear. The
    // fresh write that follows makes the cache current again, which the next block relies on.
    EXPECT_EQ(phases(lines), raw);
    EXPECT_TRUE(logged(lines, "Prepared Checkpoint written: "));
  }
  {
    const auto cache = folder / ParoQuantPreparedCheckpoint::fileName;
    // The weight files are untouched since the last write, so the cache is current by its manifest
    // and only its contents are damaged. The load has to fall back to converting and not fail.
    fs::resize_file(cache, fs::file_size(cache) / 2);
    log::CapturingSink sink;
    auto container = load(folder.path());
    waitForPreparedCheckpointWrites();
    auto lines = paroLines(sink);
    EXPECT_TRUE(logged(lines, "Prepared Checkpoint unreadable ("));
    EXPECT_EQ(phases(lines), raw);
    EXPECT_EQ(lastToken(logitsOf(*container)), firstToken);
  }
}

// Two loads of one folder at once both convert and both write; what is left is one whole,
// current cache file and no temporary file.
TEST(ParoQuantLoad, ConcurrentLoadsLeaveOneWholeCache) {
  ScratchFolder folder;
  copyFolder("paro_dense", folder.path());
  // Sized before the threads start, so the vector never reallocates while they run. Each thread
  // writes its own element, so no lock is needed.
  std::vector<int> tokens(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { tokens[i] = lastToken(logitsOf(*load(folder.path()))); });
  // The threads hold references to the folder and the tokens, so both must be joined before
  // anything is read. The wait below comes after them, when both loads have already asked for
  // their writes.
  for (auto& t : threads) t.join();
  waitForPreparedCheckpointWrites();
  EXPECT_EQ(tokens[0], tokens[1]);
  // A temporary file left behind would mean that one of the two writers did not finish or clean
  // up.
  for (const auto& e : fs::directory_iterator(folder.path()))
    EXPECT_FALSE(ParoQuantPreparedCheckpoint::isTemporaryFileName(e.path().filename().string()));
  // The cache is loaded against a manifest taken from the folder as it is now, so a result shows
  // that the surviving file is both current and readable.
  auto manifest = ParoQuantPreparedCheckpoint::currentManifest(folder.path());
  auto cached = ParoQuantPreparedCheckpoint::load(folder.path(), manifest);
  ASSERT_TRUE(cached);
  // The cache must hold converted names: the split in_proj_b is there, while the fused AutoAWQ
  // in_proj_qkv.qweight is gone.
  EXPECT_TRUE(cached->count("model.language_model.layers.0.linear_attn.in_proj_b.weight"));
  EXPECT_FALSE(cached->count("model.language_model.layers.0.linear_attn.in_proj_qkv.qweight"));
}

}  // namespace
}  // namespace corlith::paro
