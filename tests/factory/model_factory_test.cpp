// Model factories: error texts, decoding details, resolution through a downloader, factory
// loading and loading through the factory registry.
#include "runtime/loading/model_factory.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/json/json.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/base_configuration.h"
#include "runtime/loading/record_decoding.h"

using namespace corlith;
using namespace corlith::testing;

namespace {

// The message a config.json text gives when the base configuration can't be decoded from it.
std::string decodingMessage(const std::string& text) {
  try {
    // Parsing and decoding share one try, so malformed text and a wrong field both go through the
    // same conversion to a message.
    BaseConfiguration::decode(parseJSON(text, json5()));
  } catch (const std::exception& e) {
    return ModelFactoryError::configurationDecodingError("config.json", "org/model", e).message();
  }
  // Matches none of the expected messages, so a text that decodes by mistake fails its case.
  return "decoded";
}

}  // namespace

TEST(ModelFactoryError, Messages) {
  // Its what() text has to appear unchanged at the end of the configurationFileError message.
  std::runtime_error readError("The file \"config.json\" couldn't be opened.");
  // One row of the table: an error with the case name and the full message it should give.
  struct Case {
    ModelFactoryError error;
    const char* caseName;
    const char* message;
  };
  const Case cases[] = {
      {ModelFactoryError::unsupportedModelType("foo"), "unsupportedModelType",
       "Unsupported model type: foo"},
      {ModelFactoryError::unsupportedProcessorType("bar"), "unsupportedProcessorType",
       "Unsupported processor type: bar"},
      {ModelFactoryError::configurationFileError("config.json", "org/model", readError),
       "configurationFileError",
       "Error reading 'config.json' for model 'org/model': The file \"config.json\" couldn't be "
       "opened."},
      {ModelFactoryError::invalidConfiguration("rope_scaling needs a factor"),
       "invalidConfiguration", "Invalid model configuration: rope_scaling needs a factor"},
      {ModelFactoryError::noModelFactoryAvailable(), "noModelFactoryAvailable",
       "No model factory available via ModelFactoryRegistry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.caseName(), c.caseName);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // The rendering is the bare case name, whereas message() is the sentence meant for people.
  EXPECT_EQ(ModelFactoryError::noModelFactoryAvailable().rendering(), "noModelFactoryAvailable");
  // Our own underlying errors contribute their message, not their rendering.
  auto nested = ModelFactoryError::configurationFileError(
      "config.json", "m/n", ModelFactoryError::invalidConfiguration("x"));
  // The inner error's sentence follows the colon; had its rendering been used, the case name would
  // stand there instead.
  EXPECT_EQ(nested.message(),
            "Error reading 'config.json' for model 'm/n': Invalid model configuration: x");
}

// The first table goes through real JSON and checks the whole message; the lines after it build
// decoding errors directly to reach details that these texts don't.
TEST(ModelFactoryError, DecodingDetails) {
  // Keys of nested objects are joined with dots, as in quantization.group_size. A wrong type at
  // the root has no key, so its path is empty.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"vocab_size": 3})",
       "Failed to parse config.json for model 'org/model': Missing field 'model_type'"},
      {"this is not json", "Failed to parse config.json for model 'org/model': Invalid JSON"},
      {R"({"model_type": "x", "quantization": {"bits": 4}})",
       "Failed to parse config.json for model 'org/model': Missing field "
       "'quantization.group_size'"},
      {R"({"model_type": 7})",
       "Failed to parse config.json for model 'org/model': Type mismatch at 'model_type'"},
      {"[1, 2]", "Failed to parse config.json for model 'org/model': Type mismatch at ''"},
  };
  // Adds the JSON text to a failure, which shows the row that broke.
  for (const auto& [text, message] : cases) EXPECT_EQ(decodingMessage(text), message) << text;

  EXPECT_EQ(decodingErrorDetail(DecodingError::dataCorrupted("a.b", "bad")),
            "Invalid data at 'a.b': bad");
  // The value is said once, the key kept.
  EXPECT_EQ(decodingErrorDetail(DecodingError::dataCorrupted(
                "hidden_act", "hidden_act: unsupported activation 'tanh'")),
            "Invalid data at 'hidden_act': unsupported activation 'tanh'");
  // With no description the colon is dropped too, so the text does not end in ": ".
  EXPECT_EQ(decodingErrorDetail(DecodingError::dataCorrupted("a.b", "")), "Invalid data at 'a.b'");
  // Corrupt data without a path means that the document as a whole could not be read; the
  // description "bad" is left out.
  EXPECT_EQ(decodingErrorDetail(DecodingError::dataCorrupted("", "bad")), "Invalid JSON");
  // An exception that is not a decoding error contributes its own what() text.
  EXPECT_EQ(decodingErrorDetail(std::runtime_error("other")), "other");
}

