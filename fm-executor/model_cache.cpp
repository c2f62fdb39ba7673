/*
 * Keeps per-model objects in maps guarded by one non-recursive mutex, so a method holding it must
 * not call another that locks. A load is registered under the lock, awaited without it, and
 * written back only if its registration is still the same one; removal drops the registration,
 * which keeps a forgotten load from refilling the cache. Tokenizers and biases are built while the
 * lock is held, constraints are compiled without it.
 */
#include "fm-executor/model_cache.h"

#include <future>

#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/grammar_vocab.h"
#include "fm-executor/guided/token_biases.h"
#include "platform/concurrency/cancellation.h"
#include "platform/concurrency/serial_queue.h"

namespace corlith {

// The name is part of the template key, so the same source text under two kinds gets two
// templates.
const char* constraintKindName(ConstraintKind kind) {
  return kind == ConstraintKind::json ? "json" : "structuralTag";
}

// One run of a loader; its identity tells a finishing load whether it is still the registered one.
struct ModelCache::LoadTask {
  // Shared, so the starter and all joiners can each read the one outcome.
  std::shared_future<std::shared_ptr<ModelContainer>> result;
  Task task;
};

ModelCache::~ModelCache() = default;

std::shared_ptr<ModelContainer> ModelCache::load(const std::string& key,
                                                 bool suppressDownloadingState,
                                                 const Loader& loader) {
  std::shared_ptr<LoadTask> mine;
  {
    std::unique_lock lock(mutex_);
    // Containers are looked up before loads. A finishing load moves its entry from one map to the
    // other under a single lock, so no caller can fall between them and start a second run.
    if (auto it = containers_.find(key); it != containers_.end()) return it->second;
    if (auto it = loadingTasks_.find(key); it != loadingTasks_.end()) {
      // A joiner changes nothing; it only waits for the registered run.
      auto running = it->second->result;
      // Waiting with the lock held would stall every other cache operation for the whole load. The
      // future was copied first, so a removal that erases the entry afterwards does not affect
      // this waiter.
      lock.unlock();
      return running.get();
    }
    // Held by shared pointer because a promise cannot be copied, while the lambda below captures
    // it by copy.
    auto promise = std::make_shared<std::promise<std::shared_ptr<ModelContainer>>>();
    mine = std::make_shared<LoadTask>();
    mine->result = promise->get_future().share();
    // Registered before anything can wait, so a second caller always finds it.
    loadingTasks_[key] = mine;
    // Set under the same lock as the registration, so isDownloading cannot see the load without
    // its flag.
    if (suppressDownloadingState) suppressedLoadIDs_.insert(key);
    mine->task = Task([promise, loader](std::stop_token stop) {
      TaskCancellationScope scope(stop);
      try {
        promise->set_value(loader());
      } catch (...) {
        // The future carries the loader's exception to each waiter, where get() rethrows it.
        promise->set_exception(std::current_exception());
      }
    });
  }
  try {
    std::shared_ptr<ModelContainer> container = mine->result.get();
    std::lock_guard lock(mutex_);
    // Compares identity, not just the key. Say run A of "m" is removed and run B of "m" then
    // registers: when A finishes, the entry is B's, so A's caller still gets A's container but the
    // maps stay as B needs them. Only the starter writes back, so a joiner may return slightly
    // before the container is in the map.
    if (auto it = loadingTasks_.find(key); it != loadingTasks_.end() && it->second == mine) {
      containers_[key] = container;
      loadingTasks_.erase(it);
      suppressedLoadIDs_.erase(key);
      lastErrors_.erase(key);
    }
    return container;
  } catch (...) {
    // The lock taken in the try block was released during unwinding, so locking again here does
    // not deadlock.
    std::lock_guard lock(mutex_);
    if (auto it = loadingTasks_.find(key); it != loadingTasks_.end() && it->second == mine) {
      loadingTasks_.erase(it);
      suppressedLoadIDs_.erase(key);
      // No container is stored, so the next call for this key runs its loader again. The error
      // stays readable during that retry.
      lastErrors_[key] = std::current_exception();
    }
    throw;
  }
}

bool ModelCache::isDownloading(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return loadingTasks_.count(key) && !suppressedLoadIDs_.count(key);
}

// Returns its own reference to the exception, which stays valid after the entry is cleared.
std::exception_ptr ModelCache::lastError(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = lastErrors_.find(key);
  return it == lastErrors_.end() ? nullptr : it->second;
}

bool ModelCache::hasContainer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return containers_.count(key) > 0;
}

// Counts suppressed loads too, unlike isDownloading.
bool ModelCache::isLoading(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return loadingTasks_.count(key) > 0;
}

std::shared_ptr<const GrammarTokenizer> ModelCache::makeGrammarTokenizer(
    const std::string& key, const Tokenizer& tokenizer) {
  // Held through the build, so simultaneous callers for one key build once; other cache calls wait
  // meanwhile.
  std::lock_guard lock(mutex_);
  if (auto it = grammarTokenizers_.find(key); it != grammarTokenizers_.end()) return it->second;
  TokenizerVocabExtractor::GrammarVocab vocab =
      TokenizerVocabExtractor::extractForGrammar(tokenizer);
  int32_t eos = tokenizer.eosTokenId().value_or(0);
  auto made = std::make_shared<const GrammarTokenizer>(vocab.vocab, vocab.vocabType, eos);
  grammarTokenizers_[key] = made;
  return made;
}

