// The interfaces every model class is used through: BaseLanguageModel (what weight loading
// needs), LanguageModel (a runnable model) and the small optional provider interfaces.
//
// A family's model class derives from LanguageModel (a module tree) and implements the array
// form of callAsFunction and prepare; a class with plain attention caches also derives from
// KVCacheDimensionProvider. Because callAsFunction is overloaded, a class that overrides one
// form adds `using LanguageModel::callAsFunction;` so the other stays visible.
//
// A model object and its caches are used by one operation at a time (the model container and
// the chat session serialise every use).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/loading/lm_input.h"
#include "runtime/loading/lm_output.h"
#include "runtime/nn/module.h"

namespace corlith {

class KVCache;              // runtime/cache/kv_cache.h
struct KVCacheStatus;       // runtime/cache/config/kv_cache_status.h
struct GenerateParameters;  // generation parameters
struct PrefillParameters;   // prefill step size and chunking

// One entry per cache slot of the model, in slot order. Empty means no cache.
using KVCacheList = std::vector<std::shared_ptr<KVCache>>;
using WeightMap = nn::WeightMap;
using StringMap = std::unordered_map<std::string, std::string>;

class BaseLanguageModel : public nn::Module {
 public:
  // Renames, drops, splits or converts checkpoint tensors to this model's parameter names.
  // Default: unchanged.
  virtual WeightMap sanitize(WeightMap weights) { return weights; }
  // With the weight files' string metadata. Default: the form above.
  virtual WeightMap sanitize(WeightMap weights, const StringMap& metadata) {
    (void)metadata;
    return sanitize(std::move(weights));
  }
};

class LanguageModel : public BaseLanguageModel {
 public:
  // One-time preparation after the weights are loaded. Default: nothing.
  virtual void prepare() {}

  // Runs all or part of the prompt through the model, filling the caches.
  virtual PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>& state,
                                const PrefillParameters& prefill) = 0;

  // One step. Default: the array form with the text's tokens; mask and state unused, and the
  // output carries no state.
  virtual LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                                  const std::optional<LMOutput::State>& state);
  // Logits for the token array. Every model class implements it; the default stops the
  // process as a programming error.
  virtual mlx::core::array callAsFunction(const mlx::core::array& inputs, const KVCacheList& cache);
  // The step of a caller that samples only from the last `positions` positions of each row (1:
  // the next token; a speculative verification: its drafts' positions), [B, positions,
  // vocabulary] (fewer when the input is shorter), with the state the Text form gives. Default:
  // the Text form, sliced. A class whose head is costly on rows nobody reads overrides it; one
  // that overrides either callAsFunction form must then keep this consistent with it.
  virtual LMOutput lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                                      const std::optional<LMOutput::State>& state,
                                      int positions = 1);

  // The caches of one generation (parameters may be null). Classes with their own cache layout
  // override it; the default for KVCacheDimensionProvider classes (and cacheStatus's) is
  // defined in runtime/generation/model_caches.cpp, above the caches it makes.
  virtual KVCacheList newCache(const GenerateParameters* parameters);

  // The caches newCache would make and how the parameters' cache configuration would apply to
  // them (phase planned). Makes caches of its own and changes nothing. Parameters may be null.
  virtual KVCacheStatus cacheStatus(const GenerateParameters* parameters);
};

// One entry per cache slot: that slot's number of key/value heads.
class KVCacheDimensionProvider {
 public:
  virtual ~KVCacheDimensionProvider() = default;
  virtual std::vector<int> kvHeads() const = 0;
};

// Extra weight files, relative to the model folder, read besides the model's own.
class AdditionalWeightFilesProviding {
 public:
  virtual ~AdditionalWeightFilesProviding() = default;
  virtual std::vector<std::string> additionalWeightFiles() const = 0;
};

// String metadata written into every converted weight file.
class ModelConversionMetadataProvider {
 public:
  virtual ~ModelConversionMetadataProvider() = default;
  virtual StringMap modelConversionMetadata() const = 0;
};

// A decoded family configuration that checks its own values; may throw.
class ModelConfigurationValidating {
 public:
  virtual ~ModelConfigurationValidating() = default;
  virtual void validateModelConfiguration() const = 0;
};

// The last `positions` positions of [..., L, X] (logits, or the hidden states a head reads):
// [..., min(L, positions), X], unchanged when L is at most `positions`.
mlx::core::array lastPositionRows(const mlx::core::array& rows, int positions);

// With `tiedWordEmbeddings`, drops every weight whose dotted name has a piece equal to
// "lm_head"; otherwise returns the map unchanged.
WeightMap filterLMHeadWeights(WeightMap weights, bool tiedWordEmbeddings);

}  // namespace corlith
