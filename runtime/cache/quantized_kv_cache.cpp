/*
 * Keeps keys and values in quantized form, each as a triple of packed weights, scales and optional
 * biases, in buffers with spare room along the token axis. updateQuantized grows the buffers in
 * steps, quantizes only the new tokens and writes them at `offset_`, which tells how many rows are
 * valid. The state arrays carry no offset, so restoring a cache takes both setState and
 * setMetaState. The plain `update` is a fatal error here.
 */
#include "runtime/cache/quantized_kv_cache.h"

#include <mlx/mlx.h>

#include "platform/error/error.h"
#include "runtime/cache/decimal_text.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/token_rows.h"

namespace corlith {

namespace mx = mlx::core;
using namespace cache_detail;

namespace {

// mx::quantize gives a third array, the biases, in affine mode; without it the triple has none.
// `parts` must hold at least two arrays.
QuantizedTriple tripleOf(std::vector<mx::array> parts) {
  QuantizedTriple t{parts[0], parts[1], std::nullopt};
  if (parts.size() > 2) t.biases = parts[2];
  return t;
}

template <typename F>
QuantizedTriple mapTriple(const QuantizedTriple& t, F&& f) {
  QuantizedTriple out{f(t.wq), f(t.scales), std::nullopt};
  if (t.biases) out.biases = f(*t.biases);
  return out;
}

// Quantizing packs the last axis only, so the token axis has the same length in all three arrays
// and one count cuts them all.
QuantizedTriple cutTriple(const QuantizedTriple& t, int tokens) {
  return mapTriple(t, [&](const mx::array& a) { return tokenRows(a, 0, tokens); });
}

void appendTriple(const QuantizedTriple& t, std::vector<mx::array>& out) {
  out.push_back(t.wq);
  out.push_back(t.scales);
  if (t.biases) out.push_back(*t.biases);
}

}  // namespace

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {}

QuantizedTriple QuantizedKVCache::initQuant(const mx::Shape& shape, mx::Dtype dtype) const {
  return tripleOf(
      mx::quantize(mx::zeros(shape, dtype), groupSize_, bits_, quantizationModeName(mode_)));
}

std::pair<QuantizedTriple, QuantizedTriple> QuantizedKVCache::updateQuantized(
    const mx::array& keys, const mx::array& values) {
  int prev = offset_;
  int b = keys.shape(0), h = keys.shape(1), s = keys.shape(2);
  int dk = keys.shape(-1), dv = values.shape(-1);

  auto resolved = resolvedKVQuantizationGroupSize(groupSize_, dk, dv);
  if (!resolved) throw KVCacheError(unsupportedKVQuantizationGroupSizeMessage(groupSize_, dk, dv));
  bool empty = !keys_ && !values_;
  // Another group size is taken on only while the cache holds nothing, since stored rows were
  // packed with the present one.
  if (*resolved != groupSize_ && empty && offset_ == 0) groupSize_ = *resolved;
  bool modeHasBiases = mode_ == QuantizationMode::affine;
  if (!empty && modeHasBiases && (!keys_->biases || !values_->biases))
    throw KVCacheError("QuantizedKVCache buffers hold no biases, which its affine mode needs.");

  if (!keys_ || !values_ || tokenCount(keys_->wq) < prev + s) {
    // Rounds the new tokens up to whole steps: if step_ were 256, 300 tokens would add 512 rows.
    int grown = (step_ + s - 1) / step_ * step_;
    if (keys_ && values_) {
      // Spare rows after `prev` are cut off first. The buffer then grows to prev + grown rows, and
      // grown is at least s, so the write below fits.
      if (prev % step_ != 0) {
        keys_ = cutTriple(*keys_, prev);
        values_ = cutTriple(*values_, prev);
      }
      auto extend = [&](const mx::array& a) { return concatTokens({a, zeroTokens(a, grown)}); };
      keys_ = mapTriple(*keys_, extend);
      values_ = mapTriple(*values_, extend);
    } else {
      // A cache without buffers but a restored offset still needs room for its positions.
      int tokens = (prev + s + step_ - 1) / step_ * step_;
      keys_ = initQuant({b, h, tokens, dk}, keys.dtype());
      values_ = initQuant({b, h, tokens, dv}, keys.dtype());
    }
  }
  // `prev` still holds the old offset, the row where the new tokens start.
  offset_ += s;
  auto newKeys = tripleOf(mx::quantize(keys, groupSize_, bits_, quantizationModeName(mode_)));
  auto newValues = tripleOf(mx::quantize(values, groupSize_, bits_, quantizationModeName(mode_)));
  auto write = [&](QuantizedTriple& into, const QuantizedTriple& from) {
    into.wq = writeTokenRows(into.wq, from.wq, prev);
    into.scales = writeTokenRows(into.scales, from.scales, prev);
    if (from.biases && into.biases) into.biases = writeTokenRows(*into.biases, *from.biases, prev);
  };
  write(*keys_, newKeys);
  write(*values_, newValues);
  // The result covers all the tokens held so far, not just the new ones, and leaves out the spare
  // rows.
  return {cutTriple(*keys_, offset_), cutTriple(*values_, offset_)};
}

std::optional<std::pair<QuantizedTriple, QuantizedTriple>> QuantizedKVCache::getQuantizedState()
    const {
  if (!keys_ || !values_) return std::nullopt;
  return std::make_pair(cutTriple(*keys_, offset_), cutTriple(*values_, offset_));
}

// Hands out the whole buffers, spare rows included, unlike state().
std::vector<mx::array> QuantizedKVCache::innerState() const {
  std::vector<mx::array> out;
  if (keys_) appendTriple(*keys_, out);
  if (values_) appendTriple(*values_, out);
  return out;
}

std::pair<mx::array, mx::array> QuantizedKVCache::update(const mx::array&, const mx::array&) {
  fatalError("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

// Gives 4 arrays, or 6 with biases, keys first: the layout that setState reads. Spare rows are cut
// off, so they are not saved.
std::vector<mx::array> QuantizedKVCache::state() const {
  if (!keys_ || !values_) return {};
  std::vector<mx::array> out;
  bool cut = tokenCount(keys_->wq) > offset_;
  appendTriple(cut ? cutTriple(*keys_, offset_) : *keys_, out);
  appendTriple(cut ? cutTriple(*values_, offset_) : *values_, out);
  return out;
}

// The array count alone tells whether there are biases. `offset_` is left as it was; setMetaState
// sets it.
void QuantizedKVCache::setState(std::vector<mx::array> state) {
  if (state.size() == 6) {
    keys_ = QuantizedTriple{state[0], state[1], state[2]};
    values_ = QuantizedTriple{state[3], state[4], state[5]};
  } else if (state.size() == 4) {
    keys_ = QuantizedTriple{state[0], state[1], std::nullopt};
    values_ = QuantizedTriple{state[2], state[3], std::nullopt};
  } else {
    fatalError(
        "QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
  }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
  return {std::to_string(step_), std::to_string(offset_), std::to_string(groupSize_),
          std::to_string(bits_)};
}

// All three numbers are parsed before a field is changed. The text at position 0 is not read, and
// the mode is not in the list, so it must come from the constructor.
void QuantizedKVCache::setMetaState(const std::vector<std::string>& metaState) {
  if (metaState.size() != 4) fatalError("QuantizedKVCache metaState must have exactly 4 values");
  auto offset = parseDecimalInt(metaState[1]);
  auto groupSize = parseDecimalInt(metaState[2]);
  auto bits = parseDecimalInt(metaState[3]);
  if (!offset || !groupSize || !bits)
    fatalError("Failed to convert QuantizedKVCache metaState values to integers");
  offset_ = *offset;
  groupSize_ = *groupSize;
  bits_ = *bits;
}

// Only the offset moves; the buffers keep their size and the next update writes over the dropped
// rows. With 5 tokens held, trim(8) removes 5 and returns 5.
int QuantizedKVCache::trim(int n) {
  int t = std::min(n, offset_);
  offset_ -= t;
  return t;
}

std::shared_ptr<KVCache> QuantizedKVCache::copy() const {
  auto out = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
  auto s = state();
  // A cache without buffers gives no arrays, and setState accepts only 4 or 6, so the call is left
  // out.
  if (!s.empty()) {
    for (auto& a : s) a = mx::copy(a);
    out->setState(std::move(s));
  }
  out->setMetaState(metaState());
  return out;
}

std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
  auto out = std::make_shared<KVCacheSimple>();
  // Set before the early return, so a cache with a position but no buffers still passes its
  // position on.
  out->setOffset(offset_);
  if (!keys_ || !values_) return out;
  auto k = cutTriple(*keys_, offset_);
  auto v = cutTriple(*values_, offset_);
  const char* mode = quantizationModeName(mode_);
  out->setState({mx::dequantize(k.wq, k.scales, k.biases, groupSize_, bits_, mode),
                 mx::dequantize(v.wq, v.scales, v.biases, groupSize_, bits_, mode)});
  return out;
}

}  // namespace corlith
