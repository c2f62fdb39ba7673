/*
 * Works out a model's default adapter targets by walking its blocks and collecting the paths of
 * their linear layers.
 */
#include "runtime/loading/lora_model.h"

#include <algorithm>
#include <set>

#include "runtime/nn/linear.h"

namespace corlith {

std::vector<std::string> LoRAModel::loraDefaultKeys() const {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  auto add = [&](const std::string& path, const nn::ModulePtr& module) {
    // The set spans all blocks, so a path repeated in each block is listed once. A block that is
    // itself linear gets the empty path.
    if (std::dynamic_pointer_cast<nn::Linear>(module) && seen.insert(path).second)
      keys.push_back(path);
  };
  for (const auto& layer : loraLayers()) {
    add("", layer);
    for (const auto& [path, module] : layer->namedModules()) add(path, module);
  }
  return keys;
}

LoRAModelMetadata LoRAModel::loraMetadata() const {
  auto layers = loraLayers();
  auto keys = loraDefaultKeys();
  std::sort(keys.begin(), keys.end());
  return {static_cast<int>(layers.size()), std::move(keys)};
}

}  // namespace corlith
