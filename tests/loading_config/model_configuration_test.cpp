/*
 * Follows a model configuration from a hub id or a local folder to resolved directories, including
 * the errors raised when a directory is asked for too early. A hub configuration has no folder
 * until a downloader supplies one and the result is passed to the resolving call. The last test
 * walks that whole path with a fake downloader. Stop strings are checked along the way, since
 * resolution settles whether they come from their own setting or from the extra end tokens.
 */
#include "runtime/loading/model_configuration.h"

#include <gtest/gtest.h>

#include <utility>

#include "runtime/loading/downloader.h"
#include "support/thrown_error.h"

namespace corlith::model_configuration_test {
using Strings = std::set<std::string>;
using DirectoryError = ModelConfiguration::DirectoryError;

namespace {
// Returns the caught error by value, so a test can compare its case, text and message after the
// throw.
template <class F>
DirectoryError directoryFailure(F&& f) {
  return test_support::thrownError<DirectoryError>(std::forward<F>(f),
                                                   DirectoryError::unresolvedModelDirectory(""));
}
}  // namespace

TEST(ModelConfiguration, HubConfigurationIsUnresolved) {
  ModelConfiguration c = ModelConfiguration::hub("org/model", "main");
  EXPECT_EQ(c.name(), "org/model");
  // With no tokenizer source given, the tokenizer directory falls back to the model's, so both
  // calls fail with the model error and the model's id.
  for (DirectoryError e : {directoryFailure([&] { c.modelDirectory(); }),
                           directoryFailure([&] { c.tokenizerDirectory(); })}) {
    EXPECT_EQ(e, DirectoryError::unresolvedModelDirectory("org/model"));
    EXPECT_EQ(e.message(),
              "Model configuration 'org/model' has not been resolved to a local directory.");
    EXPECT_EQ(e.rendering(), "unresolvedModelDirectory(\"org/model\")");
  }
  ModelConfiguration other = ModelConfiguration::hub("org/model", "v2");
  // The revision counts for equality but is not part of the name.
  EXPECT_NE(c, other);
  EXPECT_EQ(c.name(), other.name());
}

TEST(ModelConfiguration, TokenizerSources) {
  ModelConfiguration hubTokenizer =
      ModelConfiguration::directory("/models/mlx/Qwen3-4B", TokenizerSource::id("org/tok"));
  EXPECT_EQ(hubTokenizer.modelDirectory(), "/models/mlx/Qwen3-4B");
  // A local configuration is named after the last two parts of its path: /models/mlx/Qwen3-4B
  // gives mlx/Qwen3-4B.
  EXPECT_EQ(hubTokenizer.name(), "mlx/Qwen3-4B");
  // A local model folder does not help here: an explicit tokenizer id must be resolved on its own,
  // and the error carries that id.
  DirectoryError e = directoryFailure([&] { hubTokenizer.tokenizerDirectory(); });
  EXPECT_EQ(e.caseName(), "unresolvedTokenizerDirectory");
  EXPECT_EQ(e.text(), "org/tok");
  EXPECT_EQ(e.message(), "Tokenizer source 'org/tok' has not been resolved to a local directory.");
  // Both errors hold the same text, so it is the case that makes them differ.
  EXPECT_NE(e, DirectoryError::unresolvedModelDirectory("org/tok"));

  ModelConfiguration local =
      ModelConfiguration::directory("/models/a/b", TokenizerSource::directory("/tokenizers/t"));
  EXPECT_EQ(local.tokenizerDirectory(), "/tokenizers/t");
  EXPECT_EQ(ModelConfiguration::directory("/models/a/b").tokenizerDirectory(), "/models/a/b");

  // A missing revision is not treated as "main" when sources are compared.
  EXPECT_NE(TokenizerSource::id("org/tok"), TokenizerSource::id("org/tok", "main"));
  EXPECT_EQ(TokenizerSource::id("org/tok", "main"), TokenizerSource::id("org/tok", "main"));
  EXPECT_NE(TokenizerSource::id("/a"), TokenizerSource::directory("/a"));
}

TEST(ModelConfiguration, StopStringsAndResolution) {
  ModelSettings s;
  s.defaultPrompt = "hi";
  s.extraEOSTokens = {"<end>"};
  s.eosTokenIds = {2};
  ModelConfiguration c = ModelConfiguration::hub("org/model", "main", std::nullopt, s);
  // No stop strings were set, so the extra end tokens stand in for them.
  EXPECT_EQ(c.effectiveStopStrings(), Strings{"<end>"});
  ResolvedModelConfiguration r = c.resolved("/cache/org/model", "/cache/tok");
  EXPECT_EQ(r.name, "org/model");
  EXPECT_EQ(r.modelDirectory, "/cache/org/model");
  EXPECT_EQ(r.tokenizerDirectory, "/cache/tok");
  EXPECT_EQ(r.stopStrings, Strings{"<end>"});
  EXPECT_EQ(r.defaultPrompt, "hi");
  EXPECT_EQ(r.eosTokenIds, std::set<int64_t>{2});
  EXPECT_EQ(r.weightFileSelection, kAutomaticWeightFileSelection);

  // A set but empty value is a choice in itself: it switches the fallback off, although the extra
  // end token is still configured.
  c.stopStrings = Strings{};
  EXPECT_TRUE(c.effectiveStopStrings().empty());
  EXPECT_TRUE(c.resolved("/m", "/m").stopStrings.empty());
}

TEST(ResolvedModelConfiguration, Constructors) {
  ResolvedModelConfiguration bare("/models/mlx/Qwen3-4B");
  EXPECT_EQ(bare.name, "mlx/Qwen3-4B");
  EXPECT_EQ(bare.modelDirectory, "/models/mlx/Qwen3-4B");
  EXPECT_EQ(bare.tokenizerDirectory, "/models/mlx/Qwen3-4B");
  EXPECT_TRUE(bare.defaultPrompt.empty() && bare.extraEOSTokens.empty() &&
              bare.stopStrings.empty() && bare.eosTokenIds.empty() && !bare.toolCallFormat);
  // A trailing slash gives a filesystem path an empty last component, which must not end up in the
  // name.
  EXPECT_EQ(ResolvedModelConfiguration("/models/mlx/Qwen3-4B/").name, "mlx/Qwen3-4B");

  ModelSettings s;
  s.extraEOSTokens = {"<eot>"};
  EXPECT_EQ(ResolvedModelConfiguration("/m", "/m", "n", s).stopStrings, Strings{"<eot>"});
  // The constructor follows the same fallback rule as the unresolved configuration: unset takes
  // the end tokens, empty stays empty.
  s.stopStrings = Strings{};
  EXPECT_TRUE(ResolvedModelConfiguration("/m", "/m", "n", s).stopStrings.empty());
}

namespace {
// Hub loading is driven through a downloader the caller supplies; this one maps ids to folders.
class FakeDownloader : public Downloader {
 public:
  std::vector<std::string> calls;
  std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                 const std::vector<std::string>& matching, bool useLatest,
                                 const ProgressHandler& progress) override {
    // Throwing before the call is recorded keeps refused ids out of the log.
    if (id.find('/') == std::string::npos)
      throw HuggingFaceDownloaderError::invalidRepositoryID(id);
    // Packs the arguments into one comparable string: main with two patterns gives "org/model@main
    // 2", and a missing revision shows as a dash.
    calls.push_back(id + "@" + revision.value_or("-") + " " + std::to_string(matching.size()) +
                    (useLatest ? " latest" : ""));
    // A caller may pass an empty handler, as the last call below does, so it is tested before use.
    if (progress) progress(DownloadProgress{1, 1});
    return "/cache/" + id;
  }
};
}  // namespace

TEST(Downloader, FakeResolvesAHubConfiguration) {
  FakeDownloader d;
  ModelConfiguration c = ModelConfiguration::hub("org/model", "main");
  double fraction = 0;
  Downloader& downloader = d;
  // One unit done out of one gives a fraction of 1.0. Starting from 0 proves that the handler ran.
  auto folder =
      downloader.download(c.id.hub()->id, c.id.hub()->revision, {"*.json", "*.safetensors"}, false,
                          [&](const DownloadProgress& p) { fraction = p.fractionCompleted(); });
  EXPECT_EQ(c.resolved(folder, folder).modelDirectory, "/cache/org/model");
  EXPECT_EQ(d.calls, std::vector<std::string>{"org/model@main 2"});
  EXPECT_EQ(fraction, 1.0);
  try {
    downloader.download("model", std::nullopt, {}, true, {});
    FAIL();
  } catch (const HuggingFaceDownloaderError& e) {
    EXPECT_EQ(e.caseName(), "invalidRepositoryID");
    EXPECT_EQ(e.message(),
              "Invalid Hugging Face repository ID: 'model'. Expected format 'namespace/name'.");
  }
}

}  // namespace corlith::model_configuration_test
