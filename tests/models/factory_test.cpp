// The text-model factory's load sequence on tiny folders, the text input processor, and the
// known-model registry.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <atomic>

#include "models/gemma/translate_gemma3_message_generator.h"
#include "models/llama.h"
#include "models/llm_model_factory.h"
#include "models/llm_registry.h"
#include "models/llm_user_input_processor.h"
#include "models_test_support.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/tools/tool_call_format.h"
#include "support/model_folder.h"
#include "tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// A tokenizer whose output shows what it was given: encode returns one id per byte, and the chat
// template returns counts instead of text. The two flags choose how applyChatTemplate fails, and
// the tests may change them at any time through the loader's shared pointer.
class ScriptedTokenizer : public Tokenizer {
 public:
  bool hasTemplate = true;
  bool rejectsSystem = false;
  std::vector<int> encode(const std::string& text, bool) const override {
    std::vector<int> ids;
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  std::string decode(const std::vector<int>&, bool) const override { return ""; }
  std::optional<int> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  // The result is the number of messages, then the number of tools, or -1 when no tool list was
  // passed. One message with two tools gives {1, 2}.
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>& messages,
                                     const std::optional<std::vector<ToolSpec>>& tools,
                                     const std::optional<JSONObject>&) const override {
    if (!hasTemplate) throw TokenizerError::missingChatTemplate();
    // The role is looked up only while rejectsSystem is set; from then on each message must have
    // one, because the result of find is dereferenced unchecked.
    for (const auto& m : messages)
      if (rejectsSystem && m.find("role")->asString() == "system")
        throw std::runtime_error("no system role");
    return {static_cast<int>(messages.size()), tools ? static_cast<int>(tools->size()) : -1};
  }
};

// Hands out one shared tokenizer and records how it was asked. The records are mutable because
// load is const, and the counter is atomic so that calls from another thread are counted
// correctly.
class ScriptedLoader : public TokenizerLoader {
 public:
  std::shared_ptr<ScriptedTokenizer> tokenizer = std::make_shared<ScriptedTokenizer>();
  bool fails = false;
  mutable std::atomic<int> calls{0};
  mutable std::filesystem::path lastDirectory;
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const override {
    // Counted before the failure check, so a load that throws still shows up in calls.
    ++calls;
    lastDirectory = directory;
    if (fails) throw std::runtime_error("tokenizer files missing");
    return tokenizer;
  }
};

using test_models::factoryError;

// Each test gets its own float copy of the tiny llama model, so it may edit or delete files
// freely. The folder sits two levels deep because the model's name is taken from its last two path
// components.
class FactoryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = scratch / "org" / "tiny-llama";
    test_models::writeFloatTwin(test_models::tinyFolder("llama_tied"), folder);
  }
  // Rewrites the file on disk, so the change takes effect at the next load and not in a context
  // that is already loaded.
  void setConfigKey(const std::string& key, JSONValue value) {
    auto config = readJSON5File(folder / "config.json").asObject();
    config.set(key, std::move(value));
    test_support::writeText(folder / "config.json", writeJSON(config));
  }
  test_support::ScratchFolder scratch;
  std::filesystem::path folder;
  ScriptedLoader loader;
  // The fixture holds a reference and no share of ownership, so it relies on the shared factory
  // living longer than each test.
  const LLMModelFactory& factory = *LLMModelFactory::shared();
};

