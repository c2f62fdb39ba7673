/*
 * Turns a config's layer strings into integer kinds by searching the family's spellings in order,
 * and finds where a kind first occurs. A bad list throws, so no partial result is returned.
 */
#include "models/moe/common/layer_kinds.h"

#include <algorithm>

#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::layerkinds {

std::vector<int> decode(const std::vector<std::string>& list, const std::string& key,
                        const std::vector<Spelling>& spellings, std::optional<int64_t> layers) {
  // Each position stands for a layer: 3 entries for 4 layers would leave the last without a kind.
  if (layers && static_cast<int64_t>(list.size()) != *layers)
    throw DecodingError::dataCorrupted(
        key, key + " must name every layer once: " + std::to_string(list.size()) + " entries for " +
                 std::to_string(*layers) + " layers");
  std::vector<int> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // If a spelling is listed twice, the first one wins.
    auto it = std::find_if(spellings.begin(), spellings.end(),
                           [&](const Spelling& s) { return s.first == list[i]; });
    if (it == spellings.end())
      throw ModelFactoryError::invalidConfiguration(coding::child(key, i) +
                                                    ": Unknown layer type: " + list[i]);
    out.push_back(it->second);
  }
  return out;
}

// For example, {0, 1, 1} with kind 1 gives index 1.
std::optional<int> first(const std::vector<int>& kinds, int kind) {
  auto it = std::find(kinds.begin(), kinds.end(), kind);
  if (it == kinds.end()) return std::nullopt;
  return static_cast<int>(it - kinds.begin());
}

}  // namespace corlith::layerkinds
