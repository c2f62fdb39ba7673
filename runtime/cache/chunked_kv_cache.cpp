/*
 * Keeps a window of recent tokens in the key and value buffers while offset_ goes on counting from
 * the start of the sequence. The two counters meet in one subtraction: offset_ - startPosition_ is
 * the number of valid rows, and update, trim, state and makeMask all work from it. An update
 * writes at that row and returns the valid rows, but does not cut the front itself; maybeTrimFront
 * is a separate call.
 */
#include "runtime/cache/chunked_kv_cache.h"

#include <mlx/mlx.h>

#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/decimal_text.h"
#include "runtime/cache/token_rows.h"

namespace corlith {

namespace mx = mlx::core;
using namespace cache_detail;

ChunkedKVCache::ChunkedKVCache(std::optional<int> chunkSize) : chunkSize_(chunkSize) {}

void ChunkedKVCache::maybeTrimFront() {
  if (!keys_ || !chunkSize_) return;
  // Measure the valid tokens, not the allocated rows: cutting by the allocation would keep
  // filler, drop valid tokens and could move the start past the offset.
  int valid = offset_ - startPosition_;
  // With chunkSize 4, offset 10 and start 0, valid is 10 and drop is 6: rows 6 to 9 stay and the
  // start becomes 6, so 4 rows remain valid.
  if (valid <= *chunkSize_) return;
  int drop = valid - *chunkSize_;
  startPosition_ += drop;
  keys_ = tokenRows(*keys_, drop, valid);
  if (values_) values_ = tokenRows(*values_, drop, valid);
}

std::pair<mx::array, mx::array> ChunkedKVCache::update(const mx::array& keys,
                                                       const mx::array& values) {
  int prev = offset_ - startPosition_;
  int s = keys.shape(2);
  // Room is reserved from the buffer row, not from offset_, which runs ahead of the buffer after a
  // front trim.
  reserveRows(prev, keys, values);
  offset_ += s;
  int end = offset_ - startPosition_;
  keys_ = writeTokenRows(*keys_, keys, prev);
  values_ = writeTokenRows(*values_, values, prev);
  return {tokenRows(*keys_, 0, end), tokenRows(*values_, 0, end)};
}

// Only the offset moves back. The trimmed rows stay in the buffer, where the next update writes
// over them.
int ChunkedKVCache::trim(int n) {
  int t = std::min(n, offset_ - startPosition_);
  offset_ -= t;
  return t;
}

std::vector<mx::array> ChunkedKVCache::state() const {
  if (!keys_ || !values_) return {};
  int valid = offset_ - startPosition_;
  // When the buffer is exactly full, the arrays are handed out whole without slicing.
  if (valid == tokenCount(*keys_)) return {*keys_, *values_};
  return {tokenRows(*keys_, 0, valid), tokenRows(*values_, 0, valid)};
}

AttentionMaskMode ChunkedKVCache::makeMask(int n, std::optional<int> windowSize,
                                           bool returnArray) const {
  return baseMaskRule(n, offset_ - startPosition_, windowSize, returnArray);
}

std::vector<std::string> ChunkedKVCache::metaState() const {
  return {chunkSize_ ? std::to_string(*chunkSize_) : "None", std::to_string(startPosition_)};
}

void ChunkedKVCache::setMetaState(const std::vector<std::string>& metaState) {
  // The count is checked before either entry is read; a wrong count stops the process.
  if (metaState.size() != 2) fatalError("ChunkedKVCache metaState must have exactly 2 values");
  chunkSize_ = parseDecimalInt(metaState[0]);
  startPosition_ = parseDecimalInt(metaState[1]).value_or(0);
}

std::shared_ptr<KVCache> ChunkedKVCache::copy() const {
  auto out = std::make_shared<ChunkedKVCache>(chunkSize_);
  out->setStep(step_);
  auto s = state();
  if (!s.empty()) {
    for (auto& a : s) a = mx::copy(a);
    out->setState(std::move(s));
  }
  // This comes after setState so that the chunk size and start position are in place before the
  // absolute offset is restored.
  out->setMetaState(metaState());
  out->setOffset(offset_);  // the state setter counts buffer rows, not absolute positions
  return out;
}

}  // namespace corlith
