/*
 * Keeps a fixed row of slots, each empty or holding an array whose first axis is the batch, along
 * with optional left padding and lengths per batch row. filter and extend change the batch rows of
 * slots and metadata together, advance shifts the metadata as positions are consumed, and makeMask
 * turns it into a mask. For saving, state gives only the filled slots, while metaState records the
 * slot count and which slots they were; restoreFromMetaState needs both to put the arrays back in
 * place.
 */
#include "runtime/cache/arrays_cache.h"

#include <mlx/mlx.h>

#include <limits>

#include "platform/error/error.h"
#include "runtime/cache/decimal_text.h"

namespace corlith {

namespace mx = mlx::core;
using namespace cache_detail;

namespace {

// A slot count in a saved meta-state beyond this is not a count this runtime writes.
constexpr int64_t kMaxSavedSlots = 1 << 16;

mx::array intArray(const std::vector<int>& values) {
  return mx::array(values.data(), {static_cast<int>(values.size())}, mx::int32);
}

std::vector<int> readInts(const mx::array& a) {
  auto flat = mx::astype(mx::flatten(a), mx::int32);
  // MLX arrays are lazy, so the data pointer may be read only after evaluation. The values are
  // then copied out, and the result does not depend on the temporary array.
  mx::eval(flat);
  const int32_t* p = flat.data<int32_t>();
  return std::vector<int>(p, p + flat.size());
}

std::vector<std::string> splitNonEmpty(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last piece ends at text.size(), which moves start one past it and ends the loop. Empty
  // pieces are dropped, so "0,,2" gives "0" and "2".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

ArraysCache::ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding)
    : cache_(size) {
  if (leftPadding) leftPadding_ = intArray(*leftPadding);
}

const std::optional<mx::array>& ArraysCache::operator[](int index) const {
  if (index < 0 || index >= slotCount())
    fatalError("ArraysCache slot index " + std::to_string(index) + " is outside 0..<" +
               std::to_string(slotCount()));
  return cache_[index];
}

void ArraysCache::setSlot(int index, std::optional<mx::array> value) {
  if (index < 0 || index >= slotCount())
    fatalError("ArraysCache slot index " + std::to_string(index) + " is outside 0..<" +
               std::to_string(slotCount()));
  cache_[index] = std::move(value);
}

// Ascending, which is also the order in which state() lists the arrays; saving relies on the two
// agreeing.
std::vector<int> ArraysCache::presentSlotIndices() const {
  std::vector<int> out;
  for (int i = 0; i < slotCount(); ++i)
    if (cache_[i]) out.push_back(i);
  return out;
}

void ArraysCache::copyContents(ArraysCache& target) const {
  target.cache_.clear();
  for (const auto& slot : cache_)
    target.cache_.push_back(slot ? std::optional<mx::array>(mx::copy(*slot)) : std::nullopt);
  target.offset_ = offset_;
  // The metadata arrays are copied as handles. That suffices because advance, filter and extend
  // assign new arrays instead of writing into the old ones.
  target.leftPadding_ = leftPadding_;
  target.lengths_ = lengths_;
}

// The first filled slot decides; the metadata is asked only when every slot is empty, and a cache
// with neither counts as one row.
int ArraysCache::batchSize() const {
  for (const auto& slot : cache_)
    if (slot) return slot->shape(0);
  if (leftPadding_) return static_cast<int>(leftPadding_->size());
  if (lengths_) return static_cast<int>(lengths_->size());
  return 1;
}

void ArraysCache::filter(const mx::array& batchIndices) {
  // Rows may be dropped, reordered or repeated: indices [2, 0] leave the old row 2 first and row 0
  // second. The metadata gets the same selection so that it still describes its own rows.
  for (auto& slot : cache_)
    if (slot) slot = mx::take(*slot, batchIndices, 0);
  if (leftPadding_) leftPadding_ = mx::take(*leftPadding_, batchIndices, 0);
  if (lengths_) lengths_ = mx::take(*lengths_, batchIndices, 0);
}

void ArraysCache::extend(const ArraysCache& other) {
  // Both sizes are taken before anything is replaced, because batchSize() reads the slots and
  // metadata that are reassigned below.
  int sb = batchSize();
  int ob = other.batchSize();
  auto combine = [&](const std::optional<mx::array>& a,
                     const std::optional<mx::array>& b) -> std::optional<mx::array> {
    if (!a && !b) return std::nullopt;
    auto zerosLike = [](const mx::array& present, int rows) {
      auto shape = present.shape();
      shape[0] = rows;
      return mx::zeros(shape, present.dtype());
    };
    // A side without the array contributes zero rows of the other's shape. With 2 rows here and
    // (3, 4, 8) there, zeros of (2, 4, 8) go in front and the result is (5, 4, 8). For left
    // padding, zeros mean that those rows have none.
    mx::array first = a ? *a : zerosLike(*b, sb);
    mx::array second = b ? *b : zerosLike(*a, ob);
    return mx::concatenate({first, second}, 0);
  };
  size_t n = std::min(cache_.size(), other.cache_.size());
  std::vector<std::optional<mx::array>> slots;
  for (size_t i = 0; i < n; ++i) slots.push_back(combine(cache_[i], other.cache_[i]));
  cache_ = std::move(slots);
  leftPadding_ = combine(leftPadding_, other.leftPadding_);
  lengths_ = combine(lengths_, other.lengths_);
}

// Makes the metadata relative to the next chunk: a left padding of 3 after 2 positions becomes 1,
// so one more position is masked. Values may drop below zero; makeMask then admits every position
// for padding and none for lengths.
void ArraysCache::advance(int n) {
  if (lengths_) lengths_ = *lengths_ - n;
  if (leftPadding_) leftPadding_ = *leftPadding_ - n;
}

std::optional<std::vector<int>> ArraysCache::leftPaddingValues() const {
  if (!leftPadding_) return std::nullopt;
  return readInts(*leftPadding_);
}

std::optional<std::vector<int>> ArraysCache::lengthsValues() const {
  if (!lengths_) return std::nullopt;
  return readInts(*lengths_);
}

std::optional<mx::array> ArraysCache::makeMask(int n) const {
  if (n < 0)
    fatalError("ArraysCache makeMask needs a non-negative count, got " + std::to_string(n));
  // Positions of shape (1, n) broadcast against (batch, 1) to a (batch, n) mask that is true where
  // a position counts. For n = 4, paddings [1, 0] mask only the first position of row 0, and
  // lengths [2, 4] mask the last two. Padding takes precedence when both are set.
  auto positions = mx::reshape(mx::arange(0, n, mx::int32), {1, n});
  if (leftPadding_) return mx::greater_equal(positions, mx::reshape(*leftPadding_, {-1, 1}));
  if (lengths_) return mx::less(positions, mx::reshape(*lengths_, {-1, 1}));
  return std::nullopt;
}

void ArraysCache::restoreFromMetaState(const std::vector<mx::array>& state,
                                       const std::vector<std::string>& saved) {
  std::optional<int64_t> count;
  if (saved.size() >= 2) count = parseDecimal(saved[0]);
  // An unreadable or oversized count falls through to the plain assignment at the end, so a
  // damaged file cannot ask for a huge allocation.
  if (count && *count <= kMaxSavedSlots) {
    int n = static_cast<int>(std::max<int64_t>(*count, 0));
    std::vector<int64_t> indices;
    for (const auto& piece : splitNonEmpty(saved[1]))
      if (auto i = parseDecimal(piece)) indices.push_back(*i);
    cache_.assign(n, std::nullopt);
    for (size_t k = 0; k < indices.size(); ++k) {
      int64_t i = indices[k];
      // The k-th index belongs to the k-th array. Saved "3" and "0,2" with two arrays fill slots 0
      // and 2 and leave slot 1 empty; an index out of range or without an array is skipped.
      if (i >= 0 && i < n && k < state.size()) cache_[i] = state[k];
    }
    leftPadding_ = metadataArray(saved, 2);
    lengths_ = metadataArray(saved, 3);
    return;
  }
  // With no usable slot indices the arrays fill the slots from 0 on, without gaps.
  cache_.assign(state.begin(), state.end());
}

std::vector<mx::array> ArraysCache::state() const {
  std::vector<mx::array> out;
  for (const auto& slot : cache_)
    if (slot) out.push_back(*slot);
  return out;
}

// The slot count becomes the number of arrays, so gaps between filled slots come back only through
// restoreFromMetaState.
void ArraysCache::setState(std::vector<mx::array> state) {
  cache_.assign(state.begin(), state.end());
}

// The order is slot count, filled indices, left padding, lengths, and absent metadata at the end
// is left off. Three slots with 0 and 2 filled and paddings [1, 0] give "3", "0,2", "1,0".
std::vector<std::string> ArraysCache::metaState() const {
  std::string present;
  for (int i : presentSlotIndices()) {
    if (!present.empty()) present += ",";
    present += std::to_string(i);
  }
  std::vector<std::string> out{std::to_string(slotCount()), present};
  if (leftPadding_) {
    out.push_back(*serializeMetadata(leftPadding_));
    if (lengths_) out.push_back(*serializeMetadata(lengths_));
  } else if (lengths_) {
    // A placeholder for the missing left padding, so that the lengths stay at position 3, where
    // restoreFromMetaState looks for them.
    out.push_back("");
    out.push_back(*serializeMetadata(lengths_));
  }
  return out;
}

std::shared_ptr<KVCache> ArraysCache::copy() const {
  auto out = std::make_shared<ArraysCache>(slotCount());
  copyContents(*out);
  return out;
}

// Replaces the lengths outright, and passing none clears earlier ones; left padding is untouched.
void ArraysCache::prepare(const std::optional<std::vector<int>>& lengths) {
  if (lengths)
    lengths_ = intArray(*lengths);
  else
    lengths_.reset();
}

void ArraysCache::prepareArray(const std::optional<mx::array>& lengths) { lengths_ = lengths; }

// Drops the metadata but keeps the slots, so makeMask gives no mask until lengths are set again.
void ArraysCache::finalize() {
  lengths_.reset();
  leftPadding_.reset();
}

std::optional<std::string> ArraysCache::serializeMetadata(const std::optional<mx::array>& a) {
  if (!a) return std::nullopt;
  std::string out;
  for (int v : readInts(*a)) {
    if (!out.empty()) out += ",";
    out += std::to_string(v);
  }
  return out;
}

std::optional<mx::array> ArraysCache::metadataArray(const std::vector<std::string>& metaState,
                                                    size_t position) {
  // A list that ends early and a blank entry both mean that this metadata was not set.
  if (position >= metaState.size() || metaState[position].empty()) return std::nullopt;
  std::vector<int> values;
  for (const auto& piece : splitNonEmpty(metaState[position]))
    if (auto v = parseDecimalInt(piece)) values.push_back(*v);
  return intArray(values);
}

}  // namespace corlith
