/*
 * Holds the raw phase of the cache together with saving, restoring, trimming and size accounting
 * for both phases. Buffers are padded along the token axis, and offset_ separates live tokens from
 * spare slots, so readers cut a prefix and writers start at the offset. The isCompressed_ flag and
 * the key mode decide which arrays make up the state. The order in which state() emits them is the
 * order setState() expects, so the two must change together.
 */
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"

#include <mlx/mlx.h>

#include "runtime/cache/decimal_text.h"

namespace corlith {

namespace mx = mlx::core;

namespace turbo_detail {

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, and 257 gives 512.
int64_t alignedTokens(int64_t n) { return (n + 255) / 256 * 256; }

// Positions 0 ..< n on the token axis (axis 2).
mx::array tokenPrefix(const mx::array& a, int64_t n) {
  mx::Shape start(a.ndim(), 0);
  mx::Shape stop = a.shape();
  stop[2] = static_cast<int>(n);
  return mx::slice(a, start, stop);
}

// `update` written at token position `at` of `buffer`.
mx::array writeTokens(const mx::array& buffer, const mx::array& update, int64_t at) {
  // The caller must have made room, since at + update length may not exceed the buffer. The input
  // array is not modified, so the result has to be stored back.
  mx::Shape start(buffer.ndim(), 0);
  start[2] = static_cast<int>(at);
  mx::Shape stop = buffer.shape();
  stop[2] = static_cast<int>(at + update.shape(2));
  return mx::slice_update(buffer, mx::astype(update, buffer.dtype()), start, stop);
}

int64_t tokenLength(const mx::array& a) { return a.ndim() >= 3 ? a.shape(2) : 0; }

}  // namespace turbo_detail

using namespace turbo_detail;

// The mode flags are derived from keyBits_, which works because keyBits_ is declared before them
// in the class. An explicit 0 counts as given: bits = 4 with keyBits = 0 means raw keys and 4-bit
// values.
TurboQuantKVCache::TurboQuantKVCache(int64_t bits, std::optional<int64_t> keyBits,
                                     std::optional<int64_t> valueBits, uint64_t seed,
                                     int64_t keyGroupSize)
    : bits_(bits),
      keyBits_(keyBits.value_or(bits)),
      valueBits_(valueBits.value_or(bits)),
      seed_(seed),
      affineKeyMode_(keyBits_ == 8),
      keyGroupSize_(keyGroupSize),
      rawKeyMode_(keyBits_ == 0) {}

std::shared_ptr<const MSECodec> TurboQuantKVCache::getOrCreateCodec(int64_t dim, int64_t bits,
                                                                    uint64_t seed) {
  // The qualifier matters: an unqualified name would find this member function and recurse.
  return turbo_detail::getOrCreateCodec(dim, bits, seed);
}

std::pair<mx::array, mx::array> TurboQuantKVCache::update(const mx::array& keys,
                                                          const mx::array& values) {
  const int64_t prev = offset_;
  const int64_t s = keys.shape(2);
  if (!rawKeys_ || rawKeys_->shape(2) < prev + s) {
    // The new block covers only the incoming tokens, since it is appended behind the existing
    // ones.
    const int n = static_cast<int>(alignedTokens(s));
    auto kBlock = mx::zeros({keys.shape(0), keys.shape(1), n, keys.shape(3)}, keys.dtype());
    auto vBlock = mx::zeros({values.shape(0), values.shape(1), n, values.shape(3)}, values.dtype());
    if (rawKeys_ && rawValues_) {
      // Padding behind prev is cut so that the new block follows the live tokens directly. With
      // 300 tokens held in 512 slots and 300 more arriving, the buffer becomes 300 + 512 = 812
      // slots.
      if (prev % step_ != 0) {
        rawKeys_ = tokenPrefix(*rawKeys_, prev);
        rawValues_ = tokenPrefix(*rawValues_, prev);
      }
      rawKeys_ = mx::concatenate({*rawKeys_, kBlock}, 2);
      rawValues_ = mx::concatenate({*rawValues_, vBlock}, 2);
    } else {
      rawKeys_ = kBlock;
      rawValues_ = vBlock;
    }
    rawAllocSteps_ = rawKeys_->shape(2);
  }
  offset_ = static_cast<int>(prev + s);
  rawKeys_ = writeTokens(*rawKeys_, keys, prev);
  rawValues_ = writeTokens(*rawValues_, values, prev);
  return {tokenPrefix(*rawKeys_, offset_), tokenPrefix(*rawValues_, offset_)};
}

// A new array member must be added here and to the list in trim(), or it will be missed by
// memoryBytes() and innerState(), or outlive a full trim.
std::vector<const std::optional<mx::array>*> TurboQuantKVCache::heldArrays() const {
  return {&rawKeys_,      &rawValues_, &affKeyW_,      &affKeyScales_, &affKeyBiases_,
          &keyPackedMSE_, &keyNorms_,  &valPackedMSE_, &valNorms_,     &keyCalibScale_};
}

// Gives the buffers at full capacity, spare slots included, unlike state().
std::vector<mx::array> TurboQuantKVCache::innerState() const {
  std::vector<mx::array> out;
  for (const auto* a : heldArrays())
    if (*a) out.push_back(**a);
  return out;
}

std::vector<mx::array> TurboQuantKVCache::state() const {
  if (offset_ <= 0) return {};
  std::vector<const std::optional<mx::array>*> row;
  if (!isCompressed_) {
    row = {&rawKeys_, &rawValues_};
  } else if (affineKeyMode_) {
    row = {&affKeyW_, &affKeyScales_, &affKeyBiases_, &valPackedMSE_, &valNorms_};
  } else if (rawKeyMode_) {
    row = {&rawKeys_, &valPackedMSE_, &valNorms_};
  } else {
    row = {&keyPackedMSE_, &keyNorms_, &valPackedMSE_, &valNorms_};
  }
  std::vector<mx::array> out;
  for (const auto* a : row) {
    // One missing array voids the whole state rather than shifting the positions of those after
    // it.
    if (!*a) return {};
    out.push_back(tokenPrefix(**a, offset_));
  }
  // The scale has one entry per coordinate and no token axis, so it is added uncut. It raises the
  // count from 4 to 5, which is how setState() recognises it.
  if (isCompressed_ && !affineKeyMode_ && !rawKeyMode_ && keyCalibScale_)
    out.push_back(*keyCalibScale_);
  return out;
}

// The array count and key mode together pick the layout, as five arrays mean affine keys in one
// mode and codes plus calibration in another. Capacity is set to the restored length, so the next
// step regrows: 300 restored tokens plus one lead to 512 slots.
void TurboQuantKVCache::setState(std::vector<mx::array> state) {
  const size_t n = state.size();
  if (affineKeyMode_ && n == 5) {
    affKeyW_ = state[0];
    affKeyScales_ = state[1];
    affKeyBiases_ = state[2];
    valPackedMSE_ = state[3];
    valNorms_ = state[4];
    offset_ = static_cast<int>(tokenLength(state[0]));
    compressedAllocSteps_ = offset_;
    isCompressed_ = true;
  } else if (!affineKeyMode_ && !rawKeyMode_ && n == 5) {
    keyPackedMSE_ = state[0];
    keyNorms_ = state[1];
    valPackedMSE_ = state[2];
    valNorms_ = state[3];
    keyCalibScale_ = state[4];
    offset_ = static_cast<int>(tokenLength(state[0]));
    compressedAllocSteps_ = offset_;
    isCompressed_ = true;
  } else if (rawKeyMode_ && n == 3) {
    rawKeys_ = state[0];
    valPackedMSE_ = state[1];
    valNorms_ = state[2];
    offset_ = static_cast<int>(tokenLength(state[0]));
    rawAllocSteps_ = offset_;
    compressedAllocSteps_ = tokenLength(state[1]);
    isCompressed_ = true;
  } else if (n == 2) {
    rawKeys_ = state[0];
    rawValues_ = state[1];
    offset_ = static_cast<int>(tokenLength(state[0]));
    rawAllocSteps_ = offset_;
    isCompressed_ = false;
  } else if (n == 4) {
    keyPackedMSE_ = state[0];
    keyNorms_ = state[1];
    valPackedMSE_ = state[2];
    valNorms_ = state[3];
    offset_ = static_cast<int>(tokenLength(state[0]));
    compressedAllocSteps_ = offset_;
    isCompressed_ = true;
  }
}

std::vector<std::string> TurboQuantKVCache::metaState() const {
  return {std::to_string(offset_), std::to_string(bits_), std::to_string(keyBits_),
          std::to_string(valueBits_), std::to_string(seed_)};
}

// Only the offset is taken back; the other entries are constructor arguments and are left alone.
// Short lists, unreadable numbers and values outside the int range change nothing.
void TurboQuantKVCache::setMetaState(const std::vector<std::string>& metaState) {
  if (metaState.size() < 5) return;
  auto v = cache_detail::parseDecimal(metaState[0]);
  if (!v || *v < 0 || *v > INT32_MAX) return;
  offset_ = static_cast<int>(*v);
}

// Returns how many tokens were removed: at offset 10, trim(15) returns 10.
int TurboQuantKVCache::trim(int n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const int k = std::min(n, offset_);
  const int old = offset_;
  offset_ -= k;
  // A partial trim only moves the offset. The dropped tokens stay in the buffers until later
  // writes cover them.
  if (n < old) return k;
  for (auto* a : {&rawKeys_, &rawValues_, &keyPackedMSE_, &keyNorms_, &affKeyW_, &affKeyScales_,
                  &affKeyBiases_, &valPackedMSE_, &valNorms_, &keyCalibScale_})
    a->reset();
  rawAllocSteps_ = 0;
  compressedAllocSteps_ = 0;
  // An emptied cache starts over in the raw phase, and with the calibration scale gone the next
  // prompt gets its own. The codecs are kept.
  isCompressed_ = false;
  return k;
}

std::shared_ptr<KVCache> TurboQuantKVCache::copy() const {
  // Arrays are immutable values (every write makes a new one), so a member-wise copy is
  // independent of this cache.
  return std::make_shared<TurboQuantKVCache>(*this);
}

int64_t TurboQuantKVCache::memoryBytes() const {
  int64_t total = 0;
  for (const auto* a : heldArrays()) {
    if (!*a) continue;
    const size_t item = (*a)->itemsize();
    // Items of 1 and 2 bytes count as such and all others as 4, so a float32 array of shape [1, 8,
    // 512] adds 16384 bytes.
    const int64_t unit = item == 1 ? 1 : item == 2 ? 2 : 4;
    total += static_cast<int64_t>((*a)->size()) * unit;
  }
  return total;
}

}  // namespace corlith
