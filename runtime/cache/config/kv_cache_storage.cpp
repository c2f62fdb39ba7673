/*
 * Keeps one cache list, its processed-token count, its conversion state and its speculative rounds
 * in step. Trims, rewinds and commits change the layers first and then move the count by what was
 * really removed or retained. A round goes from beginRound to commit or rollback, and a commit may
 * leave a record that rewindLastRound uses to put layers back. Other changes to the layers or the
 * count mostly drop that record, because it describes the tail the round left. The plan operations
 * at the end convert the list in place and set the terminal flag, which turns later applications
 * into quick returns.
 */
#include "runtime/cache/config/kv_cache_storage.h"

#include <algorithm>
#include <limits>

#include "platform/error/error.h"
#include "runtime/cache/config/kv_cache_round.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/config/kv_cache_tree.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/prompt/prompt_cache_list_operations.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {

namespace {

// The smallest offset is used because every counted leaf has processed at least that many tokens.
// State-space offsets count only when there is no attention leaf: attention offsets 12 and 10
// beside a state-space offset of 0 give 10, not 0.
int64_t inferProcessedCount(const std::vector<std::shared_ptr<KVCache>>& cache) {
  auto leaves = KVCacheTree::leaves(cache);
  std::optional<int64_t> attention, any;
  for (const auto& leaf : leaves) {
    const int64_t offset = leaf.cache->offset();
    any = any ? std::min(*any, offset) : offset;
    if (KVCacheTree::kind(leaf) != KVCacheLeafKind::stateSpace)
      attention = attention ? std::min(*attention, offset) : offset;
  }
  return attention.value_or(any.value_or(0));
}

// Saturates instead of wrapping, so a huge request becomes the largest int. There is no lower
// bound here, so callers must reject negative counts first.
int toTrimCount(int64_t n) {
  return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                             : static_cast<int>(n);
}

}  // namespace

KVCacheStorage::KVCacheStorage(std::vector<std::shared_ptr<KVCache>> cache, KVCachePlan plan,
                               std::optional<int64_t> processedTokenCount)
    : cache_(std::move(cache)), plan_(std::move(plan)) {
  // Reads the member, since the parameter has already been moved from.
  processedTokenCount_ = processedTokenCount ? *processedTokenCount : inferProcessedCount(cache_);
}

KVCacheStorage::~KVCacheStorage() = default;

// An open round's strategies hold the same cache objects as cache_, so operations that replace,
// trim or convert layers must wait until it is committed or rolled back.
void KVCacheStorage::requireNoOpenRound(const char* operation) const {
  if (openRound_)
    fatalError(std::string("KVCacheStorage: ") + operation + " while a speculative round is open");
}

// Plans are compared by value, so an equal copy of the storage's own plan is accepted.
void KVCacheStorage::requirePlan(const KVCachePlan& plan) const {
  if (!(plan == plan_)) fatalError("KVCacheStorage: plan operation with a plan other than its own");
}

// A new list makes the old round record meaningless, as its slots and restore points belong to the
// former layers, and may contain leaves still to convert, so the terminal flag goes too. The
// processed count is left alone.
void KVCacheStorage::markReplaced() {
  lastRound_.reset();
  isApplicationTerminal_ = false;
}

void KVCacheStorage::replace(std::vector<std::shared_ptr<KVCache>> cache) {
  requireNoOpenRound("cache replacement");
  cache_ = std::move(cache);
  markReplaced();
}

// State-space leaves are ignored, so a list without attention leaves counts as aligned.
bool KVCacheStorage::nativeAttentionOffsetsAreAligned() const {
  for (const auto& leaf : KVCacheTree::leaves(cache_))
    if (KVCacheTree::kind(leaf) != KVCacheLeafKind::stateSpace &&
        leaf.cache->offset() != processedTokenCount_)
      return false;
  return true;
}

void KVCacheStorage::commitProcessedTokens(int64_t n) {
  if (n < 0) fatalError("KVCacheStorage: negative processed-token commit");
  // Compares against the remaining headroom, because adding first could itself overflow a signed
  // integer.
  if (processedTokenCount_ > std::numeric_limits<int64_t>::max() - n)
    fatalError("KVCacheStorage: processed-token count overflow");
  processedTokenCount_ += n;
  // Tokens now follow the last round, so its positions are no longer at the end and cannot be
  // taken back as a round.
  lastRound_.reset();
}