TEST_F(FactoryLoad, LoadsAFolderIntoAContext) {
  auto context = factory.load(folder, loader);
  EXPECT_FALSE(context.model->training());
  EXPECT_TRUE(std::dynamic_pointer_cast<LlamaModel>(context.model));
  EXPECT_EQ(context.tokenizer.get(), loader.tokenizer.get());
  // With no tokenizer directory given, the model folder itself is used, and tokenizerSource stays
  // empty to say so.
  EXPECT_EQ(loader.lastDirectory, folder);
  EXPECT_FALSE(context.configuration.tokenizerSource().has_value());
  EXPECT_EQ(context.configuration.name(), "org/tiny-llama");
  auto processor = std::dynamic_pointer_cast<const LLMUserInputProcessor>(context.processor);
  ASSERT_TRUE(processor);
  EXPECT_EQ(processor->tokenizer().get(), context.tokenizer.get());
  EXPECT_TRUE(
      std::dynamic_pointer_cast<const DefaultMessageGenerator>(processor->messageGenerator()));
  // The loaded weights give the oracle's logits.
  auto ref = test_models::referenceLogits("llama_tied");
  // The stored prompt is flat, so it is shaped to [1, 16] for the model, and the batch axis is
  // squeezed off again before the comparison.
  auto logits = context.model->callAsFunction(mx::array(ref.prompt.data(), {1, 16}, mx::int32), {});
  EXPECT_LT(test_models::maxAbsDifference(mx::squeeze(logits, 0), ref.logits), 1e-4f);
  // The container form wraps the same kind of context.
  EXPECT_TRUE(factory.loadContainer(folder, loader));
}

TEST_F(FactoryLoad, ContainerReportsThePlannedCacheStatus) {
  // The container is created on the generation executor, and released on it at the end of the
  // test.
  auto container =
      sharedGenerationExecutor()->sync([&] { return factory.loadContainer(folder, loader); });
  // Nothing has been generated yet, so the status describes the caches that would be made: there
  // are layers, but no processed token count.
  KVCacheStatus plain = container->cacheStatus();
  EXPECT_EQ(plain.phase, KVCacheStatus::Phase::planned);
  EXPECT_FALSE(plain.requestedConfiguration.has_value());
  EXPECT_FALSE(plain.processedTokenCount.has_value());
  EXPECT_FALSE(plain.layers.empty());
  GenerateParameters bounded;
  bounded.maxKVSize = 128;
  KVCacheStatus status = container->cacheStatus(bounded);
  EXPECT_EQ(status.phase, KVCacheStatus::Phase::planned);
  ASSERT_TRUE(status.requestedConfiguration.has_value());
  EXPECT_EQ(status.layers.size(), plain.layers.size());
  // Each layer of this model accepts the size limit, so the count of limited layers equals the
  // number of layers.
  EXPECT_EQ(status.capacityAppliedLayerCount, static_cast<int64_t>(status.layers.size()));
  // An ASSERT that fails above would return before this line, and the container would then be
  // released on the test's own thread.
  sharedGenerationExecutor()->sync([&] { container.reset(); });
}

TEST_F(FactoryLoad, ConfigJsonErrors) {
  auto missing = scratch / "org" / "empty";
  std::filesystem::create_directories(missing);
  auto e = factoryError([&] { factory.load(missing, loader); });
  EXPECT_EQ(e.caseName(), "configurationFileError");
  // rfind with position 0 is a prefix test; the text after the prefix comes from the failed read
  // and is not pinned.
  EXPECT_EQ(e.message().rfind("Error reading 'config.json' for model 'org/empty': ", 0), 0u)
      << e.message();
  // The configuration is read before the tokenizer is asked for, so a folder without one never
  // reaches the loader.
  EXPECT_EQ(loader.calls, 0);

  // Unsupported type: refused before any weight or tokenizer file is touched.
  test_support::writeText(missing / "config.json", R"({"model_type":"lille_130m"})");
  EXPECT_EQ(factoryError([&] { factory.load(missing, loader); }).message(),
            "Unsupported model type: lille_130m");
  test_support::writeText(missing / "config.json", R"({"hidden_size":3})");
  EXPECT_EQ(factoryError([&] { factory.load(missing, loader); }).message(),
            "Failed to parse config.json for model 'org/empty': Missing field 'model_type'");
  EXPECT_EQ(loader.calls, 0);

  // JSON5 loads.
  auto text = "// tiny\n" + writeJSON(readJSON5File(folder / "config.json"));
  // Puts a comma before the closing brace. Together with the comment line on top, the text now has
  // two things that strict JSON refuses and JSON5 allows.
  text.insert(text.rfind('}'), ",");
  test_support::writeText(folder / "config.json", text);
  EXPECT_NO_THROW(factory.load(folder, loader));
}

