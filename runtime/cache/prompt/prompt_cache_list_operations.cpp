#include "runtime/cache/prompt/prompt_cache_list_operations.h"

#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/language_model.h"

namespace corlith {

std::vector<std::shared_ptr<KVCache>> makePromptCache(LanguageModel& model,
                                                      const GenerateParameters* parameters) {
  return model.newCache(parameters);
}

std::vector<std::shared_ptr<KVCache>> makePromptCache(LanguageModel& model,
                                                      std::optional<int64_t> maxKVSize) {
  if (!maxKVSize) return model.newCache(nullptr);
  GenerateParameters parameters;
  parameters.maxKVSize = maxKVSize;
  return model.newCache(&parameters);
}

std::vector<std::shared_ptr<KVCache>> makePromptCacheWithLayerCount(
    int64_t numLayers, std::optional<int64_t> maxKVSize) {
  std::optional<GenerateParameters> parameters;
  if (maxKVSize) {
    parameters.emplace();
    parameters->maxKVSize = maxKVSize;
  }
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int64_t i = 0; i < numLayers; ++i) {
    std::optional<KVCacheConfiguration::Capacity> capacity;
    if (parameters)
      if (auto configuration = resolvedKVCacheConfiguration(*parameters))
        capacity = configuration->capacity;
    if (capacity)
      caches.push_back(capacity->makeRotatingCache());
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

int trimPromptCache(const std::vector<std::shared_ptr<KVCache>>& cache, int numTokens) {
  if (!canTrimPromptCache(cache) || cache.empty()) return 0;
  int first = 0;
  for (size_t i = 0; i < cache.size(); ++i) {
    int removed = cache[i]->trim(numTokens);
    if (i == 0) first = removed;
  }
  return first;
}

int rewindSpeculativePromptCache(const std::vector<std::shared_ptr<KVCache>>& cache,
                                 int numTokens) {
  if (numTokens != 1) return 0;
  if (cache.empty()) return 1;
  for (const auto& layer : cache) {
    if (layer->isTrimmable()) {
      if (layer->offset() < 1) return 0;
    } else {
      auto* mamba = dynamic_cast<MambaCache*>(layer.get());
      if (!mamba || !mamba->hasSpeculativeCheckpoint()) return 0;
    }
  }
  for (const auto& layer : cache) {
    if (layer->isTrimmable())
      layer->trim(1);
    else
      static_cast<MambaCache*>(layer.get())->restoreSpeculativeCheckpoint();
  }
  return 1;
}

void discardSpeculativePromptCacheCheckpoints(const std::vector<std::shared_ptr<KVCache>>& cache) {
  for (const auto& layer : cache)
    if (auto* mamba = dynamic_cast<MambaCache*>(layer.get())) mamba->discardSpeculativeCheckpoint();
}

}  // namespace corlith
