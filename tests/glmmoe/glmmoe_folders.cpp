#include "glmmoe_folders.h"

#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>

#include "runtime/loading/record_decoding.h"

namespace corlith::test_glmmoe {

namespace mx = mlx::core;
namespace fs = std::filesystem;

fs::path folder(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/glmmoe/data" / name;
}

std::vector<std::string> folderNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(CORLITH_SOURCE_DIR) / "tests/glmmoe/data"))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

test_mla::Reference reference(const std::string& name) {
  auto [arrays, _] = mx::load_safetensors((folder(name) / "reference_logits.safetensors").string());
  return {mx::expand_dims(arrays.at("prompt"), 0), arrays.at("logits")};
}

bool isQuantized(const std::string& name) {
  return readJSON5File(folder(name) / "config.json").find("quantization") != nullptr;
}

}  // namespace corlith::test_glmmoe
