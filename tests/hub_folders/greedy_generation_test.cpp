// Folders with greedy_tokens.json (scripts/oracle/hub_fixtures.py, recipes with "greedy_tokens"):
// the token iterator over the caches the family builds generates, from the prompt, the reference's
// greedy tokens (transformers' generate(do_sample=False)) token for token. The windowed folders
// run far past their window, so the rotating caches wrap many times.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hub_folders_test_support.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/token_iterator.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

using hub_folders_test::dataFolder;

std::vector<std::string> greedyFolders() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dataFolder()))
    if (fs::exists(entry.path() / "greedy_tokens.json"))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct GreedyReference {
  std::vector<int> prompt;
  std::vector<int> tokens;
};

std::vector<int> integers(const JSONValue& list) {
  std::vector<int> out;
  for (const auto& v : list.asArray()) out.push_back(static_cast<int>(v.asInt()));
  return out;
}

GreedyReference readGreedyReference(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto json = parseJSON(text.str());
  return {integers(json["prompt"]), integers(json["tokens"])};
}

struct Run {
  std::vector<int> tokens;
  int rotatingCaches = 0;
  int wrappedCaches = 0;  // rotating caches whose offset ran past their size
};

Run greedy(const std::shared_ptr<LanguageModel>& model, const GreedyReference& ref,
           std::optional<int64_t> prefillStep) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = static_cast<int64_t>(ref.tokens.size());
  if (prefillStep) parameters.setPrefillStepSize(prefillStep);
  auto caches = model->newCache(&parameters);
  mx::array ids(ref.prompt.data(), {static_cast<int>(ref.prompt.size())}, mx::int32);
  TokenIterator it(LMInput(ids), model, caches, std::nullopt, parameters);
  Run run;
  while (auto t = it.next()) run.tokens.push_back(*t);
  for (const auto& cache : caches)
    if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(cache.get())) {
      ++run.rotatingCaches;
      run.wrappedCaches += rotating->offset() > rotating->maxCacheSize();
    }
  return run;
}

class GreedyFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(GreedyFolder, TokensEqualTheReferenceGreedyRun) {
  auto folder = dataFolder() / GetParam();
  auto ref = readGreedyReference(folder / "greedy_tokens.json");
  ASSERT_GE(ref.tokens.size(), 2u);
  auto model = loadTextModel(folder).model;
  // The whole prompt in one prefill call, and in chunks of 16 (each shorter than a window).
  for (std::optional<int64_t> step : {std::optional<int64_t>(), std::optional<int64_t>(16)}) {
    SCOPED_TRACE(step ? "prefill chunks of " + std::to_string(*step) : "default prefill");
    auto run = greedy(model, ref, step);
    ASSERT_EQ(run.tokens.size(), ref.tokens.size());
    auto mismatch = std::mismatch(run.tokens.begin(), run.tokens.end(), ref.tokens.begin());
    EXPECT_TRUE(mismatch.first == run.tokens.end())
        << "first different token at " << (mismatch.first - run.tokens.begin()) << ": "
        << *mismatch.first << " where the reference has " << *mismatch.second;
    EXPECT_GT(run.rotatingCaches, 0) << "the family built no rotating cache";
    EXPECT_EQ(run.wrappedCaches, run.rotatingCaches) << "a rotating cache never wrapped";
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, GreedyFolder, ::testing::ValuesIn(greedyFolders()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
