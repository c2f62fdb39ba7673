/*
 * Builds the folders and runs the models that the conversion tests share. A test usually writes a
 * float source folder from a named tiny model, builds a model object from its config.json and
 * passes both to the conversion; the same tiny name then selects the prompt for comparing logits.
 * The functions share no state apart from the folder on disk, so the folder must be written before
 * a model is built from it. File system errors are not caught here and end the test that caused
 * them.
 */
#include "convert/conversion_fixture.h"

#include <mlx/ops.h>

#include <algorithm>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "support/model_folder.h"

namespace corlith::convert_test {

namespace mx = mlx::core;

std::string tokenizerJSON(const std::string& word) {
  return std::string(R"({"version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 0, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"<unk>": 0, )") +
         "\"" + word + "\": 1}, \"unk_token\": \"<unk>\"}}";
}

void writeSourceFolder(const std::string& tinyName, const std::filesystem::path& folder) {
  test_models::writeFloatTwin(test_models::tinyFolder(tinyName), folder);
  test_support::writeText(folder / "tokenizer.json", tokenizerJSON("a"));
  test_support::writeText(folder / "tokenizer_config.json", R"({"eos_token": "</s>"})");
  test_support::writeText(folder / "chat_template.jinja", "{{ messages }}");
  test_support::writeText(folder / "merges.txt", "a b\n");
  // README.md and the subfolder are there to be left out: the tests check that a conversion does
  // not copy them.
  test_support::writeText(folder / "README.md", "# not a sidecar\n");
  std::filesystem::create_directories(folder / "original");
  test_support::writeText(folder / "original" / "params.json", "{}");
}

mx::array promptLogits(LanguageModel& model, const std::string& tinyName) {
  auto ref = test_models::referenceLogits(tinyName);
  auto tokens = mx::array(ref.prompt.data(), {1, static_cast<int>(ref.prompt.size())}, mx::int32);
  auto logits = model.callAsFunction(tokens, {});
  // Taking index 0 on axis 0 drops the batch dimension, from [1, positions, vocab] to [positions,
  // vocab].
  return mx::take(logits, 0, 0);
}

std::shared_ptr<LanguageModel> buildModel(const std::filesystem::path& folder) {
  // The type comes from the same bytes the model is decoded from, so the registry entry cannot
  // disagree with the configuration.
  auto bytes = readConfigurationFile(folder, "test");
  auto base = decodeBaseConfiguration(bytes, "test");
  return createTextModel(bytes, base.modelType, "test", *LLMTypeRegistry::shared());
}

void copyHubFolder(const std::string& name, const std::filesystem::path& folder) {
  const std::filesystem::path from =
      std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/hub_folders/data" / name;
  std::filesystem::create_directories(folder);
  // copy_file throws when the target exists, so a folder can be filled this way just once.
  for (const char* file : {"config.json", "model.safetensors"})
    std::filesystem::copy_file(from / file, folder / file);
}

std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

mx::array someTokens() {
  std::vector<int32_t> ids = {2, 17, 200, 5, 99, 31, 254, 8};
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

}  // namespace corlith::convert_test