TEST_F(FactoryLoad, EndOfSequenceIdsAndStopStrings) {
  setConfigKey("eos_token_id", 3);
  EXPECT_EQ(factory.load(folder, loader).configuration.eosTokenIds, (std::set<int64_t>{3}));
  test_support::writeText(folder / "generation_config.json",
                          R"({"eos_token_id":[1,2],"stop_strings":["</s>"]})");
  auto context = factory.load(folder, loader);
  EXPECT_EQ(context.configuration.eosTokenIds, (std::set<int64_t>{1, 2}));
  EXPECT_EQ(context.configuration.stopStrings, (std::optional<std::set<std::string>>({"</s>"})));
  // An empty list counts as an answer: it clears the ids, and the 3 in config.json is not used.
  test_support::writeText(folder / "generation_config.json", R"({"eos_token_id":[]})");
  EXPECT_TRUE(factory.load(folder, loader).configuration.eosTokenIds.empty());
  // Here the key is absent, so the 3 from config.json returns. It also shows that "stop" is read
  // like "stop_strings" and that a single string is accepted as a set of one.
  test_support::writeText(folder / "generation_config.json", R"({"stop":"<end>"})");
  context = factory.load(folder, loader);
  EXPECT_EQ(context.configuration.eosTokenIds, (std::set<int64_t>{3}));
  EXPECT_EQ(context.configuration.stopStrings, (std::optional<std::set<std::string>>({"<end>"})));
  // A file that cannot be parsed is passed over as if it were absent, and the load goes on with
  // config.json's ids.
  test_support::writeText(folder / "generation_config.json", "{not json");
  EXPECT_EQ(factory.load(folder, loader).configuration.eosTokenIds, (std::set<int64_t>{3}));

  // A caller's own ids are kept beside the folder's.
  ResolvedModelConfiguration resolved(folder);
  resolved.eosTokenIds = {7};
  // The broken generation_config.json is still in place, so the folder contributes 3 from
  // config.json, and the caller's 7 is added to it.
  EXPECT_EQ(factory._load(resolved, loader).configuration.eosTokenIds, (std::set<int64_t>{3, 7}));
}

TEST_F(FactoryLoad, ToolCallFormatAndTokenizerSource) {
  setConfigKey("vocab_size", 256);
  // A llama folder with a 128k vocabulary would say llama3; this one has none of its own.
  EXPECT_FALSE(factory.load(folder, loader).configuration.toolCallFormat.has_value());
  auto tokenizerFolder = scratch / "tok";
  std::filesystem::create_directories(tokenizerFolder);
  ResolvedModelConfiguration resolved(folder);
  // A separate tokenizer directory changes only where the loader looks; the weights and
  // configuration still come from the model folder.
  resolved.tokenizerDirectory = tokenizerFolder;
  resolved.toolCallFormat = ToolCallFormat::glm4;
  auto context = factory._load(resolved, loader);
  // The folder yields no format of its own, as checked above, so the caller's choice has to come
  // through the load unchanged.
  EXPECT_EQ(context.configuration.toolCallFormat,
            std::optional<ToolCallFormat>(ToolCallFormat::glm4));
  EXPECT_EQ(loader.lastDirectory, tokenizerFolder);
  ASSERT_TRUE(context.configuration.tokenizerSource().has_value());
  // Once the tokenizer lives elsewhere, the configuration has to name that place, unlike in the
  // plain load, where it stays empty.
  EXPECT_EQ(*context.configuration.tokenizerSource(), TokenizerSource::directory(tokenizerFolder));
}

