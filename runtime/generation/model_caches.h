// A model's fresh caches for one generation's parameters. LanguageModel's default newCache and
// cacheStatus are defined beside these (model_caches.cpp): they need both the cache layer and
// the parameters' type, which the loading layer below sees neither of.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corlith {

class KVCache;
class LanguageModel;
struct GenerateParameters;

std::vector<std::shared_ptr<KVCache>> makePromptCache(LanguageModel& model,
                                                      const GenerateParameters* parameters);
// Default parameters with this maxKVSize, or none when it is absent.
std::vector<std::shared_ptr<KVCache>> makePromptCache(LanguageModel& model,
                                                      std::optional<int64_t> maxKVSize);

}  // namespace corlith
