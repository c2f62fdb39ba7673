/*
 * Keeps the keys and values of a token sequence in a bounded buffer and hands attention the rows
 * it may look at. update() sends one token to updateInPlace(), which grows the buffer in steps and
 * then overwrites the oldest rows after the prefix. It sends several tokens to updateConcat(),
 * which restores sequence order first and may leave the buffer over the limit until the next
 * single token. idx_, offset_ and the wrapped flag together tell what each row holds, so they must
 * change along with the buffers. Restoring a filled cache takes both setState() and
 * setMetaState().
 */
#include "runtime/cache/rotating_kv_cache.h"

#include <mlx/mlx.h>

#include <memory>
#include <sstream>
#include <vector>

#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/decimal_text.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/token_rows.h"
#include "runtime/cache/zero_buffer.h"

namespace corlith {

namespace mx = mlx::core;
using namespace cache_detail;

// metaState() stores these strings, so they must stay in step with capacityOriginFromRaw() or a
// stored cache can't be restored.
const char* RotatingKVCache::rawValue(CapacityOrigin origin) {
  return origin == CapacityOrigin::requested ? "requested" : "modelNative";
}

std::optional<RotatingKVCache::CapacityOrigin> RotatingKVCache::capacityOriginFromRaw(
    const std::string& raw) {
  if (raw == "modelNative") return CapacityOrigin::modelNative;
  if (raw == "requested") return CapacityOrigin::requested;
  return std::nullopt;
}

RotatingKVCache::RotatingKVCache(int maxSize, int keep, int step)
    : keep_(keep), maxCacheSize_(maxSize), step_(step) {}

// Counts allocated rows, including zero padding past idx_, so it can exceed the number of tokens
// held.
int RotatingKVCache::rows() const { return keys_ ? tokenCount(*keys_) : 0; }

bool RotatingKVCache::wrapped() const {
  if (wrappedFlag_) return *wrappedFlag_;
  // Without a stored flag, a write index at the end of the buffer means the rows are already in
  // order; an index short of the end counts as wrapped only if more tokens were seen than it
  // accounts for.
  if (idx_ >= rows()) return false;
  return idx_ < offset_;
}

std::vector<mx::array> RotatingKVCache::innerState() const {
  std::vector<mx::array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

// Drops the trimSize rows right after the prefix, which are the oldest only if v is in temporal
// order. With keep 2, trimSize 3 and 8 rows, rows 0-1 and 5-7 remain.
mx::array RotatingKVCache::trimBuffer(int trimSize, const mx::array& v,
                                      const std::optional<mx::array>& append) const {
  std::vector<mx::array> parts;
  if (trimSize < 1) {
    parts.push_back(v);
  } else {
    parts.push_back(tokenRows(v, 0, keep_));
    parts.push_back(tokenRows(v, keep_ + trimSize, tokenCount(v)));
  }
  if (append) parts.push_back(*append);
  return concatTokens(std::move(parts));
}

// In a wrapped ring the oldest row after the prefix is at idx_, so with 8 rows, keep 2 and idx 5
// the order is 0, 1, 5, 6, 7, 2, 3, 4. An unwrapped buffer only loses its padding.
mx::array RotatingKVCache::temporalOrder(const mx::array& v) const {
  int n = tokenCount(v);
  if (idx_ == n) return v;
  if (wrapped())
    return concatTokens({tokenRows(v, 0, keep_), tokenRows(v, idx_, n), tokenRows(v, keep_, idx_)});
  return tokenRows(v, 0, idx_);
}

std::pair<mx::array, mx::array> RotatingKVCache::update(const mx::array& keys,
                                                        const mx::array& values) {
  // Fixes a derived flag before the buffer changes: growing it makes idx_ smaller than rows(), and
  // a restored cache with offset_ above idx_ would then look wrapped.
  wrappedFlag_ = wrapped();
  if (keys.shape(2) == 1) return updateInPlace(keys, values);
  return updateConcat(keys, values);
}

std::pair<mx::array, mx::array> RotatingKVCache::updateConcat(const mx::array& keys,
                                                              const mx::array& values) {
  int s = keys.shape(2);
  if (!keys_ || !values_) {
    keys_ = keys;
    values_ = values;
  } else {
    keys_ = temporalOrder(*keys_);
    values_ = temporalOrder(*values_);
    // The reordered buffer has no padding, so the index moves to its end before the excess is
    // computed from it.
    idx_ = tokenCount(*keys_);
    // Keep the prefix and the latest maxCacheSize - 1 - keep tokens, so every new query sees
    // at least maxCacheSize - 1 earlier tokens.
    int t = idx_ - maxCacheSize_ + 1;
    // With maxCacheSize 8 and 8 rows held, t is 1: 7 old rows stay, and 4 new tokens make 11 rows.
    keys_ = trimBuffer(t, *keys_, keys);
    values_ = trimBuffer(t, *values_, values);
  }
  offset_ += s;
  idx_ = tokenCount(*keys_);
  wrappedFlag_ = false;
  return {*keys_, *values_};
}

std::pair<mx::array, mx::array> RotatingKVCache::updateInPlace(const mx::array& keys,
                                                               const mx::array& values) {
  int s = keys.shape(2);
  int n = rows();
  // Grows only when the buffer is missing, or filled to its end and still under the limit. With
  // maxCacheSize 600 and step 256 the sizes run 256, 512, 600.
  if (!keys_ || (!wrapped() && idx_ >= n && n < maxCacheSize_)) {
    int grow = std::min(maxCacheSize_ - n, step_);
    auto newKeys = zeroBuffer({keys.shape(0), keys.shape(1), grow, keys.shape(3)}, keys.dtype());
    auto newValues =
        zeroBuffer({values.shape(0), values.shape(1), grow, values.shape(3)}, values.dtype());
    if (keys_ && values_) {
      keys_ = concatTokens({*keys_, newKeys});
      values_ = concatTokens({*values_, newValues});
    } else {
      keys_ = newKeys;
      values_ = newValues;
    }
  }
  // An earlier concatenation can leave too many rows. They are cut here, before the write, and the
  // new token then replaces the oldest row left after the prefix.
  int trimSize = rows() - maxCacheSize_;
  if (trimSize > 0) {
    keys_ = trimBuffer(trimSize, *keys_);
    values_ = trimBuffer(trimSize, *values_);
    idx_ = keep_;
    wrappedFlag_ = true;
  } else if (idx_ == maxCacheSize_) {
    idx_ = keep_;
    wrappedFlag_ = true;
  }
  keys_ = writeTokenRows(*keys_, keys, idx_);
  values_ = writeTokenRows(*values_, values, idx_);
  offset_ += s;
  idx_ += s;
  // Padding must not reach attention, so a partly filled buffer is cut at idx_. Once wrapped,
  // every row is live and is returned in ring order, which makeMask() allows for.
  if (!wrapped() && idx_ < rows())
    return {tokenRows(*keys_, 0, idx_), tokenRows(*values_, 0, idx_)};
  return {*keys_, *values_};
}

std::vector<mx::array> RotatingKVCache::state() const {
  // Leaves out the padding but keeps ring order, so the arrays make sense only together with idx
  // and the wrapped flag from metaState().
  if (!keys_ || !values_) return {};
  if (!wrapped() && idx_ < rows())
    return {tokenRows(*keys_, 0, idx_), tokenRows(*values_, 0, idx_)};
  return {*keys_, *values_};
}

void RotatingKVCache::setState(std::vector<mx::array> state) {
  if (state.size() != 2) fatalError("RotatingKVCache state must have exactly 2 arrays");
  keys_ = state[0];
  values_ = state[1];
}

std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep_),       std::to_string(maxCacheSize_), std::to_string(step_),
          std::to_string(offset_),     std::to_string(idx_),          rawValue(capacityOrigin_),
          wrapped() ? "true" : "false"};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& metaState) {
  if (metaState.size() < 5 || metaState.size() > 7)
    fatalError("RotatingKVCache metaState must have 5 to 7 values");
  auto keep = parseDecimalInt(metaState[0]);
  auto step = parseDecimalInt(metaState[2]);
  auto offset = parseDecimalInt(metaState[3]);
  auto idx = parseDecimalInt(metaState[4]);
  if (!keep || !step || !offset || !idx)
    fatalError("Failed to convert metaState values to integers");
  // Tested before parsing so that an unbounded size gets its own message rather than the general
  // conversion error.
  if (metaState[1] == "None")
    fatalError("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  auto maxCacheSize = parseDecimalInt(metaState[1]);
  if (!maxCacheSize) fatalError("Failed to convert maxCacheSize '" + metaState[1] + "' to integer");
  keep_ = *keep;
  maxCacheSize_ = *maxCacheSize;
  step_ = *step;
  offset_ = *offset;
  idx_ = *idx;
  if (metaState.size() == 5) {
    capacityOrigin_ = CapacityOrigin::modelNative;
    // An empty flag makes wrapped() work from idx_ and offset_ until the next update() or
    // effective trim() settles it.
    wrappedFlag_ = std::nullopt;
    return;
  }
  auto origin = capacityOriginFromRaw(metaState[5]);
  if (!origin) fatalError("Invalid RotatingKVCache capacity origin '" + metaState[5] + "'");
  capacityOrigin_ = *origin;
  if (metaState.size() == 6) {
    wrappedFlag_ = std::nullopt;
    return;
  }
  if (metaState[6] != "true" && metaState[6] != "false")
    fatalError("Invalid RotatingKVCache wrapped flag '" + metaState[6] + "'");
  wrappedFlag_ = metaState[6] == "true";
}

// Removes the newest tokens and returns how many went, which may be fewer than n. With 8 wrapped
// rows, keep 2 and offset 20, trim(10) removes 6, leaving the prefix and offset 14.
int RotatingKVCache::trim(int n) {
  if (n <= 0 || !keys_ || !values_) return 0;
  wrappedFlag_ = wrapped();
  int length = *wrappedFlag_ ? rows() : idx_;
  // Once tokens have been dropped the prefix is pinned.
  int protectedRows = length < offset_ ? std::min(length, keep_) : 0;
  int available = length - protectedRows;
  if (available <= 0) return 0;
  int removed = std::min(available, n);
  int newLength = length - removed;
  // A wrapped ring must be put in order, using the old idx_, before its tail can be cut. An
  // oversized buffer is cut too, because updateInPlace() measures the excess by rows() and would
  // drop live rows to make room for stale ones. Otherwise moving idx_ back is enough, as later
  // writes cover the rest.
  if (*wrappedFlag_ || rows() > maxCacheSize_) {
    keys_ = tokenRows(temporalOrder(*keys_), 0, newLength);
    values_ = tokenRows(temporalOrder(*values_), 0, newLength);
  }
  idx_ = newLength;
  offset_ -= removed;
  wrappedFlag_ = false;
  return removed;
}

AttentionMaskMode RotatingKVCache::makeMask(int n, std::optional<int> windowSize,
                                            bool returnArray) const {
  if (n >= 2) {
    int w = windowSize.value_or(maxCacheSize_);
    // Earlier keys that the next concatenating update returns before the n new ones.
    int o = std::min(wrapped() ? maxCacheSize_ : idx_, maxCacheSize_ - 1);
    // With maxCacheSize 8, a wrapped ring and n 2, o is 7 and 9 keys exceed the window of 8, so an
    // array is built. With idx 5 unwrapped, 7 keys fit and plain causal will do.
    if (w < o + n || returnArray) return AttentionMaskMode::array(createCausalMask(n, o, w));
    return AttentionMaskMode::causal();
  }
  if (!windowSize) return AttentionMaskMode::none();
  int window = *windowSize;
  // The farthest token is offset_ positions back, so nothing needs hiding while that is below the
  // window. A window as large as the cache hides nothing either.
  if (offset_ < window || window >= maxCacheSize_) return AttentionMaskMode::none();
  // The row the new token goes to: once the ring is full the write restarts after the prefix.
  int r = idx_ < maxCacheSize_ ? idx_ : keep_;
  int length = wrapped() || idx_ >= maxCacheSize_ ? maxCacheSize_ : idx_ + 1;
  // How many tokens before the new one each row holds: ring rows count back from row r within
  // the ring; prefix rows hold the first positions of the sequence.
  int ring = length - keep_;
  std::vector<bool> visible(length);
  for (int j = 0; j < length; ++j) {
    // Adding ring before the second remainder is needed because % can be negative in C++. With
    // keep 2, length 8, r 5, offset 20 and window 4, rows 2-5 are 3, 2, 1 and 0 back and stay
    // visible; row 6 is 5 back and hidden, as is the prefix.
    long long distance =
        j < keep_ ? static_cast<long long>(offset_) - j : ((r - j) % ring + ring) % ring;
    visible[j] = distance < window;
  }
  // std::vector<bool> packs its bits and has no bool pointer to give to the array constructor,
  // hence the plain buffer.
  std::unique_ptr<bool[]> data(new bool[length]);
  for (int j = 0; j < length; ++j) data[j] = visible[j];
  return AttentionMaskMode::array(mx::array(data.get(), {length}, mx::bool_));
}

std::shared_ptr<KVCache> RotatingKVCache::copy() const {
  auto out = std::make_shared<RotatingKVCache>(maxCacheSize_, keep_, step_);
  auto s = state();
  // setState() insists on two arrays, so an empty cache passes on only its meta-state.
  if (!s.empty()) out->setState(std::move(s));
  out->setMetaState(metaState());
  return out;
}

std::optional<std::pair<mx::array, mx::array>> RotatingKVCache::logicalView(int tail) const {
  if (!keys_ || !values_) return std::nullopt;
  auto k = temporalOrder(*keys_);
  auto v = temporalOrder(*values_);
  int length = tokenCount(k);
  int t = tail > 0 ? std::min(tail, length) : 0;
  // The retained count includes the prefix: with 8 rows, keep 2 and tail 5, three rows are dropped
  // and 0, 1, 5, 6, 7 remain.
  int retained = std::max(std::min(length, keep_), t);
  int drop = length - retained;
  if (drop > 0) {
    if (keep_ == 0) {
      k = tokenRows(k, length - retained, length);
      v = tokenRows(v, length - retained, length);
    } else {
      k = trimBuffer(drop, k);
      v = trimBuffer(drop, v);
    }
  }
  return std::make_pair(k, v);
}

std::shared_ptr<QuantizedKVCache> RotatingKVCache::toQuantized(int, int) const {
  throw KVCacheError(
      "RotatingKVCache quantization is not implemented because its temporal ordering requires "
      "dedicated handling.");
}

std::string RotatingKVCache::debugDescription() const {
  std::ostringstream out;
  out << typeName() << " offset: " << offset_ << ", maxSize: " << maxCacheSize_
      << ", keep: " << keep_ << ", idx: " << idx_
      << ", wrapped: " << (wrapped() ? "true" : "false");
  return out.str();
}

}  // namespace corlith
