/*
 * Builds the key-value caches for a model and describes their planned state. The free functions
 * and the status query all go through newCache, so a model that overrides it changes each of them.
 */
#include "runtime/generation/model_caches.h"

#include "platform/error/error.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/language_model.h"

namespace corlith {

KVCacheList LanguageModel::newCache(const GenerateParameters* parameters) {
  // Only the length of kvHeads is used, as the number of layers. A model without this interface
  // has to override newCache or it ends in the fatal error.
  if (auto* provider = dynamic_cast<const KVCacheDimensionProvider*>(this))
    return makeDefaultLayerCaches(provider->kvHeads().size(), parameters);
  fatalError("newCache(parameters:) not implemented for " + typeName());
}

KVCacheStatus LanguageModel::cacheStatus(const GenerateParameters* parameters) {
  KVCachePlan plan = parameters ? kvCachePlan(*parameters) : KVCachePlan::disabled;
  return KVCacheStatus(newCache(parameters), plan, KVCacheStatus::Phase::planned, std::nullopt);
}

std::vector<std::shared_ptr<KVCache>> makePromptCache(LanguageModel& model,
                                                      const GenerateParameters* parameters) {
  return model.newCache(parameters);
}

std::vector<std::shared_ptr<KVCache>> makePromptCache(LanguageModel& model,
                                                      std::optional<int64_t> maxKVSize) {
  // Without a size limit the model receives null, not a default-constructed parameter set.
  if (!maxKVSize) return model.newCache(nullptr);
  GenerateParameters parameters;
  parameters.maxKVSize = maxKVSize;
  return model.newCache(&parameters);
}

}  // namespace corlith
