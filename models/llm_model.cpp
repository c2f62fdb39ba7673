#include "models/llm_model.h"

#include <set>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/nn/linear.h"

namespace corlith {

namespace mx = mlx::core;

std::vector<std::string> LoRAModel::loraDefaultKeys() const {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  auto layers = loraLayers();
  for (const auto& layer : layers) {
    for (const auto& [path, module] : layer->namedModules()) {
      if (!std::dynamic_pointer_cast<nn::Linear>(module)) continue;
      if (seen.insert(path).second) keys.push_back(path);
    }
  }
  return keys;
}

std::shared_ptr<const MessageGenerator> LLMModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<DefaultMessageGenerator>();
}

namespace {
std::vector<mx::array> cacheArrays(const KVCacheList& cache) {
  std::vector<mx::array> arrays;
  for (const auto& c : cache)
    for (auto& a : c->state()) arrays.push_back(a);
  return arrays;
}
}  // namespace

PrepareResult LLMModel::prepare(const LMInput& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>& state,
                                const PrefillParameters& prefill) {
  const int64_t step = prefill.stepSize ? std::max<int64_t>(*prefill.stepSize, 1)
                                        : PrefillParameters::defaultStepSize;
  const auto& text = input.text;
  const int64_t n = static_cast<int64_t>(text.tokens.size());
  if (step >= n) return PrepareResult::tokens(text);

  int64_t processed = withPreparedCache(cache, text.sequenceLengths(), [&] {
    const int64_t reserve = prefill.chunking == PrefillParameters::Chunking::remainder ? step : 1;
    std::optional<LMOutput::State> current = state;
    int64_t done = prefill.forEachChunk(n, reserve, PrefillParameters::defaultStepSize, std::nullopt,
                                        [&](int64_t a, int64_t b) {
      auto chunk = text.lastAxisRange(static_cast<int>(a), static_cast<int>(b));
      LMInput::Text batch(mx::expand_dims(chunk.tokens, 0),
                          chunk.mask ? std::optional<mx::array>(mx::expand_dims(*chunk.mask, 0))
                                     : std::nullopt);
      auto out = callAsFunction(batch, cache, current);
      current = out.state;
      auto arrays = cacheArrays(cache);
      if (!arrays.empty()) mx::async_eval(arrays);
    });
    if (done > 0) {
      auto arrays = cacheArrays(cache);
      if (!arrays.empty()) mx::eval(arrays);
    }
    return done;
  });
  return PrepareResult::tokens(text.lastAxisRange(static_cast<int>(processed)));
}

KVCacheList LLMModel::newCache(const GenerateParameters* parameters) {
  auto* provider = dynamic_cast<const KVCacheDimensionProvider*>(this);
  if (!provider) return LanguageModel::newCache(parameters);
  KVCacheList caches;
  for (size_t i = 0; i < provider->kvHeads().size(); ++i) {
    if (parameters && parameters->maxKVSize)
      caches.push_back(std::make_shared<RotatingKVCache>(static_cast<int>(*parameters->maxKVSize), 4, 256));
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

}  // namespace corlith
