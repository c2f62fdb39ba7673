// Tiny folders as the installed transformers' save_pretrained writes them
// (scripts/oracle/hub_fixtures.py, one folder per recipe under data/), each against the
// reference's float32 logits for its prompt; the same weights under the classic flat keys of
// published checkpoints (classic_config.json) compute the same logits; one call equals a chunked
// prefill followed by single-token decoding, and the last-position form its last rows.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "hub_folders_test_support.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/generation/prefill_parameters.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_models::maxAbsDifference;

constexpr float kTolerance = 1e-4f;

// Folders whose logits still differ from the reference for a fault filed on its own: the test
// checks that they load and that the difference stays what was measured, and fails once the
// difference is gone so the entry gets removed.
struct KnownDifference {
  const char* folder;
  const char* issue;
  float measured;
};
const std::vector<KnownDifference> kKnownDifferences = {};

// Folders the runtime refuses, with a part of the message it gives.
struct Refusal {
  const char* folder;
  const char* message;
};
const std::vector<Refusal> kRefusals = {};

// Folders whose cached path computes something else than one call, as in the reference: the
// test reports the difference and requires it above the tolerance (the fixture does exercise it).
struct PathDependent {
  const char* folder;
  const char* why;
};
constexpr const char* kLongRope =
    "longrope rotates a call within the pretraining length with the short factors, a longer one "
    "with the long factors; cached keys keep the factors of the call that wrote them";
constexpr const char* kDynamicNTK =
    "dynamic NTK scaling rotates each call with the base its length reaches; cached keys keep the "
    "base of the call that wrote them";
const std::vector<PathDependent> kPathDependent = {
    {"llama_dynamic", kDynamicNTK},         {"llama_longrope", kLongRope},
    {"phi3_longrope", kLongRope},           {"cohere_longrope", kLongRope},
    {"hunyuan_dense_dynamic", kDynamicNTK},
};

using hub_folders_test::dataFolder;

std::vector<std::string> folderNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dataFolder()))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const KnownDifference* knownDifference(const std::string& name) {
  for (const auto& k : kKnownDifferences)
    if (name == k.folder) return &k;
  return nullptr;
}

const PathDependent* pathDependent(const std::string& name) {
  for (const auto& p : kPathDependent)
    if (name == p.folder) return &p;
  return nullptr;
}

const Refusal* refusal(const std::string& name) {
  for (const auto& r : kRefusals)
    if (name == r.folder) return &r;
  return nullptr;
}

mx::array promptArray(const std::vector<int>& prompt) {
  return mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32);
}

mx::array positions(const mx::array& logits) { return mx::take(logits, 0, 0); }

mx::array forward(LanguageModel& model, const std::vector<int>& prompt) {
  return positions(model.callAsFunction(promptArray(prompt), {}));
}

// The folder's weights under classic_config.json, in `target`.
void writeClassicTwin(const fs::path& folder, const fs::path& target) {
  fs::create_directories(target);
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name == "config.json" || name == "classic_config.json" || name == "reference_logits.json")
      continue;
    fs::copy_file(entry.path(), target / name);
  }
  fs::copy_file(folder / "classic_config.json", target / "config.json");
}

class HubFolder : public ::testing::TestWithParam<std::string> {
 protected:
  fs::path folder() const { return dataFolder() / GetParam(); }
  test_models::ReferenceLogits reference() const {
    return test_models::readReferenceLogits(folder() / "reference_logits.json");
  }
};

void expectRefused(const fs::path& folder, const Refusal& r) {
  try {
    loadTextModel(folder);
    ADD_FAILURE() << folder << " loaded; expected a refusal naming \"" << r.message << "\"";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
  }
}

TEST_P(HubFolder, MatchesReference) {
  if (const auto* r = refusal(GetParam())) return expectRefused(folder(), *r);
  auto ref = reference();
  auto loaded = loadTextModel(folder());
  auto logits = forward(*loaded.model, ref.prompt);
  ASSERT_EQ(logits.shape(), ref.logits.shape());
  float difference = maxAbsDifference(logits, ref.logits);
  RecordProperty("max_abs_difference", std::to_string(difference));
  if (const auto* known = knownDifference(GetParam())) {
    std::cout << GetParam() << ": known difference (" << known->issue << ") " << difference << "\n";
    EXPECT_GT(difference, kTolerance) << "matches now: remove it from kKnownDifferences";
    EXPECT_LT(difference, known->measured * 1.5f)
        << "differs more than measured for " << known->issue;
  } else {
    EXPECT_LT(difference, kTolerance);
  }
}

