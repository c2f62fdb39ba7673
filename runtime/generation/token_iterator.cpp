#include "runtime/generation/token_iterator.h"

#include <mlx/mlx.h>

#include <chrono>
#include <typeinfo>

#include "platform/error/error.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generation_clock.h"
#include "runtime/generation/logit_processor.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/nn/evaluation_headroom.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/thread_pool.h"

namespace corlith {

namespace mx = mlx::core;

namespace {
std::shared_ptr<KVCacheStorage> makeStorage(LanguageModel& model, std::optional<KVCacheList> cache,
                                            const GenerateParameters* parameters, KVCachePlan plan,
                                            bool validate) {
  KVCacheList caches = cache ? std::move(*cache) : model.newCache(parameters);
  auto storage = std::make_shared<KVCacheStorage>(std::move(caches), plan);
  if (validate) plan.validated(*storage);
  return storage;
}
}  // namespace

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::shared_ptr<KVCacheStorage> cacheStorage,
                             std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : model_(std::move(model)), state_(std::move(state)), cacheStorage_(std::move(cacheStorage)) {
  cacheStorage_->plan().validated(*cacheStorage_);
  startFromParameters(input, parameters, components);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : model_(std::move(model)), state_(std::move(state)) {
  KVCachePlan plan = kvCachePlan(parameters);
  cacheStorage_ = makeStorage(*model_, std::move(cache), &parameters, plan, true);
  startFromParameters(input, parameters, components);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                             std::unique_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler,
                             const PrefillParameters& prefill, std::optional<int64_t> maxTokens)
    : model_(std::move(model)),
      state_(std::move(state)),
      processor_(std::move(processor)),
      sampler_(std::move(sampler)),
      maxTokens_(maxTokens) {
  cacheStorage_ = makeStorage(*model_, std::move(cache), nullptr, KVCachePlan::disabled, false);
  y_ = input.text;
  runTimedPrefill(input, prefill);
}

// The step evaluated ahead of the last token may still run on the stream: wait for it, so its
// buffers are not released under it nor left running while the program exits.
TokenIterator::~TokenIterator() {
  try {
    mx::synchronize();
  } catch (...) {
  }
}

std::function<void()>& TokenIterator::bufferCacheClearer() {
  static std::function<void()> clearer = [] { mx::clear_cache(); };
  return clearer;
}

void TokenIterator::startFromParameters(const LMInput& input, const GenerateParameters& parameters,
                                        const GenerationComponents& components) {
  y_ = input.text;
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  sampler_ = parameters.sampler();
  maxTokens_ = parameters.maxTokens;
  runTimedPrefill(input, parameters.prefill);
}

void TokenIterator::runTimedPrefill(const LMInput& input, const PrefillParameters& prefill) {
  double t0 = steadySeconds();
  prepare(input, prefill);
  promptPrefillTime_ = steadySeconds() - t0;
}

void TokenIterator::prepare(const LMInput& input, const PrefillParameters& prefill) {
  const mx::array& promptTokens = input.text.tokens;
  if (processor_) processor_->prompt(promptTokens);
  int64_t n = promptTokens.ndim() == 0 ? 0 : promptTokens.shape(-1);
  // The prompt's chunks and its tail's step are queued within bounded memory.
  nn::EvaluationHeadroom headroom;
  PrepareResult result = model_->prepare(input, cacheStorage_->cache(), state_, prefill);
  if (result.isLogits()) {
    const LMOutput& out = result.logits();
    cacheStorage_->commitProcessedTokens(n);
    state_ = out.state;
    y_ = LMInput::Text(convertToToken(out.logits));
    steps_.queue(cacheStorage_->cache(), y_->tokens);
  } else {
    const LMInput::Text& remaining = result.tokens();
    int64_t r = remaining.tokens.ndim() == 0 ? 0 : remaining.tokens.shape(-1);
    if (r > n) fatalError("The model returned more unprocessed prompt tokens than the prompt had");
    cacheStorage_->commitProcessedTokens(n - r);
    y_ = remaining;
    y_ = LMInput::Text(step(*y_));
    steps_.queue(cacheStorage_->cache(), y_->tokens);
    if (prefill.progress && *prefill.progress) {
      int64_t total = static_cast<int64_t>(promptTokens.size());
      (*prefill.progress)(total, total);
    }
  }
  cacheStorage_->plan().applyAndValidate(*cacheStorage_);
}

mx::array TokenIterator::step(const LMInput::Text& previous) {
  auto lengths = previous.sequenceLengths();
  const KVCacheList& caches = cacheStorage_->cache();
  if (lengths)
    for (const auto& c : caches) c->prepare(lengths);
  LMInput::Text batched(
      mx::expand_dims(previous.tokens, 0),
      previous.mask ? std::optional<mx::array>(mx::expand_dims(*previous.mask, 0)) : std::nullopt);
  // Only the last position is sampled: the prompt's tail need not go through the head.
  LMOutput output = model_->lastPositionLogits(batched, caches, state_);
  if (lengths)
    for (const auto& c : caches) c->finalize();
  int64_t n = previous.tokens.ndim() == 0 ? 0 : previous.tokens.shape(-1);
  cacheStorage_->commitProcessedTokens(n);
  state_ = output.state;
  cacheStorage_->plan().apply(*cacheStorage_);
  return convertToToken(output.logits);
}

mx::array TokenIterator::convertToToken(const mx::array& logits) {
  // The last position of every row: [rows, vocabulary].
  int length = logits.shape(-2);
  mx::array last = mx::squeeze(
      mx::slice(logits, {0, length - 1, 0}, {logits.shape(0), length, logits.shape(-1)}), 1);
  if (processor_) last = processor_->process(last);
  // Greedy with nothing between the head and the pick: picked inside the head's product, which
  // then never writes the row (a 262,144-token vocabulary's is 1 MiB a step).
  const LogitSampler& sampler = *sampler_;
  std::optional<mx::array> fused;
  if (!processor_ && typeid(sampler) == typeid(ArgMaxSampler)) fused = nn::argmaxFromProduct(last);
  mx::array token = fused ? *fused : sampler_->sample(last);
  if (processor_) processor_->didSample(token);
  return token;
}

std::optional<int> TokenIterator::next() {
  nn::preferBatchScheduling();
  if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;
  // Queueing a step holds this thread until the stream is nearly through it, so a token is read
  // a step after it is ready. The prompt's token is read first, and its successor queued on the
  // next call: the first token comes a whole step sooner, the later ones as before.
  if (tokenCount_ == 1) steps_.queue(cacheStorage_->cache(), y_->tokens);
  LMInput::Text previous = *y_;
  // The next step's graph is built while the previous one runs (StepQueue says how it is queued).
  y_ = LMInput::Text(step(previous));
  if (tokenCount_ > 0) steps_.queue(cacheStorage_->cache(), y_->tokens);
  // Released while the stream computes, before the token is read, never between a token and
  // its caller: there, on the first token, it took 0.3 ms of a 9-token prompt's 14 at 8 threads.
  if (tokenCount_ % 256 == 0) bufferCacheClearer()();
  const int token = previous.tokens.item<int>();
  ++tokenCount_;
  return token;
}

}  // namespace corlith
