// Every setting of a family's configuration, moved one at a time by
// scripts/oracle/key_sensitivity.py where transformers builds the result and computes other
// logits with it (data/<model_type>/<variant>/, folders from save_pretrained), is either
// computed as transformers computes it (max |Δ| < 1e-4 on the folder's prompt) or refused with
// an error that names the setting; likewise each folder's twin under the classic flat keys of
// published checkpoints (its classic_config.json as config.json, where the settings have that
// spelling; "<model_type>/<variant>@classic"). Folders still failing are listed in
// known_failures.txt: each is printed with what it does now, and the test fails once one
// passes, so the entry goes.
//
// CORLITH_KEYS_REPORT=<folder> writes each family's outcomes to <folder>/<model_type>.json
// (scripts/keys_doc.py turns them into docs/KEYS.md).
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

constexpr float kTolerance = 1e-4f;

fs::path dataFolder() { return fs::path(CORLITH_SOURCE_DIR) / "tests/keys/data"; }

struct Variant {
  std::string folder;                // under the family's folder; "base" for the family's own
  std::string key;                   // the setting the sweep moved ("rope_parameters.factor")
  std::string change;                // how ("up", "flip", "gelu", ...)
  std::vector<std::string> changed;  // the keys of config.json that differ from the base's
};

std::vector<std::string> familyNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dataFolder()))
    if (fs::exists(entry.path() / "sweep.json")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Variant> variantsOf(const std::string& family) {
  auto sweep = readJSON5File(dataFolder() / family / "sweep.json");
  std::vector<Variant> out{{"base", "", "", {}}};
  for (const auto& tried : sweep["tried"].asArray()) {
    if (tried["outcome"].asString() != "kept") continue;
    Variant v{tried["folder"].asString(), tried["key"].asString(), tried["change"].asString(), {}};
    for (const auto& key : tried["changed"].asArray()) v.changed.push_back(key.asString());
    out.push_back(std::move(v));
  }
  return out;
}

// "<model_type>/<variant folder>" lines of known_failures.txt ('#' starts a comment).
std::set<std::string> knownFailures() {
  std::ifstream in(fs::path(CORLITH_SOURCE_DIR) / "tests/keys/known_failures.txt");
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string entry;
    if (words >> entry) out.insert(entry);
  }
  return out;
}

// Names a refusal may give for a moved key "a.b.c": the path (also without the composite's
// "text_config." in front) and its last part.
std::vector<std::string> acceptedNames(const Variant& v) {
  std::vector<std::string> names;
  auto add = [&](const std::string& key) {
    names.push_back(key);
    if (key.starts_with("text_config.")) names.push_back(key.substr(12));
    names.push_back(key.substr(key.rfind('.') + 1));
  };
  add(v.key);
  for (const auto& key : v.changed) add(key);
  return names;
}

enum class Outcome { honoured, refusedByName, differs, refusedUnnamed, failed };

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::honoured:
      return "honoured";
    case Outcome::refusedByName:
      return "refused";
    case Outcome::differs:
      return "differs";
    case Outcome::refusedUnnamed:
      return "refused-unnamed";
    case Outcome::failed:
      return "failed";
  }
  return "?";
}

struct Result {
  std::string folder;  // the variant's
  bool classic;        // its classic twin's outcome
  Outcome outcome;
  std::string detail;
};

// The variant's folder as save_pretrained wrote it (the folder itself, or links to its files
// and to the base's weights it shares, in `scratch`), or its classic twin (absent when the
// folder has no classic_config.json).
std::optional<fs::path> assembled(const fs::path& family, const std::string& name,
                                  const fs::path& scratch, bool classic) {
  auto folder = family / name;
  if (classic && !fs::exists(folder / "classic_config.json")) return std::nullopt;
  if (!classic && !fs::exists(folder / "shared_weights.json")) return folder;
  auto target = scratch / (name + (classic ? "@classic" : ""));
  fs::create_directories(target);
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto file = entry.path().filename().string();
    if (file == "shared_weights.json" || file == "classic_config.json") continue;
    if (classic && file == "config.json") continue;
    fs::create_symlink(entry.path(), target / file);
  }
  if (classic) fs::create_symlink(folder / "classic_config.json", target / "config.json");
  if (fs::exists(folder / "shared_weights.json")) {
    auto shared = readJSON5File(folder / "shared_weights.json");
    for (const auto& [file, from] : shared.asObject())
      fs::create_symlink(family / from["folder"].asString() / file, target / file);
  }
  return target;
}

struct Checked {
  Outcome outcome;
  std::string detail;
};

Checked check(const fs::path& folder, const Variant& v) {
  std::shared_ptr<LanguageModel> model;
  try {
    model = loadTextModel(folder).model;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (v.folder != "base")
      for (const auto& name : acceptedNames(v))
        if (message.find(name) != std::string::npos) return {Outcome::refusedByName, message};
    return {Outcome::refusedUnnamed, message};
  }
  try {
    auto [arrays, metadata] =
        mx::load_safetensors((folder / "reference_logits.safetensors").string());
    auto prompt = mx::astype(arrays.at("prompt"), mx::int32);
    auto logits = model->callAsFunction(mx::expand_dims(prompt, 0), {});
    logits = mx::take(logits, 0, 0);
    if (logits.shape() != arrays.at("logits").shape())
      return {Outcome::failed, "logits of another shape"};
    float difference = test_models::maxAbsDifference(logits, arrays.at("logits"));
    std::ostringstream text;
    text << "max |Δ| " << difference;
    return {difference < kTolerance ? Outcome::honoured : Outcome::differs, text.str()};
  } catch (const std::exception& e) {
    return {Outcome::failed, std::string("the forward pass threw: ") + e.what()};
  }
}

