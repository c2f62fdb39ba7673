/*
 * Finds the bundled model and the test data, and derives a variant of the model folder without a
 * chat template. The variant consists of links plus one rewritten file, so the source folder must
 * stay in place while it is used.
 */
#include "smollm2_folder.h"

#include <mlx/io.h>
#include <mlx/ops.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/json/json.h"

namespace corlith::bridge_model {

namespace fs = std::filesystem;
namespace mx = mlx::core;

fs::path smollm2Folder() {
  // The variable is used as it stands, with no check that the folder exists.
  if (const char* dir = std::getenv("CORLITH_SMOLLM2_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".cache/corlith/models/smollm2-135m-instruct";
}

bool smollm2Available() {
  auto folder = smollm2Folder();
  // The weights and the tokenizer stand for the whole folder; other files are not checked.
  return fs::exists(folder / "model.safetensors") && fs::exists(folder / "tokenizer.json");
}

fs::path dataFolder() { return fs::path(CORLITH_SOURCE_DIR) / "tests/bridge_model/data"; }

void writeCopyWithoutChatTemplate(const fs::path& target) {
  auto source = smollm2Folder();
  fs::create_directories(target);
  for (const auto& entry : fs::directory_iterator(source)) {
    // This file must not be linked: the write at the end would follow the link and change the
    // source folder's own copy.
    if (entry.path().filename() == "tokenizer_config.json") continue;
    fs::create_symlink(entry.path(), target / entry.path().filename());
  }
  std::ifstream in(source / "tokenizer_config.json");
  std::stringstream text;
  text << in.rdbuf();
  JSONValue config = parseJSON(text.str());
  if (!config.isObject()) throw std::runtime_error("tokenizer_config.json is not an object");
  config.mutableObject().erase("chat_template");
  std::ofstream(target / "tokenizer_config.json") << writeJSON(config);
}

}  // namespace corlith::bridge_model