bool ModelCache::hasCachedGrammarTokenizer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return grammarTokenizers_.count(key) > 0;
}

std::shared_ptr<const TokenizerBias> ModelCache::makeTokenizerBias(const std::string& key,
                                                                   const Tokenizer& tokenizer) {
  std::lock_guard lock(mutex_);
  if (auto it = tokenizerBiases_.find(key); it != tokenizerBiases_.end()) return it->second;
  auto bias = std::make_shared<TokenizerBias>();
  bias->closing = ClosingTokenBias::compute(tokenizer, tokenizer.eosTokenId());
  WhitespaceTokenBias::Result whitespace = WhitespaceTokenBias::compute(tokenizer);
  bias->whitespace = std::move(whitespace.bias);
  bias->whitespaceTokenIDs = std::move(whitespace.tokenIDs);
  // Stored only after both biases are complete, so an exception on the way leaves no half-filled
  // entry.
  tokenizerBiases_[key] = bias;
  return bias;
}

namespace {

// Separates "cannot be cloned", which makeConstraint works around by compiling, from other grammar
// errors, which it passes on.
bool isForkFailure(const GrammarError& e) { return e.kind() == GrammarError::Kind::forkFailed; }

}  // namespace

std::shared_ptr<GrammarConstraint> ModelCache::makeConstraint(
    const std::string& key, ConstraintKind kind, const std::string& source,
    std::shared_ptr<const GrammarTokenizer> tokenizer,
    std::shared_ptr<const Tokenizer> hostTokenizer, bool fastForward) {
  const std::string templateKey = key + ":" + constraintKindName(kind) + ":" + source;
  ConstraintCompiler compile;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock because setConstraintCompiler may replace the member while the
    // compilation runs unlocked.
    compile = compile_;
    if (auto it = constraintTemplates_.find(templateKey); it != constraintTemplates_.end()) {
      try {
        // The template itself never leaves the cache; callers advance their clones, and cloning
        // under the lock keeps two threads off one template.
        return it->second->clone();
      } catch (const GrammarError& e) {
        if (!isForkFailure(e)) throw;
        // A template that cannot fork is useless, so it is dropped and control falls through to a
        // new compilation.
        constraintTemplates_.erase(it);
      }
    }
  }
  // Compiled without the lock: a large grammar takes a while, and every other request of every
  // model needs the cache meanwhile. Two requests of one new grammar may both compile it.
  std::shared_ptr<GrammarConstraint> fresh =
      compile(kind, std::move(tokenizer), source, fastForward, std::move(hostTokenizer));
  try {
    std::shared_ptr<GrammarConstraint> copy = fresh->clone();
    std::lock_guard lock(mutex_);
    // If another request stored this template first, that one stays and this original is
    // discarded; the copy returned is independent of both.
    constraintTemplates_.try_emplace(templateKey, fresh);
    return copy;
  } catch (const GrammarError& e) {
    if (!isForkFailure(e)) throw;
    // Without a clone the original goes to the caller and is not kept, since sharing it would mix
    // the states of two requests.
    return fresh;
  }
}

std::shared_ptr<GrammarConstraint> ModelCache::compileConstraint(
    ConstraintKind kind, std::shared_ptr<const GrammarTokenizer> tokenizer,
    const std::string& source, bool fastForward, std::shared_ptr<const Tokenizer> hostTokenizer) {
  return kind == ConstraintKind::json
             ? GrammarConstraint::fromJSONSchema(std::move(tokenizer), source, fastForward,
                                                 std::move(hostTokenizer))
             : GrammarConstraint::fromStructuralTag(std::move(tokenizer), source, fastForward,
                                                    std::move(hostTokenizer));
}

void ModelCache::setConstraintCompiler(ConstraintCompiler compile) {
  std::lock_guard lock(mutex_);
  // Calling an empty std::function would throw, so empty is replaced by the default here.
  compile_ = compile ? std::move(compile) : ConstraintCompiler(&ModelCache::compileConstraint);
}

size_t ModelCache::constraintTemplateCount() const {
  std::lock_guard lock(mutex_);
  return constraintTemplates_.size();
}

void ModelCache::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Cancelled before the erase, while the task can still be reached through the map. The caller
  // that started it holds its own reference and goes on waiting.
  if (auto it = loadingTasks_.find(key); it != loadingTasks_.end()) it->second->task.cancel();
  loadingTasks_.erase(key);
  suppressedLoadIDs_.erase(key);
  containers_.erase(key);
  grammarTokenizers_.erase(key);
  // The colon ends the key: for "/a/m" the prefix "/a/m:" matches "/a/m:json:..." but not
  // "/a/m2:json:...".
  const std::string prefix = key + ":";
  for (auto it = constraintTemplates_.begin(); it != constraintTemplates_.end();) {
    it = it->first.compare(0, prefix.size(), prefix) == 0 ? constraintTemplates_.erase(it)
                                                          : std::next(it);
  }
  tokenizerBiases_.erase(key);
  lastErrors_.erase(key);
}

void ModelCache::evictAll() {
  std::lock_guard lock(mutex_);
  containers_.clear();
  // Has to come before the clear, which drops the handles needed to cancel. The compiler set by
  // setConstraintCompiler is left in place.
  for (auto& [key, task] : loadingTasks_) task->task.cancel();
  loadingTasks_.clear();
  suppressedLoadIDs_.clear();
  grammarTokenizers_.clear();
  constraintTemplates_.clear();
  tokenizerBiases_.clear();
  lastErrors_.clear();
}

}  // namespace corlith