int64_t KVCacheStorage::trim(int64_t n) {
  if (n < 0) fatalError("KVCacheStorage: negative trim");
  requireNoOpenRound("trim");
  // The caches may remove fewer positions than asked, so the count follows the returned number
  // rather than n.
  const int64_t removed = trimPromptCache(cache_, toTrimCount(n));
  if (removed > processedTokenCount_)
    fatalError("KVCacheStorage: trim would make the processed-token count negative");
  processedTokenCount_ -= removed;
  lastRound_.reset();
  return removed;
}

int64_t KVCacheStorage::rewindSpeculative(int64_t n) {
  if (n < 0) fatalError("KVCacheStorage: negative speculative rewind");
  const int64_t rewound = rewindSpeculativePromptCache(cache_, toTrimCount(n));
  if (rewound > processedTokenCount_)
    fatalError("KVCacheStorage: rewind would make the processed-token count negative");
  processedTokenCount_ -= rewound;
  return rewound;
}

// An index outside the list gives the full processed count. With a maximum size of 512, a count of
// 700 gives 512 and a count of 300 gives 300.
int64_t KVCacheStorage::emittedLength(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(cache_.size())) return processedTokenCount_;
  auto size = cache_[index]->maxSize();
  return size ? std::min<int64_t>(*size, processedTokenCount_) : processedTokenCount_;
}

std::shared_ptr<KVCacheStorage> KVCacheStorage::copy() const {
  requireNoOpenRound("copy");
  std::vector<std::shared_ptr<KVCache>> copies;
  copies.reserve(cache_.size());
  for (const auto& layer : cache_) copies.push_back(layer->copy());
  // The count is passed on explicitly so that it is not inferred again from offsets. The round
  // record is not carried over, so rewindLastRound on the copy starts out as a plain trim.
  auto out = std::make_shared<KVCacheStorage>(std::move(copies), plan_, processedTokenCount_);
  out->isApplicationTerminal_ = isApplicationTerminal_;
  return out;
}

std::shared_ptr<KVCacheRound> KVCacheStorage::beginRound(int64_t maximumPositions) {
  requireNoOpenRound("beginRound");
  auto leaves = KVCacheTree::leaves(cache_);
  // Unequal counts reveal a composite layer. A list with a single child keeps the counts equal,
  // which is why the path length is tested for each leaf as well.
  if (leaves.size() != cache_.size()) return nullptr;
  std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies;
  for (const auto& leaf : leaves) {
    if (leaf.path.size() != 1) return nullptr;
    const int64_t slot = leaf.path[0];
    switch (KVCacheTree::kind(leaf)) {
      case KVCacheLeafKind::stateSpace:
        return nullptr;
      case KVCacheLeafKind::rotating:
        // The cast relies on the kind test just made. Rotating leaves skip the trimmability test
        // below and get their own strategy.
        strategies.push_back(std::make_shared<RotatingRoundStrategy>(
            slot, std::static_pointer_cast<RotatingKVCache>(leaf.cache)));
        break;
      default:
        // The layer must still be trimmable after the longest allowed round, or rejected positions
        // could not be dropped. The sign test comes first so that a negative maximum never reaches
        // toTrimCount.
        if (maximumPositions < 0 || !leaf.cache->isTrimmableAfter(toTrimCount(maximumPositions)))
          return nullptr;
        strategies.push_back(std::make_shared<AppendOnlyRoundStrategy>(slot, leaf.cache));
        break;
    }
  }
  // Cleared only once every leaf has been accepted, so a refused round leaves the previous record
  // usable.
  lastRound_.reset();
  openRound_ = std::make_shared<KVCacheRound>(std::move(strategies), maximumPositions);
  return openRound_;
}

KVCacheRoundCommit KVCacheStorage::commit(const std::shared_ptr<KVCacheRound>& round,
                                          int64_t retaining) {
  if (!round || round != openRound_) fatalError("KVCacheStorage: commit of a round that is not open");
  const auto& strategies = round->strategies();
  // The first strategy speaks for all, so every layer must have written the same number of
  // positions in the round.
  const int64_t written = strategies.empty() ? 0 : strategies.front()->writtenPositions();
  if (retaining < 0 || retaining > written)
    fatalError("KVCacheStorage: retained positions outside 0..." + std::to_string(written));
  std::vector<LeafRewind> records;
  bool anyPoint = false;
  for (const auto& strategy : strategies) {
    // The restore point is requested before the commit settles the layer. A null point means that
    // a later rewind trims this layer instead.
    auto point = strategy->makeRestorePoint(retaining);
    strategy->commit(retaining);
    anyPoint = anyPoint || point != nullptr;
    records.push_back({strategy->slot(), std::move(point)});
  }
  // The round's tokens are counted here, so calling commitProcessedTokens for them too would count
  // them twice.
  processedTokenCount_ += retaining;
  openRound_.reset();
  // If no layer needs a restore point, a plain trim can undo the round and no record is kept.
  // Otherwise all layers are recorded, including those with a null point.
  if (anyPoint)
    lastRound_ = CompletedRound{retaining, std::move(records)};
  else
    lastRound_.reset();
  // With 5 positions written and 3 retained, the result reports 3 kept and 2 dropped. The caller's
  // reference to the round keeps the strategies alive after openRound_ is cleared.
  KVCacheRoundCommit result{retaining, written - retaining, {}};
  for (const auto& strategy : strategies) result.emittedLengths.push_back(strategy->emittedLength());
  return result;
}

