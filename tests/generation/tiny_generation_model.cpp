/*
 * Reads recorded prompts and greedy tokens from one JSON file and builds the models to go with
 * them. The folder name is the key to both: it picks the JSON entry and the tiny folder whose
 * float twin is written to scratch and loaded. The JSON is parsed anew on each call, while loaded
 * models stay cached for the life of the process.
 */
#include "tiny_generation_model.h"

#include <map>

#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith::test_generation {

namespace {
JSONValue references() {
  return readJSON5File(std::filesystem::path(CORLITH_SOURCE_DIR) /
                       "tests/generation/data/greedy_generation.json");
}
std::vector<int> ints(const JSONValue& v) {
  std::vector<int> out;
  for (const auto& e : v.asArray()) out.push_back(static_cast<int>(e.asInt()));
  return out;
}
}  // namespace

GreedyReference greedyReference(const std::string& folderName) {
  JSONValue all = references();
  const JSONValue& entry = all[folderName];
  return {ints(entry["prompt"]), ints(entry["tokens"])};
}

std::vector<std::string> greedyReferenceNames() {
  std::vector<std::string> names;
  JSONValue all = references();
  for (const auto& [name, value] : all.asObject()) names.push_back(name);
  return names;
}

std::shared_ptr<LanguageModel> tinyFloatModel(const std::string& folderName) {
  // Never destroyed: MLX arrays must not be freed during static destruction at exit.
  static auto& loaded = *new std::map<std::string, std::shared_ptr<LanguageModel>>();
  // Kept for the whole run: weights may be read from the files lazily.
  static test_support::ScratchFolder scratch;
  // The first request inserts a null pointer, filled in below through this reference. If writing
  // or loading throws, the entry stays null and the next call tries again.
  auto& model = loaded[folderName];
  if (!model) {
    auto folder = scratch / folderName;
    test_models::writeFloatTwin(test_models::tinyFolder(folderName), folder);
    model = loadTextModel(folder).model;
  }
  return model;
}

}  // namespace corlith::test_generation