// Both halves of the load are made to fail at once. The caller must see the weight error, although
// the tokenizer's own failure has happened too.
TEST_F(FactoryLoad, WeightErrorWinsOverTokenizerError) {
  std::filesystem::remove(folder / "model.safetensors");
  loader.fails = true;
  try {
    factory.load(folder, loader);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("tokenizer files missing"), std::string::npos) << e.what();
    // The weight error arrives as its own type and is not wrapped in a ModelFactoryError, unlike
    // the configuration errors.
    EXPECT_FALSE(dynamic_cast<const ModelFactoryError*>(&e));
  }
  // The tokenizer was asked for even though the weights were missing, so its error was raised and
  // then gave way to the weight error.
  EXPECT_EQ(loader.calls, 1);
  // With the weights present the tokenizer's error comes through unchanged.
  test_models::writeFloatTwin(test_models::tinyFolder("llama_tied"), folder);
  try {
    factory.load(folder, loader);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tokenizer files missing");
  }
}

TEST_F(FactoryLoad, LlamaProbeChoosesTheProcessorsGenerator) {
  // Must be set before the load, because the factory tries a system message on the tokenizer while
  // loading. When the template throws, the processor gets the generator that leaves system
  // messages out; otherwise it gets the default one, as in the plain load test.
  loader.tokenizer->rejectsSystem = true;
  auto context = factory.load(folder, loader);
  auto processor = std::dynamic_pointer_cast<const LLMUserInputProcessor>(context.processor);
  EXPECT_TRUE(
      std::dynamic_pointer_cast<const NoSystemMessageGenerator>(processor->messageGenerator()));
}

TEST(LLMModelFactory, SharedTrampolineAndRegistry) {
  auto a = LLMModelFactory::shared();
  EXPECT_EQ(a, LLMModelFactory::shared());
  EXPECT_EQ(TrampolineModelFactory().modelFactory(), a);
  auto factories = ModelFactoryRegistry::shared().modelFactories();
  // The registry holds base-class pointers, so the shared factory is converted before the search.
  EXPECT_NE(std::find(factories.begin(), factories.end(), std::shared_ptr<ModelFactory>(a)),
            factories.end());
  EXPECT_TRUE(a->contains("mlx-community/Qwen3-4B-4bit"));

  // The metadata comes from the configuration text alone; no weights are loaded for it.
  auto metadata = a->loraMetadata(
      writeJSON(readJSON5File(test_models::tinyFolder("qwen3_untied") / "config.json")));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->layerCount, 2);
  EXPECT_EQ(metadata->defaultKeys.size(), 7u);
}

TEST(LLMUserInputProcessor, RendersOrFallsBackToPlainText) {
  auto tokenizer = std::make_shared<ScriptedTokenizer>();
  LLMUserInputProcessor processor(tokenizer, ModelConfiguration::directory("/m/x"),
                                  std::make_shared<DefaultMessageGenerator>());
  std::vector<ToolSpec> tools(2);
  auto rendered = processor.prepare(UserInput(std::string("hi"), {}, {}, {}, tools));
  EXPECT_EQ(rendered.text.tokens.ndim(), 1);
  EXPECT_FALSE(rendered.text.mask.has_value());
  auto ids = rendered.text.tokens;
  // The template saw one message and two tools, so both the prompt and the tool list reached the
  // tokenizer.
  EXPECT_EQ(std::vector<int>(ids.data<int32_t>(), ids.data<int32_t>() + ids.size()),
            (std::vector<int>{1, 2}));

  // From here on the template call throws the missing-template error, which prepare must turn into
  // a notice and plain text.
  tokenizer->hasTemplate = false;
  std::vector<std::string> notices;
  // The sink is global and captures a local vector by reference, so it must not outlive this test.
  log::setNoticeSink([&](std::string_view t) { notices.emplace_back(t); });
  TemplateMessage a, b, c;
  a.set("role", "system");
  a.set("content", "A");
  b.set("role", "user");
  // This content is an array and not a string, so the fallback leaves the message out without an
  // empty gap: the joined text is "A", a blank line, "B".
  b.set("content", JSONArray{JSONValue("skipped")});
  c.set("role", "user");
  c.set("content", "B");
  auto plain = processor.prepare(UserInput::fromMessages({a, b, c}));
  // Removed before the first ASSERT, which could return early and leave the sink pointing at a
  // dead vector.
  log::setNoticeSink(nullptr);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], kMissingChatTemplateNotice);
  auto p = plain.text.tokens;
  std::vector<int> got(p.data<int32_t>(), p.data<int32_t>() + p.size());
  EXPECT_EQ(got, tokenizer->encode("A\n\nB", true));
}

