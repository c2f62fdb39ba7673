// The owner of one generation's layer caches (or one chat session's, across turns): the cache
// list the model reads and writes, the plan that applies to it, whether applying the plan can
// still change anything, how many tokens the caches have processed, and speculative rounds.
//
// Shared by reference between the iterator, the chat session and the caller; used by one task
// at a time, without locks. Order in a generation: create; plan.validated(storage) before
// prefill; plan.applyAndValidate(storage) after it; then per step the forward call,
// commitProcessedTokens(n) and plan.apply(storage).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/cache/config/kv_cache_plan.h"

namespace corlith {

class KVCache;
class KVCacheRound;
class KVCacheLeafRestorePoint;
struct KVCacheRoundCommit;

class KVCacheStorage {
 public:
  // Without a count, it is inferred from the caches: the smallest attention-leaf offset, else
  // the smallest leaf offset, else 0.
  KVCacheStorage(std::vector<std::shared_ptr<KVCache>> cache, KVCachePlan plan,
                 std::optional<int64_t> processedTokenCount = std::nullopt);
  ~KVCacheStorage();
  KVCacheStorage(const KVCacheStorage&) = delete;
  KVCacheStorage& operator=(const KVCacheStorage&) = delete;

  const std::vector<std::shared_ptr<KVCache>>& cache() const { return cache_; }
  // A cache replacement: no round may be open; clears the last round and the terminal flag.
  void replace(std::vector<std::shared_ptr<KVCache>> cache);
  void setCache(std::vector<std::shared_ptr<KVCache>> cache) { replace(std::move(cache)); }

  const KVCachePlan& plan() const { return plan_; }
  bool isApplicationTerminal() const { return isApplicationTerminal_; }
  int64_t processedTokenCount() const { return processedTokenCount_; }
  bool roundIsOpen() const { return openRound_ != nullptr; }

  // Whether every attention leaf's offset equals the processed count.
  bool nativeAttentionOffsetsAreAligned() const;
  void commitProcessedTokens(int64_t n);
  // Trims every layer (or none, returning 0); no round may be open.
  int64_t trim(int64_t n);
  // Undoes one speculative token in every layer (1) or nothing (0).
  int64_t rewindSpeculative(int64_t n);
  // The positions layer `index` can still show to attention.
  int64_t emittedLength(int64_t index) const;
  // Independent copies of every layer; no round may be open.
  std::shared_ptr<KVCacheStorage> copy() const;

  // Speculative rounds. nullopt (nothing changed) when the caches cannot take one: a
  // composite or state-space layer, or a layer that could not be trimmed afterwards.
  std::shared_ptr<KVCacheRound> beginRound(int64_t maximumPositions);
  // Keeps the first n positions written in the round and drops the rest.
  KVCacheRoundCommit commit(const std::shared_ptr<KVCacheRound>& round, int64_t retaining);
  KVCacheRoundCommit rollback(const std::shared_ptr<KVCacheRound>& round);
  // Takes back up to n positions of the last committed round (restoring overwritten ring
  // slots); without a record, the plain trim.
  int64_t rewindLastRound(int64_t n);

 private:
  friend class KVCachePlan;

  struct LeafRewind {
    int64_t slot;
    std::shared_ptr<KVCacheLeafRestorePoint> point;
  };
  struct CompletedRound {
    int64_t committedPositions;
    std::vector<LeafRewind> leaves;
  };

  void requireNoOpenRound(const char* operation) const;
  void requirePlan(const KVCachePlan& plan) const;
  void markReplaced();

  std::vector<std::shared_ptr<KVCache>> cache_;
  KVCachePlan plan_;
  bool isApplicationTerminal_ = false;
  std::shared_ptr<KVCacheRound> openRound_;
  std::optional<CompletedRound> lastRound_;
  int64_t processedTokenCount_ = 0;
};

}  // namespace corlith
