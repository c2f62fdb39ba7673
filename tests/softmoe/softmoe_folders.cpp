/*
 * Finds the small expert-model folders under the source tree, reads their reference logits, and
 * rewrites a folder's weights in the opposite expert layout. folderNames() yields bare names,
 * which folder() turns back into paths for the readers. writeOtherLayout() takes plain paths
 * instead and picks the direction tensor by tensor from the names it meets.
 */
#include "softmoe_folders.h"

#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>
#include <map>
#include <regex>

#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith::test_softmoe {

namespace mx = mlx::core;
namespace fs = std::filesystem;

fs::path folder(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/softmoe/data" / name;
}

std::vector<std::string> folderNames() {
  std::vector<std::string> names;
  for (const auto& entry :
       fs::directory_iterator(fs::path(CORLITH_SOURCE_DIR) / "tests/softmoe/data"))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting keeps the list the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

test_mla::Reference reference(const std::string& name) {
  auto [arrays, _] = mx::load_safetensors((folder(name) / "reference_logits.safetensors").string());
  // The prompt gains a batch axis, so 16 ids become {1, 16}; the logits stay unbatched.
  return {mx::expand_dims(arrays.at("prompt"), 0), arrays.at("logits")};
}

bool isQuantized(const std::string& name) {
  return readJSON5File(folder(name) / "config.json").find("quantization") != nullptr;
}

bool writeOtherLayout(const fs::path& source, const fs::path& target) {
  static const std::map<std::string, std::string> toStacked = {
      {"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}};
  auto [arrays, _] = mx::load_safetensors((source / "model.safetensors").string());
  // Both families share the stacked names, so only this flag tells whether a split gate_proj must
  // become w1 again.
  const bool blockSparse = std::any_of(arrays.begin(), arrays.end(), [](const auto& a) {
    return a.first.find(".block_sparse_moe.") != std::string::npos;
  });
  const std::regex perExpert(R"((.*)\.experts\.(\d+)\.([a-z0-9_]+)\.([a-z]+))");
  const std::regex stacked(R"((.*)\.switch_mlp\.([a-z_]+)\.([a-z]+))");
  bool wasPerExpert = false;
  // Integer keys put expert 10 after expert 2, where string keys would put it before.
  std::map<std::string, std::map<int, mx::array>> stacks;
  test_support::ArrayMap out;
  for (const auto& [name, a] : arrays) {
    std::smatch m;
    if (std::regex_match(name, m, perExpert)) {
      wasPerExpert = true;
      std::string proj = m[3];
      if (toStacked.count(proj)) proj = toStacked.at(proj);
      stacks[m[1].str() + ".switch_mlp." + proj + "." + m[4].str()].emplace(std::stoi(m[2]), a);
    } else if (std::regex_match(name, m, stacked)) {
      std::string proj = m[2];
      if (blockSparse)
        for (const auto& [w, p] : toStacked)
          if (p == proj) proj = w;
      for (int e = 0; e < a.shape(0); ++e)
        out.emplace(m[1].str() + ".experts." + std::to_string(e) + "." + proj + "." + m[3].str(),
                    mx::contiguous(mx::take(a, e, 0)));
    } else {
      out.emplace(name, a);
    }
  }
  // Stacking waits until the whole map is read, because the experts of one projection arrive in no
  // particular order.
  for (auto& [name, parts] : stacks) {
    std::vector<mx::array> ordered;
    for (auto& [e, a] : parts) ordered.push_back(a);
    out.emplace(name, mx::stack(ordered, 0));
  }
  fs::create_directories(target);
  test_support::writeModelFolder(target, out);
  fs::copy_file(source / "config.json", target / "config.json");
  return wasPerExpert;
}

}  // namespace corlith::test_softmoe