TEST_P(HubFolder, ClassicTwinComputesTheSame) {
  if (!fs::exists(folder() / "classic_config.json"))
    GTEST_SKIP() << "the recipe has no classic layout";
  test_support::ScratchFolder scratch;
  auto twin = scratch / GetParam();
  writeClassicTwin(folder(), twin);
  if (const auto* r = refusal(GetParam())) return expectRefused(twin, *r);
  auto prompt = reference().prompt;
  auto fromFolder = forward(*loadTextModel(folder()).model, prompt);
  auto fromTwin = forward(*loadTextModel(twin).model, prompt);
  EXPECT_EQ(maxAbsDifference(fromFolder, fromTwin), 0.0f);
}

// The first prompt tokens but four in chunks of 5 (the remainder left to the caller's call),
// then one token per call: every position as in one call.
TEST_P(HubFolder, OneCallEqualsPrefillThenDecode) {
  if (refusal(GetParam())) GTEST_SKIP() << "refused";
  auto prompt = reference().prompt;
  auto loaded = loadTextModel(folder());
  auto& model = *loaded.model;
  auto full = forward(model, prompt);
  int head = static_cast<int>(prompt.size()) - 4;
  auto cache = model.newCache(nullptr);
  PrefillParameters prefill;
  prefill.stepSize = 5;
  prefill.chunking = PrefillParameters::Chunking::remainder;
  auto prepared = model.prepare(LMInput(mx::array(prompt.data(), {head}, mx::int32)), cache,
                                std::nullopt, prefill);
  ASSERT_TRUE(prepared.isTokens());
  auto last = positions(model.callAsFunction(mx::expand_dims(prepared.tokens().tokens, 0), cache));
  float worst = maxAbsDifference(mx::take(last, last.shape(0) - 1, 0), mx::take(full, head - 1, 0));
  for (int i = head; i < static_cast<int>(prompt.size()); ++i) {
    auto step = positions(model.callAsFunction(mx::array({prompt[i]}, {1, 1}), cache));
    float difference = maxAbsDifference(mx::take(step, 0, 0), mx::take(full, i, 0));
    if (!pathDependent(GetParam())) {
      EXPECT_LT(difference, kTolerance) << "position " << i;
    }
    worst = std::max(worst, difference);
  }
  if (const auto* p = pathDependent(GetParam())) {
    std::cout << GetParam() << ": the cached path differs by " << worst << " (" << p->why << ")\n";
    EXPECT_GT(worst, kTolerance)
        << "the cached path equals one call now: remove it from kPathDependent";
  } else {
    EXPECT_LT(worst, kTolerance);
  }
}

// The form a generation asks for on the prompt's tail: the last positions' logits as the full
// call gives them, the caches filled alike (the next step's logits bitwise the same).
TEST_P(HubFolder, LastPositionsEqualTheFullCallsRows) {
  if (refusal(GetParam())) GTEST_SKIP() << "refused";
  auto prompt = reference().prompt;
  auto loaded = loadTextModel(folder());
  auto& model = *loaded.model;
  const int length = static_cast<int>(prompt.size());
  for (int rows : {1, 3}) {
    SCOPED_TRACE(std::to_string(rows) + " positions");
    auto fullCache = model.newCache(nullptr), lastCache = model.newCache(nullptr);
    LMInput::Text tokens(promptArray(prompt));
    auto full = model.callAsFunction(tokens, fullCache, std::nullopt).logits;
    auto last = model.lastPositionLogits(tokens, lastCache, std::nullopt, rows).logits;
    const int kept = std::min(rows, full.shape(1));
    ASSERT_EQ(last.shape(), (mx::Shape{1, kept, full.shape(2)}));
    auto want = mx::slice(full, {0, full.shape(1) - kept, 0}, full.shape());
    EXPECT_LT(maxAbsDifference(last, want), kTolerance);
    LMInput::Text next(mx::array({prompt[length / 2]}, {1, 1}));
    auto afterFull = model.callAsFunction(next, fullCache, std::nullopt).logits;
    auto afterLast = model.callAsFunction(next, lastCache, std::nullopt).logits;
    EXPECT_EQ(maxAbsDifference(afterFull, afterLast), 0.0f) << "the next step";
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, HubFolder, ::testing::ValuesIn(folderNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