KVCacheRoundCommit KVCacheStorage::rollback(const std::shared_ptr<KVCacheRound>& round) {
  return commit(round, 0);
}

int64_t KVCacheStorage::rewindLastRound(int64_t n) {
  if (n < 0) fatalError("KVCacheStorage: negative round rewind");
  requireNoOpenRound("rewindLastRound");
  if (n == 0) return 0;
  if (!lastRound_) return trim(n);
  const int64_t committed = lastRound_->committedPositions;
  // A recorded round that retained nothing has nothing to give back, and earlier tokens are not
  // trimmed in its place.
  if (committed < 1) return 0;
  // Never reaches past the round: with 3 committed, a request for 5 takes back 3 and a request for
  // 2 leaves 1.
  const int64_t k = std::min(committed, n);
  // Every layer is checked before any is changed, so the fallback to trim starts from untouched
  // caches.
  for (const auto& record : lastRound_->leaves) {
    if (record.slot < 0 || record.slot >= static_cast<int64_t>(cache_.size())) return trim(n);
    const auto& layer = cache_[record.slot];
    if (record.point ? !record.point->canRestore(*layer) : !layer->isTrimmable()) return trim(n);
  }
  for (const auto& record : lastRound_->leaves) {
    const auto& layer = cache_[record.slot];
    if (record.point) {
      record.point->restore(*layer, committed - k);
    } else if (layer->trim(static_cast<int>(k)) != k) {
      // Going on would leave the layers at different positions, with no single count to describe
      // them.
      fatalError("KVCacheStorage: a layer trimmed a different count during a round rewind");
    }
  }
  processedTokenCount_ -= k;
  // The record serves one rewind; a further call falls back to trim.
  lastRound_.reset();
  return k;
}

// Plan operations on a storage.

KVCacheStorage& KVCachePlan::validated(KVCacheStorage& storage) const {
  storage.requirePlan(*this);
  storage.requireNoOpenRound("validated");
  // Throws on incompatibility, in which case the round record and terminal flag keep their values.
  if (configuration_) validateKVCacheCompatibility(storage.cache_, *configuration_);
  // The list is the same, but clearing the terminal flag makes the next application inspect the
  // caches again.
  storage.markReplaced();
  return storage;
}

void KVCachePlan::apply(KVCacheStorage& storage) const {
  storage.requirePlan(*this);
  storage.requireNoOpenRound("apply");
  // Makes the call cheap enough for every generation step once no leaf is waiting.
  if (storage.isApplicationTerminal_) return;
  if (!configuration_) {
    storage.isApplicationTerminal_ = true;
    return;
  }
  const bool terminal = applyKVCacheConfigurationFast(storage.cache_, *configuration_);
  // Conversion can put new cache objects in the slots, which the old restore points were not made
  // for.
  storage.lastRound_.reset();
  storage.isApplicationTerminal_ = terminal;
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(
    KVCacheStorage& storage) const {
  storage.requirePlan(*this);
  storage.requireNoOpenRound("applyAndValidate");
  if (storage.isApplicationTerminal_) return std::nullopt;
  if (!configuration_) {
    storage.isApplicationTerminal_ = true;
    return std::nullopt;
  }
  // Validation runs before conversion and may throw, leaving the flag unset so that the call can
  // be repeated.
  auto outcome = applyKVCacheConfigurationValidated(storage.cache_, *configuration_);
  storage.lastRound_.reset();
  storage.isApplicationTerminal_ = outcome.isTerminal;
  return std::move(outcome.result);
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(const KVCacheStorage& storage) const {
  if (!configuration_) return std::nullopt;
  return KVCacheRuntimeReport{*configuration_, kvCacheLayerStatuses(storage.cache_, *configuration_),
                              storage.processedTokenCount_};
}

}  // namespace corlith
