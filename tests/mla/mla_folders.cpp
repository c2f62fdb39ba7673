#include "mla_folders.h"

#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>

#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith::test_mla {

namespace mx = mlx::core;
namespace fs = std::filesystem;

fs::path folder(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/mla/data" / name;
}

std::vector<std::string> folderNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(CORLITH_SOURCE_DIR) / "tests/mla/data"))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool isQuantized(const std::string& name) {
  return readJSON5File(folder(name) / "config.json").find("quantization") != nullptr;
}

void writeFloatTwin(const fs::path& quantizedFolder, const fs::path& target) {
  auto config = readJSON5File(quantizedFolder / "config.json");
  const auto& q = config["quantization"];
  const int groupSize = static_cast<int>(q["group_size"].asInt()),
            bits = static_cast<int>(q["bits"].asInt());
  auto [arrays, metadata] = mx::load_safetensors((quantizedFolder / "model.safetensors").string());
  test_support::ArrayMap out;
  for (const auto& [name, a] : arrays) {
    if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
    std::string base = name.substr(0, name.size() - std::string(".weight").size());
    auto scales = arrays.find(base + ".scales");
    if (name.ends_with(".weight") && scales != arrays.end())
      out.emplace(name, mx::dequantize(a, mx::astype(scales->second, mx::float32),
                                       mx::astype(arrays.at(base + ".biases"), mx::float32),
                                       groupSize, bits));
    else
      out.emplace(name, mx::issubdtype(a.dtype(), mx::floating) ? mx::astype(a, mx::float32) : a);
  }
  fs::create_directories(target);
  test_support::writeModelFolder(target, out);
  JSONObject plain;
  for (const auto& [k, v] : config.asObject())
    if (k != "quantization") plain.set(k, v);
  test_support::writeText(target / "config.json", writeJSON(plain));
}

Reference reference(const std::string& name) {
  auto [arrays, _] = mx::load_safetensors((folder(name) / "reference_logits.safetensors").string());
  return {mx::expand_dims(arrays.at("prompt"), 0), arrays.at("logits")};
}

float maxAbsDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

}  // namespace corlith::test_mla