void writeReport(const std::string& family, const std::vector<Result>& results) {
  const char* folder = std::getenv("CORLITH_KEYS_REPORT");
  if (!folder) return;
  JSONArray rows;
  for (const auto& r : results) {
    JSONObject row;
    row.set("folder", JSONValue(r.folder));
    row.set("layout", JSONValue(std::string(r.classic ? "classic" : "saved")));
    row.set("outcome", JSONValue(std::string(outcomeName(r.outcome))));
    row.set("detail", JSONValue(r.detail));
    rows.push_back(JSONValue(std::move(row)));
  }
  fs::create_directories(folder);
  auto target = fs::path(folder) / (family + ".json");
  auto temporary = fs::path(folder) / (family + ".json.tmp");
  std::ofstream(temporary) << writeJSON(JSONValue(std::move(rows))) << "\n";
  fs::rename(temporary, target);
}

class FamilySweep : public ::testing::TestWithParam<std::string> {};

TEST_P(FamilySweep, EveryMovedSettingIsHonouredOrRefusedByName) {
  const auto& family = GetParam();
  const auto root = dataFolder() / family;
  const auto known = knownFailures();
  auto variants = variantsOf(family);
  test_support::ScratchFolder scratch;
  std::vector<Result> results;
  int honoured = 0, refused = 0, failing = 0;
  for (const auto& v : variants)
    for (bool classic : {false, true}) {
      auto folder = assembled(root, v.folder, scratch.path(), classic);
      if (!folder) continue;
      auto [outcome, detail] = check(*folder, v);
      results.push_back({v.folder, classic, outcome, detail});
      bool passes = outcome == Outcome::honoured || outcome == Outcome::refusedByName;
      honoured += outcome == Outcome::honoured;
      refused += outcome == Outcome::refusedByName;
      const auto id = family + "/" + v.folder + (classic ? "@classic" : "");
      if (known.count(id)) {
        ++failing;
        std::cout << "known failure " << id << ": " << outcomeName(outcome) << ": " << detail
                  << "\n";
        EXPECT_FALSE(passes) << id << " is " << outcomeName(outcome)
                             << " now: remove it from known_failures.txt";
      } else {
        EXPECT_TRUE(passes) << id << " (" << v.key << " " << v.change
                            << "): " << outcomeName(outcome) << ": " << detail;
      }
    }
  std::cout << family << ": " << results.size() << " folders and classic twins, " << honoured
            << " honoured, " << refused << " refused by name, " << failing << " known failures\n";
  writeReport(family, results);
}

INSTANTIATE_TEST_SUITE_P(Sweep, FamilySweep, ::testing::ValuesIn(familyNames()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// A name the reference builds but no block here computes ("tanh") is refused naming the key
// by the families that read their activation keys themselves: the base folder with only that
// key set (a nested key through "text_config").
TEST(KeySweep, AnActivationNoBlockComputesIsRefusedByName) {
  struct Case {
    std::string family, key;
  };
  test_support::ScratchFolder scratch;
  for (const auto& [family, key] : std::vector<Case>{{"falcon_h1", "hidden_act"},
                                                     {"granitemoehybrid", "hidden_act"},
                                                     {"jamba", "hidden_act"},
                                                     {"mamba2", "hidden_act"},
                                                     {"qwen3_next", "hidden_act"},
                                                     {"qwen3_5_text", "hidden_act"},
                                                     {"qwen3_5_moe_text", "hidden_act"},
                                                     {"qwen3_5", "text_config.hidden_act"},
                                                     {"nemotron_h", "mamba_hidden_act"}}) {
    SCOPED_TRACE(family + " " + key);
    const auto base = dataFolder() / family / "base";
    const auto target = scratch.path() / family;
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(base))
      if (entry.path().filename() != "config.json")
        fs::create_symlink(entry.path(), target / entry.path().filename());
    auto configuration = readJSON5File(base / "config.json");
    JSONObject* holder = &configuration.mutableObject();
    std::string leaf = key;
    if (auto dot = key.find('.'); dot != std::string::npos) {
      holder = &holder->find(key.substr(0, dot))->mutableObject();
      leaf = key.substr(dot + 1);
    }
    holder->set(leaf, JSONValue(std::string("tanh")));
    std::ofstream(target / "config.json") << writeJSON(configuration);
    try {
      loadTextModel(target);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      // The key and the value it holds.
      EXPECT_NE(std::string(e.what()).find("Invalid data at '" + key +
                                           "': unsupported activation 'tanh'"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(KeySweep, EveryKnownFailureIsAFolder) {
  for (auto id : knownFailures()) {
    auto slash = id.find('/');
    ASSERT_NE(slash, std::string::npos) << id;
    const bool classic = id.ends_with("@classic");
    auto name = id.substr(slash + 1, id.size() - slash - 1 - (classic ? 8 : 0));
    auto family = dataFolder() / id.substr(0, slash);
    auto variants = variantsOf(id.substr(0, slash));
    EXPECT_TRUE(std::any_of(variants.begin(), variants.end(),
                            [&](const Variant& v) { return v.folder == name; }) &&
                (!classic || fs::exists(family / name / "classic_config.json")))
        << id << " is no folder of the sweep";
  }
}

}  // namespace
}  // namespace corlith
