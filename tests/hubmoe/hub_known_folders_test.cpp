// Folders of the expert and hybrid families that today's tools write (scripts/oracle/
// hub_recipes_moe.py, KNOWN, written to data/ here) whose logits still differ from the
// reference for a fault filed on its own, or that the runtime refuses: each folder must load
// and differ by what was measured (the test fails once it matches, so the entry goes and the
// folder moves to the hub folder suite), or be refused with the message named.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "models/text_model_loading.h"
#include "models/tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

constexpr float kTolerance = 1e-4f;

struct KnownFolder {
  std::string folder;
  std::string issue;    // the filed fault (or, for a refusal, empty)
  float measured;       // max |difference| when the folder loads
  std::string refusal;  // a part of the refusal's message, when it is refused
};

const std::vector<KnownFolder> kKnownFolders = {
    {"minimax_layer_list", "", 0.0f, "layer_types.0: Unknown layer type: linear_attention"},
};

fs::path dataFolder() { return fs::path(CORLITH_SOURCE_DIR) / "tests/hubmoe/data"; }

TEST(HubKnownFolders, EveryFolderHasAnEntryAndEveryEntryAFolder) {
  std::vector<std::string> folders, entries;
  for (const auto& entry : fs::directory_iterator(dataFolder()))
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  for (const auto& k : kKnownFolders) entries.push_back(k.folder);
  std::sort(folders.begin(), folders.end());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(folders, entries);
}

class HubKnownFolder : public ::testing::TestWithParam<KnownFolder> {};

TEST_P(HubKnownFolder, LoadsAndDiffersAsMeasuredOrIsRefused) {
  const auto& k = GetParam();
  const auto folder = dataFolder() / k.folder;
  if (!k.refusal.empty()) {
    try {
      loadTextModel(folder);
      ADD_FAILURE() << k.folder << " loaded; expected a refusal naming \"" << k.refusal << "\"";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(k.refusal), std::string::npos) << e.what();
    }
    return;
  }
  auto reference = test_models::readReferenceLogits(folder / "reference_logits.json");
  auto loaded = loadTextModel(folder);
  const auto& prompt = reference.prompt;
  auto input = mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32);
  auto logits = mx::take(loaded.model->callAsFunction(input, {}), 0, 0);
  ASSERT_EQ(logits.shape(), reference.logits.shape());
  float difference = test_models::maxAbsDifference(logits, reference.logits);
  std::cout << k.folder << ": known difference (" << k.issue << ") " << difference << "\n";
  EXPECT_GT(difference, kTolerance) << "matches now: move it to the hub folder suite";
  EXPECT_LT(difference, k.measured * 1.5f) << "differs more than measured for " << k.issue;
}

INSTANTIATE_TEST_SUITE_P(Folders, HubKnownFolder, ::testing::ValuesIn(kKnownFolders),
                         [](const auto& info) { return info.param.folder; });

}  // namespace
}  // namespace corlith
