// The single-model decoding engine: runs the prompt prefill at construction, then hands out
// one token id per next() until the limit. It keeps one token ahead, so the host reads token k
// while step k+1 is already computing (queued from the second token on).
//
// Used by one thread at a time (the generation's worker). Copies would share the model, the
// caches and the sampler's random state, so the iterator is not copyable.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/step_queue.h"
#include "runtime/generation/token_iterator_protocol.h"
#include "runtime/loading/language_model.h"

namespace corlith {

class KVCacheStorage;
class LogitProcessor;
class LogitSampler;

class TokenIterator : public TokenIteratorProtocol {
 public:
  // Over a storage the caller made: its own plan is validated against it.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::shared_ptr<KVCacheStorage> cacheStorage, std::optional<LMOutput::State> state,
                const GenerateParameters& parameters, const GenerationComponents& components = {});
  // Caches given or made by the model; the plan from the parameters.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                const GenerateParameters& parameters, const GenerationComponents& components = {});
  // Explicit processor and sampler: no validator, the disabled plan.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                const PrefillParameters& prefill, std::optional<int64_t> maxTokens);
  ~TokenIterator() override;
  TokenIterator(const TokenIterator&) = delete;
  TokenIterator& operator=(const TokenIterator&) = delete;

  std::optional<int> next() override;
  std::optional<int64_t> maxTokens() const override { return maxTokens_; }
  int64_t tokenCount() const override { return tokenCount_; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  const std::optional<LMOutput::State>& state() const { return state_; }
  const std::shared_ptr<KVCacheStorage>& cacheStorage() const { return cacheStorage_; }

  // The prefill: fills the caches with the prompt and queues the first token.
  void prepare(const LMInput& input, const PrefillParameters& prefill);
  // Called by next() on the 1st, 257th, 513th … token, before it reads the token, to release
  // MLX's buffer cache; tests replace it to watch the cadence.
  static std::function<void()>& bufferCacheClearer();

  // One forward call on `previous` (the model's last-position form) plus sampling.
  mlx::core::array step(const LMInput::Text& previous);
  // Processor, sampler, feedback on the last position's logits.
  mlx::core::array convertToToken(const mlx::core::array& logits);

 private:
  // Validator, processor, sampler and limit from the parameters, then the prefill.
  void startFromParameters(const LMInput& input, const GenerateParameters& parameters,
                           const GenerationComponents& components);
  void runTimedPrefill(const LMInput& input, const PrefillParameters& prefill);

  std::shared_ptr<LanguageModel> model_;
  std::optional<LMOutput::State> state_;
  std::optional<LMInput::Text> y_;
  StepQueue steps_;
  std::shared_ptr<KVCacheStorage> cacheStorage_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  int64_t tokenCount_ = 0;
  std::optional<int64_t> maxTokens_;
  double promptPrefillTime_ = 0;
};

}  // namespace corlith