// --- resolution through a downloader ---------------------------------------------------------

namespace {

// Compared as vectors, so the order of the patterns counts as well as their content.
const std::vector<std::string> kModelPatterns{"*.safetensors", "*.json", "*.jinja"};
// The model's list without the weights: a tokenizer request must not pull in safetensors files.
const std::vector<std::string> kTokenizerPatterns{"*.json", "*.jinja"};

}  // namespace

// Pins the functions to the constants; the request checks further down compare with the same
// constants.
TEST(ModelFactoryResolve, DownloadPatterns) {
  EXPECT_EQ(modelDownloadPatterns(), kModelPatterns);
  EXPECT_EQ(tokenizerDownloadPatterns(), kTokenizerPatterns);
}

// A folder needs no download, whether the tokenizer comes from the same folder or from another
// one.
TEST(ModelFactoryResolve, FolderConfigurationFetchesNothing) {
  FakeDownloader downloader;
  auto resolved = resolve(ModelConfiguration::directory("/models/org/m"), downloader);
  EXPECT_TRUE(downloader.requests.empty());
  EXPECT_EQ(resolved.modelDirectory, "/models/org/m");
  // Falls back to the model's folder because no tokenizer source was given.
  EXPECT_EQ(resolved.tokenizerDirectory, "/models/org/m");
  EXPECT_EQ(resolved.name, "org/m");

  auto withTokenizer =
      resolve(ModelConfiguration::directory("/models/org/m", TokenizerSource::directory("/tok/x")),
              downloader);
  EXPECT_TRUE(downloader.requests.empty());
  EXPECT_EQ(withTokenizer.tokenizerDirectory, "/tok/x");
}

// Only the model is remote here. The tokenizer's folder is taken as it stands, so a second request
// would be an error.
TEST(ModelFactoryResolve, IdConfigurationWithFolderTokenizerMakesOneRequest) {
  FakeDownloader downloader;
  int reports = 0;
  auto resolved = resolve(
      ModelConfiguration::hub("org/m", "v1", TokenizerSource::directory("/tok/x")), downloader,
      /*useLatest=*/true, [&](const DownloadProgress&) { ++reports; });
  // Asserted first because the lines below index into the list.
  ASSERT_EQ(downloader.requests.size(), 1u);
  EXPECT_EQ(downloader.requests[0].id, "org/m");
  EXPECT_EQ(downloader.requests[0].revision, "v1");
  EXPECT_EQ(downloader.requests[0].matching, kModelPatterns);
  EXPECT_TRUE(downloader.requests[0].useLatest);
  // FakeDownloader reports once per request, so 1 means that the caller's handler was passed on.
  EXPECT_EQ(reports, 1);
  // The folder is the one the downloader returned, while the name stays the repository id.
  EXPECT_EQ(resolved.modelDirectory, "/hub/org/m");
  EXPECT_EQ(resolved.tokenizerDirectory, "/tok/x");
  EXPECT_EQ(resolved.name, "org/m");
}

// The model is asked for first, then the tokenizer with its shorter pattern list; the order of
// `requests` shows it.
TEST(ModelFactoryResolve, HubTokenizerIsFetchedSecondWithoutProgressReports) {
  FakeDownloader downloader;
  int reports = 0;
  auto resolved = resolve(ModelConfiguration::hub("org/m", "main", TokenizerSource::id("org/tok")),
                          downloader, false, [&](const DownloadProgress&) { ++reports; });
  ASSERT_EQ(downloader.requests.size(), 2u);
  EXPECT_EQ(downloader.requests[0].id, "org/m");
  EXPECT_EQ(downloader.requests[0].matching, kModelPatterns);
  EXPECT_EQ(downloader.requests[1].id, "org/tok");
  // The model's revision "main" is not carried over to the tokenizer, which lives in a repository
  // of its own.
  EXPECT_EQ(downloader.requests[1].revision, std::nullopt);
  EXPECT_EQ(downloader.requests[1].matching, kTokenizerPatterns);
  EXPECT_FALSE(downloader.requests[1].useLatest);
  EXPECT_EQ(reports, 1);  // only the model request reported to the caller
  EXPECT_EQ(resolved.tokenizerDirectory, "/hub/org/tok");
}

