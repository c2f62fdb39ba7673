// Warm-up and the descriptor over the bundled SmolLM2-135M folder (scripts/setup_model.sh);
// skipped when the folder has not been made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge/tokenizer_folder_loader.h"
#include "fm-executor/mlx_language_model.h"
#include "fm-executor/model_cache.h"
#include "models/llm_model_factory.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

// The environment variable wins whenever it is set, even to an empty string. Without HOME the
// default becomes a path relative to the working directory; the caller's existence check then
// decides whether the test runs.
fs::path smollm2Folder() {
  if (const char* dir = std::getenv("CORLITH_SMOLLM2_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".cache/corlith/models/smollm2-135m-instruct";
}

TEST(RealModel, WarmUpLoadsOnceBuildsTheGrammarTokenizerAndGenerates) {
  fs::path folder = smollm2Folder();
  if (!fs::exists(folder / "model.safetensors")) GTEST_SKIP() << "no model folder at " << folder;
  // Counts calls of the loader given to the model below. Two warm-ups must leave it at 1, so the
  // second has to find the first one's container.
  int loads = 0;
  MLXLanguageModel model(
      ModelConfiguration::directory(folder), {}, ModelConfigurationResolver::defaultResolver(),
      [folder](const std::string&) { return folder; },
      [&](const ModelConfiguration& configuration, const MLXLanguageModel::ProgressHandler&) {
        ++loads;
        return LLMModelFactory::shared()->loadContainer(configuration.modelDirectory(),
                                                        bridge::TokenizerFolderLoader());
      });
  model.warmUp();
  model.warmUp();
  EXPECT_EQ(loads, 1);
  // The cache is reached through the class and not through `model`, so it is not tied to this one
  // object; the test therefore finishes with evict().
  EXPECT_TRUE(MLXLanguageModel::cache().hasCachedGrammarTokenizer(model.cacheKey()));

  // The descriptor of the loaded model reads its folder's "config.json".
  auto container = model.loadContainer();
  ModelDescriptor descriptor =
      ModelDescriptor::make(container->configuration(), model.modelID(), container->tokenizer());
  EXPECT_EQ(descriptor.modelType, "llama");
  EXPECT_TRUE(descriptor.configData);
  // These are the last two components of the default folder,
  // ".cache/corlith/models/smollm2-135m-instruct".
  EXPECT_EQ(descriptor.modelId, "models/smollm2-135m-instruct");
  model.evict();
}

TEST(ModelDescriptor, AbsorbsMissingAndUndecodableConfigurations) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  fs::path folder = fs::temp_directory_path() / ("fmhost-descriptor-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the descriptor reads it. An unquoted key, single quotes, a comment and a
  // trailing comma are all outside strict JSON.
  std::ofstream(folder / "config.json") << "{ model_type: 'qwen2', // JSON5\n }";
  EXPECT_EQ(ModelDescriptor::make(ModelConfiguration::directory(folder), "id", nullptr).modelType,
            "qwen2");
  // Opening the stream again truncates the file, so nothing of the earlier text remains.
  std::ofstream(folder / "config.json") << "not json";
  ModelDescriptor broken =
      ModelDescriptor::make(ModelConfiguration::directory(folder), "id", nullptr);
  EXPECT_EQ(broken.modelType, "");
  // The raw text is kept even when it cannot be decoded. That separates a broken file, with data
  // but an empty type, from an absent one, which has no data at all.
  EXPECT_EQ(broken.configData, "not json");
  // With the folder gone, make() must return a descriptor without data rather than throw.
  fs::remove_all(folder);
  ModelDescriptor missing =
      ModelDescriptor::make(ModelConfiguration::directory(folder), "id", nullptr);
  EXPECT_FALSE(missing.configData);
  EXPECT_FALSE(
      ModelDescriptor::make(ModelConfiguration::hub("org/m"), "org/m", nullptr).configData);
}

}  // namespace
}  // namespace corlith
