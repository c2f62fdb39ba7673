/*
 * Gathers the separate matrices of each expert into one tensor per projection and suffix, in two
 * passes: the first plans every stack and checks that its parts exist, the second moves the parts
 * out of the map and inserts the stacks.
 */
#include "models/moe/common/expert_stacking.h"

#include <mlx/ops.h>

namespace corlith::moe {

namespace mx = mlx::core;

void stackExperts(nn::WeightMap& weights, const ExpertStackingOptions& o) {
  // Checked and built first, applied last, so a refused checkpoint leaves the map as it was.
  std::vector<std::pair<std::string, std::vector<std::string>>> stacks;
  if (o.expertCount < 1) return;  // nothing to stack into; the loader reports the leftovers
  for (int l = 0; l < o.layerCount; ++l) {
    if (o.condition && !o.condition(l)) continue;
    const std::string prefix = o.layerPrefix + std::to_string(l) + ".";
    for (const auto& [source, target] : o.projections)
      for (const auto& suffix : o.suffixes) {
        auto expertName = [&](int e) {
          return prefix + o.expertsPath + "." + std::to_string(e) + "." + source + "." + suffix;
        };
        // Expert 0 decides whether there is anything to stack. Its absence skips the combination,
        // which covers plain checkpoints without "scales" or "biases".
        if (!weights.count(expertName(0))) continue;
        std::vector<std::string> names;
        for (int e = 0; e < o.expertCount; ++e) {
          names.push_back(expertName(e));
          if (!weights.count(names.back())) throw nn::ModuleError::keyNotFound(names.back());
        }
        stacks.emplace_back(prefix + o.stackedPath + "." + target + "." + suffix, std::move(names));
      }
  }
  for (auto& [stackedName, names] : stacks) {
    std::vector<mx::array> parts;
    parts.reserve(names.size());
    for (const auto& name : names) {
      auto it = weights.find(name);
      parts.push_back(std::move(it->second));
      weights.erase(it);
    }
    // The parts were collected in expert order, so index e on the new first axis selects expert e,
    // as the router's indices require.
    weights.insert_or_assign(stackedName, mx::stack(parts, 0));
  }
}

}  // namespace corlith::moe