TEST(LLMRegistry, Entries) {
  const auto& entries = LLMRegistry::entries();
  ASSERT_EQ(entries.size(), 67u);
  auto registry = LLMRegistry::shared();
  EXPECT_EQ(registry->models().size(), 67u);
  // Collecting the names in a set exposes duplicates: its size must still be 67 after the loop.
  std::set<std::string> ids;
  int empty = 0, translate = 0, formats = 0;
  for (const auto& e : entries) {
    ids.insert(e.configuration.name());
    EXPECT_TRUE(registry->contains(e.configuration.name()));
    // The hub pointer is dereferenced unchecked, so each entry has to be a hub model and not a
    // local directory.
    EXPECT_EQ(e.configuration.id.hub()->revision, "main");
    EXPECT_FALSE(e.configuration.stopStrings.has_value());
    EXPECT_FALSE(e.configuration.tokenizerSource().has_value());
    EXPECT_TRUE(e.configuration.eosTokenIds.empty());
    // Adding a bool counts the entries for which it is true; the totals below pin how many entries
    // are special in each way, so they change along with the table.
    empty += e.configuration.defaultPrompt.empty();
    translate += dynamic_cast<const TranslateGemma3MessageGenerator*>(
                     e.configuration.messageGenerator.get()) != nullptr;
    formats += e.configuration.toolCallFormat.has_value();
  }
  EXPECT_EQ(ids.size(), 67u);
  EXPECT_EQ(empty, 7);
  EXPECT_EQ(translate, 6);
  EXPECT_EQ(formats, 3);
  // Lookup is case-sensitive: the same id with capitals is found just below.
  EXPECT_FALSE(registry->contains("mlx-community/qwen3-4b-4bit"));

  auto qwen = registry->configuration("mlx-community/Qwen3-4B-4bit");
  EXPECT_EQ(qwen.defaultPrompt, "Why is the sky blue?");
  // No entry sets stopStrings, as the loop checked, so this string is derived from the rest of the
  // configuration.
  EXPECT_EQ(qwen.effectiveStopStrings(), (std::set<std::string>{"<|im_end|>"}));
  EXPECT_EQ(registry->configuration("mlx-community/GLM-4-9B-0414-4bit").toolCallFormat,
            std::optional<ToolCallFormat>(ToolCallFormat::glm4));
  auto gemma = LLMRegistry::named("translategemma_4b_it_4bit");
  // named can come back empty for an unknown constant, so the result is checked before it is
  // dereferenced.
  ASSERT_TRUE(gemma);
  EXPECT_TRUE(dynamic_cast<const TranslateGemma3MessageGenerator*>(
      gemma->configuration.messageGenerator.get()));
  EXPECT_EQ(gemma->configuration.extraEOSTokens, (std::set<std::string>{"<end_of_turn>"}));
  auto jina = registry->configuration("jinaai/jina-reranker-v3-mlx");
  EXPECT_TRUE(jina.defaultPrompt.empty());
  EXPECT_TRUE(jina.extraEOSTokens.empty());
  // The prompt's lower-case first letter is part of the entry and differs from the Qwen3 prompt
  // above, so the two must not be unified.
  EXPECT_EQ(LLMRegistry::named("qwen205b4bit")->configuration.defaultPrompt,
            "why is the sky blue?");
  EXPECT_EQ(LLMRegistry::named("llama3_2_1B_4bit")->configuration.extraEOSTokens,
            (std::set<std::string>{"<|eot_id|>"}));
  EXPECT_EQ(LLMRegistry::named("nanochat_d20_mlx")->configuration.name(),
            "mlx-community/nanochat-d20-mlx");
  // The first and last names pin the order of the table, which the counts above cannot see.
  EXPECT_EQ(entries.front().constantName, "codeLlama13b4bit");
  EXPECT_EQ(entries.back().constantName, "nemotron_labs_diffusion_3b_4bit");
}

}  // namespace
}  // namespace corlith