TEST(ModelFactoryResolve, DownloaderFailurePassesThrough) {
  FakeDownloader downloader;
  // Set before resolve, so the very first request already fails.
  downloader.failure =
      std::make_exception_ptr(HuggingFaceDownloaderError::invalidRepositoryID("bad"));
  try {
    // A tokenizer in another repository is configured on purpose: it would cause a second request
    // if resolve went on after the failure.
    resolve(ModelConfiguration::hub("bad", "main", TokenizerSource::id("org/tok")), downloader);
    FAIL();
  } catch (const HuggingFaceDownloaderError& e) {
    EXPECT_EQ(e.caseName(), "invalidRepositoryID");
  }
  EXPECT_EQ(downloader.requests.size(), 1u);  // the tokenizer is not asked for
}

// --- factories ---------------------------------------------------------------------------------

namespace {

// Loads a FakeModel; records the resolved configurations; or fails with `failure`.
class FakeFactory : public ModelFactory {
 public:
  explicit FakeFactory(std::vector<ModelConfiguration> known = {}) : registry_(known) {}
  const AbstractModelRegistry& modelRegistry() const override { return registry_; }
  ModelContext _load(const ResolvedModelConfiguration& configuration,
                     const TokenizerLoader& tokenizerLoader) const override {
    // Noted before the failure check, so `loaded` counts attempts and not successes. The registry
    // tests depend on this.
    loaded.push_back(configuration);
    if (failure) std::rethrow_exception(failure);
    // Comes after the failure check, so a factory set to fail does not touch the tokenizer loader.
    auto tokenizer = tokenizerLoader.load(configuration.tokenizerDirectory);
    // The context gets a new folder configuration, so the settings must be copied over by hand or
    // they would be lost.
    ModelSettings settings;
    settings.defaultPrompt = configuration.defaultPrompt;
    settings.extraEOSTokens = configuration.extraEOSTokens;
    // A folder configuration is used even for downloaded models, so modelDirectory() on the
    // finished context has a path to give.
    return ModelContext(
        ModelConfiguration::directory(configuration.modelDirectory, std::nullopt, settings),
        std::make_shared<FakeModel>(), std::make_shared<StandInUserInputProcessor>(), tokenizer);
  }
  // Mutable because _load is const; kept in call order and without a lock.
  mutable std::vector<ResolvedModelConfiguration> loaded;
  // Null means success. Tests change it between loads to turn the same factory from failing to
  // working.
  std::exception_ptr failure;

 private:
  AbstractModelRegistry registry_;
};

// The extra end token is the mark by which tests tell whether a known model's settings were used.
ModelConfiguration knownWithEOS(const std::string& id) {
  ModelSettings settings;
  settings.extraEOSTokens = {"<|end|>"};
  return ModelConfiguration::hub(id, "main", std::nullopt, settings);
}

}  // namespace

// Loads twice through one factory, first from a folder and then through the downloader. The
// recorded entries add up, so the second load is at index 1.
TEST(GenericModelFactory, LoadsAndWraps) {
  FakeFactory factory({knownWithEOS("org/known")});
  FakeTokenizerLoader tokenizers;
  FakeDownloader downloader;

  EXPECT_TRUE(factory.contains("org/known"));
  EXPECT_EQ(factory.configuration("org/known").extraEOSTokens, (std::set<std::string>{"<|end|>"}));
  EXPECT_FALSE(factory.contains("org/other"));

  // A local folder: model and tokenizer from that folder, no downloads.
  auto container = factory.loadContainer("/models/org/local", tokenizers);
  EXPECT_EQ(container->configuration().name(), "org/local");
  // The tokenizer loader was called once, with the model's own folder.
  EXPECT_EQ(tokenizers.directories, (std::vector<std::filesystem::path>{"/models/org/local"}));
  EXPECT_TRUE(downloader.requests.empty());

  // Through the downloader: the resolved configuration keeps the configuration's settings.
  auto context = factory.load(downloader, tokenizers, factory.configuration("org/known"));
  // Both loadContainer and load ended in _load, hence two entries.
  ASSERT_EQ(factory.loaded.size(), 2u);
  EXPECT_EQ(factory.loaded[1].modelDirectory, "/hub/org/known");
  // Present because the known configuration itself was passed in;
  // IdFormIgnoresTheKnownModelSettings shows the opposite case.
  EXPECT_EQ(factory.loaded[1].extraEOSTokens, (std::set<std::string>{"<|end|>"}));
  EXPECT_EQ(context.configuration.modelDirectory(), "/hub/org/known");
}

