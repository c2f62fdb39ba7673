// The process's store of what the adapter builds per model and keeps between requests: loaded
// containers, the load in flight, grammar tokenizers, constraint templates, token biases, and
// the error of the last failed load. Keys are the models' cache keys
// (`MLXLanguageModel::cacheKey()`); the cache gives them no meaning.
//
// Every operation runs under one lock, one at a time (the actor); only `load` waits, and it waits
// outside the lock. Loads of one key coalesce: however many callers ask at once, the loader
// runs once, in a thread of its own, and all of them get its container or its error.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fm-executor/guided/grammar_constraint.h"
#include "fm-executor/guided/grammar_tokenizer.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

// The token biases of guided decoding, computed once per model.
struct TokenizerBias {
  std::vector<float> closing;
  std::vector<float> whitespace;
  std::set<int> whitespaceTokenIDs;
};

enum class ConstraintKind { json, structuralTag };
// "json", "structuralTag".
const char* constraintKindName(ConstraintKind kind);

class ModelCache {
 public:
  using Loader = std::function<std::shared_ptr<ModelContainer>()>;

  ModelCache() = default;
  ~ModelCache();
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;

  // The cached container, that of the load in flight (a joiner's flag is ignored), or that of a
  // new run of `loader`. A load started with `suppressDownloadingState` is not shown as
  // downloading. The loader's error reaches every waiter unchanged.
  std::shared_ptr<ModelContainer> load(const std::string& key, bool suppressDownloadingState,
                                       const Loader& loader);
  // A load of the key runs and was not started with suppression.
  bool isDownloading(const std::string& key) const;
  // The error of the key's last failed load, cleared by a later success or by removal.
  std::exception_ptr lastError(const std::string& key) const;

  // Built once per key from the tokenizer's vocabulary, ending at its end token (0 without one);
  // a failure (GrammarError) stores nothing.
  std::shared_ptr<const GrammarTokenizer> makeGrammarTokenizer(const std::string& key,
                                                               const Tokenizer& tokenizer);
  bool hasCachedGrammarTokenizer(const std::string& key) const;
  // Computed once per key; the same object afterwards.
  std::shared_ptr<const TokenizerBias> makeTokenizerBias(const std::string& key,
                                                         const Tokenizer& tokenizer);
  // A constraint no other caller holds: a clone of a kept template, or a new compilation (this
  // engine cannot fork, so every call compiles and no template is kept). Throws GrammarError.
  // The compilation runs outside the cache's lock, so other callers go on meanwhile.
  std::shared_ptr<GrammarConstraint> makeConstraint(
      const std::string& key, ConstraintKind kind, const std::string& source,
      std::shared_ptr<const GrammarTokenizer> tokenizer,
      std::shared_ptr<const Tokenizer> hostTokenizer, bool fastForward);
  size_t constraintTemplateCount() const;

  // What makeConstraint compiles with: GrammarConstraint::fromJSONSchema or fromStructuralTag.
  using ConstraintCompiler = std::function<std::shared_ptr<GrammarConstraint>(
      ConstraintKind, std::shared_ptr<const GrammarTokenizer>, const std::string&, bool,
      std::shared_ptr<const Tokenizer>)>;
  static std::shared_ptr<GrammarConstraint> compileConstraint(
      ConstraintKind kind, std::shared_ptr<const GrammarTokenizer> tokenizer,
      const std::string& source, bool fastForward, std::shared_ptr<const Tokenizer> hostTokenizer);
  // Tests put a compiler in that waits or counts; an empty one restores the default.
  void setConstraintCompiler(ConstraintCompiler compile);

  // Forgets everything about a key (its templates: those whose key starts with it and ":"),
  // cancelling a load in flight; its waiters still get the loader's outcome.
  void remove(const std::string& key);
  // Forgets everything, cancelling every load in flight.
  void evictAll();

  // Whether a container / a load in flight is held for the key.
  bool hasContainer(const std::string& key) const;
  bool isLoading(const std::string& key) const;

 private:
  struct LoadTask;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ModelContainer>> containers_;
  std::map<std::string, std::shared_ptr<LoadTask>> loadingTasks_;
  std::set<std::string> suppressedLoadIDs_;
  std::map<std::string, std::shared_ptr<const GrammarTokenizer>> grammarTokenizers_;
  std::map<std::string, std::shared_ptr<GrammarConstraint>> constraintTemplates_;
  std::map<std::string, std::shared_ptr<const TokenizerBias>> tokenizerBiases_;
  std::map<std::string, std::exception_ptr> lastErrors_;
  ConstraintCompiler compile_ = &ModelCache::compileConstraint;
};

}  // namespace corlith
