// The dense-template families' tiny folders (tests/dense_template/data/, from
// scripts/oracle/tiny_dtemplate.py), 4-bit and float, against the oracle's logits for a 16-token
// prompt; and a 5-token prompt then one token through fresh caches against one 6-token call.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "../models/tiny_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/dense_template/data";
}

// Runs while the suite is being registered, before any test body. Each name serves both as a
// folder under the data directory and as the test's suffix, so it must be unique and hold only
// characters gtest accepts in a test name.
std::vector<std::string> recipeNames() {
  std::vector<std::string> names;
  auto recipes = readJSON5File(dataFolder() / "recipes.json");
  for (size_t i = 0; i < recipes.size(); ++i) names.push_back(recipes[i]["name"].asString());
  return names;
}

struct Reference {
  std::vector<int> prompt;
  // An mx::array has no default constructor, so a scalar holds the place until reference() fills
  // it.
  mx::array logits = mx::array(0.0f);  // [16, vocab]
};

Reference reference(const std::string& name) {
  auto json = readJSON5File(dataFolder() / name / "reference_logits.json");
  Reference r;
  for (size_t i = 0; i < json["prompt"].size(); ++i)
    r.prompt.push_back(static_cast<int>(json["prompt"][i].asInt()));
  // Rows are flattened one after another, which is the row-major order the array constructor
  // expects. The width comes from the first row, so the file needs at least one row and rows of
  // equal length.
  std::vector<float> values;
  const auto& rows = json["logits"];
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      values.push_back(static_cast<float>(rows[i][j].asDouble()));
  r.logits =
      mx::array(values.data(), {static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
  return r;
}

// Takes the first `count` ids as a batch of one; `count` must not exceed the size of `ids`, since
// the constructor reads straight from the pointer.
mx::array tokens(const std::vector<int>& ids, size_t count) {
  return mx::array(ids.data(), {1, static_cast<int>(count)}, mx::int32);
}

class DenseTemplateFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(DenseTemplateFolder, QuantizedAndFloatFoldersMatchTheOracle) {
  auto ref = reference(GetParam());
  test_support::ScratchFolder scratch;
  auto floatFolder = scratch / GetParam();
  test_models::writeFloatTwin(dataFolder() / GetParam(), floatFolder);
  // Both folders face the same reference, so the float twin must agree with the logits as closely
  // as the 4-bit one does.
  for (const auto& folder : {dataFolder() / GetParam(), floatFolder}) {
    auto loaded = loadTextModel(folder);
    auto logits = loaded.model->callAsFunction(tokens(ref.prompt, 16), {});
    ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
    EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), ref.logits), 1e-4f) << folder;
  }
}

TEST_P(DenseTemplateFolder, PromptThenOneTokenEqualsOneCall) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  auto whole = model.callAsFunction(tokens(ref.prompt, 6), {});
  auto cache = model.newCache(nullptr);
  auto first = model.callAsFunction(tokens(ref.prompt, 5), cache);
  // The sixth token goes in alone as a 1x1 batch. Its position has to come from the cache, which
  // already holds five tokens.
  auto next = model.callAsFunction(mx::array({ref.prompt[5]}, {1, 1}), cache);
  auto wholeRows = mx::squeeze(whole, 0);
  // Rows 0 to 4 of the six-token call match the prompt call, and row 5 matches the single step.
  EXPECT_LT(maxAbsDifference(mx::squeeze(first, 0), mx::slice(wholeRows, {0, 0}, {5, 256})), 1e-5f);
  EXPECT_LT(maxAbsDifference(mx::squeeze(next, 0), mx::slice(wholeRows, {5, 0}, {6, 256})), 1e-5f);
  EXPECT_EQ(cache[0]->offset(), 6);
}

INSTANTIATE_TEST_SUITE_P(Families, DenseTemplateFolder, ::testing::ValuesIn(recipeNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
