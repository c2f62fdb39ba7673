/*
 * Carries out each layer's part in a speculative round, where positions are written provisionally
 * and the commit keeps an accepted prefix. Append-only layers write into the live cache and trim
 * the excess, while rotating layers gather positions in a staged cache and copy the accepted ones
 * into the ring. A restore point has to be made before the commit, because the commit changes the
 * ring and clears the staged arrays the point captures.
 */
#include "runtime/cache/config/kv_cache_round.h"

#include <mlx/ops.h>

#include <algorithm>

#include "platform/error/error.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/cache/token_rows.h"

namespace mx = mlx::core;
using corlith::cache_detail::tokenRows;

namespace corlith {

namespace {

// Writes positions [0, count) of the replay arrays into the ring through its own update.
void writeIntoRing(RotatingKVCache& ring, const mx::array& keys, const mx::array& values,
                   int64_t count) {
  if (count <= 0) return;
  const int n = static_cast<int>(count);
  // A full block goes in without slicing. The count must not exceed the positions held on axis 2;
  // both callers cap it with min.
  if (n == keys.shape(2)) {
    ring.update(keys, values);
  } else {
    ring.update(tokenRows(keys, 0, n), tokenRows(values, 0, n));
  }
}

}  // namespace

RotatingRestorePoint::RotatingRestorePoint(
    std::vector<mx::array> state, std::vector<std::string> metaState,
    std::optional<std::pair<mx::array, mx::array>> replay)
    : state_(std::move(state)), metaState_(std::move(metaState)), replay_(std::move(replay)) {}

// Only the type is tested, not that this is the ring the point came from, so the caller must pair
// point and layer.
bool RotatingRestorePoint::canRestore(const KVCache& cache) const {
  return dynamic_cast<const RotatingKVCache*>(&cache) != nullptr;
}

bool RotatingRestorePoint::restore(KVCache& cache, int64_t retaining) const {
  auto* ring = dynamic_cast<RotatingKVCache*>(&cache);
  if (!ring) return false;
  // The saved members are const here and stay intact, so one point can restore more than once.
  ring->setState(state_);
  ring->setMetaState(metaState_);
  // The ring is now without the whole block, so the kept prefix is written again. With 5 replay
  // positions, retaining 2 writes 2 and retaining 9 writes 5.
  if (retaining > 0 && replay_) {
    const int64_t available = replay_->first.shape(2);
    writeIntoRing(*ring, replay_->first, replay_->second, std::min(retaining, available));
  }
  return true;
}

RotatingStagedKVCache::RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live)
    : live_(std::move(live)) {}

int RotatingStagedKVCache::stagedPositions() const {
  return stagedKeys_ ? stagedKeys_->shape(2) : 0;
}

// The count is clamped to what is staged: with 4 positions, commit(9) writes 4 and commit(-1)
// writes none. Staging is cleared either way, so a repeated commit adds nothing.
void RotatingStagedKVCache::commit(int64_t n) {
  const int64_t k = std::min<int64_t>(std::max<int64_t>(n, 0), stagedPositions());
  if (k > 0) writeIntoRing(*live_, *stagedKeys_, *stagedValues_, k);
  stagedKeys_.reset();
  stagedValues_.reset();
}

std::vector<mx::array> RotatingStagedKVCache::innerState() const {
  auto out = live_->innerState();
  if (stagedKeys_) out.push_back(*stagedKeys_);
  if (stagedValues_) out.push_back(*stagedValues_);
  return out;
}

// Staged positions count as already written, so the next block continues after them: a ring at 10
// with 3 staged reports 13.
int RotatingStagedKVCache::offset() const { return live_->offset() + stagedPositions(); }

std::optional<int> RotatingStagedKVCache::maxSize() const { return live_->maxCacheSize(); }

std::pair<mx::array, mx::array> RotatingStagedKVCache::update(const mx::array& keys,
                                                              const mx::array& values) {
  // A round may call update several times; each block is appended on axis 2, the position axis.
  if (stagedKeys_) {
    stagedKeys_ = mx::concatenate({*stagedKeys_, keys}, 2);
    stagedValues_ = mx::concatenate({*stagedValues_, values}, 2);
  } else {
    stagedKeys_ = keys;
    stagedValues_ = values;
  }
  // Takes at most size - 1 older positions, so one staged position makes a full window. With size
  // 8, offset 20 gives a tail of 7 and offset 3 gives 3. Longer staged blocks make the result
  // exceed the size, since none of them is dropped.
  const int tail = std::min(live_->maxCacheSize() - 1, live_->offset());
  if (tail > 0) {
    if (auto view = live_->logicalView(tail))
      return {mx::concatenate({view->first, *stagedKeys_}, 2),
              mx::concatenate({view->second, *stagedValues_}, 2)};
  }
  return {*stagedKeys_, *stagedValues_};
}

