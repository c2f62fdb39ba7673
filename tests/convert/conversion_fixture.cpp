#include "convert/conversion_fixture.h"

#include <fstream>
#include <sstream>

#include <mlx/ops.h>

#include "models/tiny_folders.h"
#include "support/model_folder.h"

namespace corlith::convert_test {

namespace mx = mlx::core;

void writeSourceFolder(const std::string& tinyName, const std::filesystem::path& folder) {
  test_models::writeFloatTwin(test_models::tinyFolder(tinyName), folder);
  test_support::writeText(folder / "tokenizer.json", R"({"version": "1.0"})");
  test_support::writeText(folder / "tokenizer_config.json", R"({"eos_token": "</s>"})");
  test_support::writeText(folder / "chat_template.jinja", "{{ messages }}");
  test_support::writeText(folder / "merges.txt", "a b\n");
  test_support::writeText(folder / "README.md", "# not a sidecar\n");
  std::filesystem::create_directories(folder / "original");
  test_support::writeText(folder / "original" / "params.json", "{}");
}

mx::array promptLogits(LanguageModel& model, const std::string& tinyName) {
  auto ref = test_models::referenceLogits(tinyName);
  auto tokens = mx::array(ref.prompt.data(), {1, static_cast<int>(ref.prompt.size())}, mx::int32);
  auto logits = model.callAsFunction(tokens, {});
  return mx::take(logits, 0, 0);
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace corlith::convert_test