TEST(LoadThroughRegistry, NoFactoryAvailable) {
  // The provider table is empty, so there is no factory to try and no earlier failure to report.
  ModelFactoryRegistry registry(std::make_shared<ModelFactoryProviderTable>());
  FakeTokenizerLoader tokenizers;
  try {
    loadModelContainer(registry, "/models/org/m", tokenizers);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.caseName(), "noModelFactoryAvailable");
    EXPECT_EQ(e.message(), "No model factory available via ModelFactoryRegistry");
  }
}

// Three loads run against the same two factories and the counts are never reset, so each
// expectation includes the loads before it. The checks rest on the vision provider being tried
// before the text provider.
TEST(LoadThroughRegistry, FirstSuccessWinsAndTheLastFailureIsReported) {
  auto first = std::make_shared<FakeFactory>();
  auto second = std::make_shared<FakeFactory>();
  first->failure = std::make_exception_ptr(ModelFactoryError::unsupportedModelType("first"));
  auto providers = std::make_shared<ModelFactoryProviderTable>();
  providers->registerProvider(ModelFactoryRegistry::kVisionProviderName,
                              std::make_shared<FactoryProvider>(first));
  providers->registerProvider(ModelFactoryRegistry::kTextProviderName,
                              std::make_shared<FactoryProvider>(second));
  ModelFactoryRegistry registry(providers);
  FakeTokenizerLoader tokenizers;
  FakeDownloader downloader;

  // The first fails, the second loads.
  auto context = loadModel(registry, "/models/org/m", tokenizers);
  EXPECT_EQ(context.configuration.name(), "org/m");
  // Counts the failed attempt too, which shows that the first factory was tried and not skipped.
  EXPECT_EQ(first->loaded.size(), 1u);
  EXPECT_EQ(second->loaded.size(), 1u);

  // Both fail: the second's error.
  second->failure = std::make_exception_ptr(ModelFactoryError::unsupportedModelType("second"));
  try {
    loadModelContainer(registry, downloader, tokenizers, ModelConfiguration::hub("org/m"));
    FAIL();
  } catch (const ModelFactoryError& e) {
    // The first factory's error, "first", is dropped in favour of the last one.
    EXPECT_EQ(e.message(), "Unsupported model type: second");
  }

  // A success first: later factories are not tried.
  first->failure = nullptr;
  loadModelContainer(registry, "/models/org/m", tokenizers);
  // One attempt in each of the three loads.
  EXPECT_EQ(first->loaded.size(), 3u);
  // Still 2, from the first two loads: the third ended before reaching this factory.
  EXPECT_EQ(second->loaded.size(), 2u);
}

// The factory knows "org/known" with an extra end token, yet loading by id builds a plain
// configuration. Callers who want the known settings have to pass the factory's configuration
// instead.
TEST(LoadThroughRegistry, IdFormIgnoresTheKnownModelSettings) {
  auto factory =
      std::make_shared<FakeFactory>(std::vector<ModelConfiguration>{knownWithEOS("org/known")});
  auto providers = std::make_shared<ModelFactoryProviderTable>();
  providers->registerProvider(ModelFactoryRegistry::kTextProviderName,
                              std::make_shared<FactoryProvider>(factory));
  ModelFactoryRegistry registry(providers);
  FakeTokenizerLoader tokenizers;
  FakeDownloader downloader;

  int reports = 0;
  // "v3" is the revision and true is useLatest; both must arrive at the downloader unchanged.
  loadModel(registry, downloader, tokenizers, "org/known", "v3", true,
            [&](const DownloadProgress&) { ++reports; });
  ASSERT_EQ(factory->loaded.size(), 1u);
  EXPECT_TRUE(factory->loaded[0].extraEOSTokens.empty());
  // No tokenizer source is given in this form, so the model's download covers the tokenizer as
  // well.
  ASSERT_EQ(downloader.requests.size(), 1u);
  EXPECT_EQ(downloader.requests[0].revision, "v3");
  EXPECT_TRUE(downloader.requests[0].useLatest);
  EXPECT_EQ(reports, 1);
}