// Reports the ring alone; staged positions do not appear here until they are committed.
std::vector<mx::array> RotatingStagedKVCache::state() const { return live_->state(); }

void RotatingStagedKVCache::setState(std::vector<mx::array> state) {
  fatalError("RotatingStagedKVCache is round-scoped and cannot be restored from state (" +
             std::to_string(state.size()) + " arrays)");
}

std::vector<std::string> RotatingStagedKVCache::metaState() const { return live_->metaState(); }

void RotatingStagedKVCache::setMetaState(const std::vector<std::string>& metaState) {
  fatalError("RotatingStagedKVCache is round-scoped and cannot be restored from metaState (" +
             std::to_string(metaState.size()) + " values)");
}

AttentionMaskMode RotatingStagedKVCache::makeMask(int n, std::optional<int> windowSize,
                                                  bool returnArray) const {
  return live_->makeMask(n, windowSize, returnArray);
}

std::shared_ptr<KVCache> RotatingStagedKVCache::copy() const {
  fatalError("RotatingStagedKVCache is round-scoped and cannot be copied");
}

void RotatingStagedKVCache::prepare(const std::optional<std::vector<int>>& lengths) {
  live_->prepare(lengths);
}

void RotatingStagedKVCache::prepareArray(const std::optional<mx::array>& lengths) {
  live_->prepareArray(lengths);
}

void RotatingStagedKVCache::finalize() { live_->finalize(); }

// With a bound of 8, a live offset of 20 gives 8 and one of 5 gives 5; without a bound the offset
// is returned.
int64_t KVCacheRoundStrategy::emittedLength() const {
  auto bound = attentionBound();
  const int64_t live = liveOffset();
  return bound && *bound < live ? *bound : live;
}

// startOffset_ reads live_, not the moved-from parameter, which works because live_ is declared
// before it in the class. Keep that member order.
AppendOnlyRoundStrategy::AppendOnlyRoundStrategy(int64_t slot, std::shared_ptr<KVCache> live)
    : slot_(slot), live_(std::move(live)), startOffset_(live_->offset()) {}

int64_t AppendOnlyRoundStrategy::writtenPositions() const {
  return live_->offset() - startOffset_;
}

int64_t AppendOnlyRoundStrategy::liveOffset() const { return live_->offset(); }

std::optional<int64_t> AppendOnlyRoundStrategy::attentionBound() const {
  auto size = live_->maxSize();
  return size ? std::optional<int64_t>(*size) : std::nullopt;
}

// Started at 10 and now at 15, retaining 2 trims 3 positions. A negative value drops the whole
// block, and one above the written count trims nothing.
void AppendOnlyRoundStrategy::commit(int64_t retaining) {
  const int64_t drop = writtenPositions() - std::max<int64_t>(retaining, 0);
  if (drop > 0) live_->trim(static_cast<int>(drop));
}

// live_ copies the pointer before staged_ takes it by move, again by declaration order; both then
// share one ring.
RotatingRoundStrategy::RotatingRoundStrategy(int64_t slot, std::shared_ptr<RotatingKVCache> live)
    : slot_(slot), live_(live), staged_(std::make_shared<RotatingStagedKVCache>(std::move(live))) {}

int64_t RotatingRoundStrategy::writtenPositions() const { return staged_->stagedPositions(); }

int64_t RotatingRoundStrategy::liveOffset() const { return live_->offset(); }

std::optional<int64_t> RotatingRoundStrategy::attentionBound() const {
  return live_->maxCacheSize();
}

void RotatingRoundStrategy::commit(int64_t retaining) { staged_->commit(retaining); }

std::shared_ptr<KVCacheLeafRestorePoint> RotatingRoundStrategy::makeRestorePoint(
    int64_t retaining) const {
  // Below capacity a trim is enough to undo the commit. With size 8 and offset 5, retaining 2
  // reaches 7 and gives null, while retaining 3 reaches 8 and needs a point.
  if (live_->offset() + retaining < live_->maxCacheSize()) return nullptr;
  auto state = live_->state();
  if (state.size() != 2) return nullptr;
  std::optional<std::pair<mx::array, mx::array>> replay;
  // The whole staged block is kept, not just the retained part, so a later restore can choose a
  // different prefix length.
  if (staged_->stagedKeys() && staged_->stagedValues())
    replay.emplace(*staged_->stagedKeys(), *staged_->stagedValues());
  // MLX arrays are values: later ring writes make new arrays and leave these as they are.
  return std::make_shared<RotatingRestorePoint>(std::move(state), live_->metaState(),
                                                std::move(replay));
}

KVCacheRound::KVCacheRound(std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies,
                           int64_t maximumPositions)
    : strategies_(std::move(strategies)), maximumPositions_(maximumPositions) {
  // The list follows the order of the strategies, not their slot() values.
  for (const auto& s : strategies_) caches_.push_back(s->presented());
}

}  // namespace corlith
