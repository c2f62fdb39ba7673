/*
 * Keeps keys and values in buffers that grow in steps and usually hold spare rows past `offset_`,
 * which alone says how many rows are valid. Both append paths, update and appendAndAttend, reserve
 * room first and then write at the old offset. Reads for saving, copying or quantizing cut the
 * buffers to the offset, so spare or trimmed rows don't leak out.
 */
#include "runtime/cache/kv_cache_simple.h"

#include <mlx/mlx.h>

#include <cstdlib>
#include <sstream>

#include "platform/error/error.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/token_rows.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"
#include "runtime/cache/zero_buffer.h"
#include "runtime/nn/attention_kernel.h"

namespace corlith {

namespace mx = mlx::core;
using namespace cache_detail;

int KVCacheSimple::capacity() const { return keys_ ? tokenCount(*keys_) : 0; }

std::vector<mx::array> KVCacheSimple::innerState() const {
  std::vector<mx::array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

// Makes room for the incoming rows after the `used` rows already written: the buffers grow by
// whole steps, and a partly used last step is cut before the new one is appended.
void KVCacheSimple::reserveRows(int used, const mx::array& keys, const mx::array& values) {
  int s = keys.shape(2);
  int prev = used;
  if (!keys_ || prev + s > tokenCount(*keys_)) {
    // Rounds the incoming count up to whole steps: with a step of 256, 300 rows give 555 / 256 *
    // 256 = 512 new rows.
    int grown = (step_ + s - 1) / step_ * step_;
    auto newKeys = zeroBuffer({keys.shape(0), keys.shape(1), grown, keys.shape(3)}, keys.dtype());
    auto newValues =
        zeroBuffer({values.shape(0), values.shape(1), grown, values.shape(3)}, values.dtype());
    if (keys_ && values_) {
      // Cutting to `prev` drops the unused tail, so the new block starts right after the valid
      // rows. The block holds at least `s` rows, so the write always fits.
      if (prev % step_ != 0) {
        keys_ = tokenRows(*keys_, 0, prev);
        values_ = tokenRows(*values_, 0, prev);
      }
      keys_ = concatTokens({*keys_, newKeys});
      values_ = concatTokens({*values_, newValues});
    } else {
      keys_ = newKeys;
      values_ = newValues;
    }
  }
}

std::pair<mx::array, mx::array> KVCacheSimple::update(const mx::array& keys,
                                                      const mx::array& values) {
  int prev = offset_;
  int s = keys.shape(2);
  reserveRows(prev, keys, values);
  offset_ = prev + s;
  // Writing at `prev` also replaces rows that an earlier trim left in the buffer.
  keys_ = writeTokenRows(*keys_, keys, prev);
  values_ = writeTokenRows(*values_, values, prev);
  return {tokenRows(*keys_, 0, offset_), tokenRows(*values_, 0, offset_)};
}

// Appends and attends in one kernel call. On nullopt the offset has not moved and no token was
// added, so the caller can fall back to update with the same tensors; the buffers may already have
// grown, which update then makes use of.
std::optional<mx::array> KVCacheSimple::appendAndAttend(
    const mx::array& queries, const mx::array& keys, const mx::array& values, float scale,
    const AttentionMaskMode& mask, const std::optional<mx::array>& sinks, bool mergeHeads,
    const nn::LayerProduct* then) {
  if (!nn::attentionKernelEnabled()) return std::nullopt;
  // The follow-up product is taken only with merged heads and float32 queries.
  if (then && (!mergeHeads || queries.dtype() != mx::float32)) return std::nullopt;
  const int prev = offset_;
  reserveRows(prev, keys, values);
  std::optional<mx::array> maskArray;
  if (!mask.masks().empty()) maskArray = mask.masks().front();
  if (!nn::appendAttentionKernelSupports(queries, *keys_, *values_, keys, values, prev, maskArray,
                                         sinks))
    return std::nullopt;
  auto appended = nn::appendAttentionKernel(queries, *keys_, *values_, keys, values, prev, scale,
                                            mask.isCausal(), maskArray, sinks, mergeHeads, then);
  // The kernel returns the buffers with the new rows in them; the cache must adopt both before the
  // offset moves past those rows.
  keys_ = appended.keyBuffer;
  values_ = appended.valueBuffer;
  offset_ = prev + keys.shape(2);
  return appended.output;
}

std::vector<mx::array> KVCacheSimple::state() const {
  if (!keys_ || !values_) return {};
  // Full buffers are returned as they are; otherwise the spare rows are cut off, because setState
  // takes every row as a valid token.
  if (offset_ == tokenCount(*keys_)) return {*keys_, *values_};
  return {tokenRows(*keys_, 0, offset_), tokenRows(*values_, 0, offset_)};
}

void KVCacheSimple::setState(std::vector<mx::array> state) {
  if (state.size() != 2)
    fatalError("KVCacheSimple state must have exactly 2 arrays (keys, values)");
  keys_ = state[0];
  values_ = state[1];
  // The offset isn't stored separately but read from the token axis of the keys.
  offset_ = tokenCount(*keys_);
}

// Only the offset moves back; the rows stay until overwritten. At offset 4, trim(10) removes 4 and
// returns 4.
int KVCacheSimple::trim(int n) {
  int removed = std::min(n, offset_);
  offset_ -= removed;
  return removed;
}

std::shared_ptr<KVCache> KVCacheSimple::copy() const {
  auto out = std::make_shared<KVCacheSimple>();
  out->step_ = step_;
  auto s = state();
  // An empty cache has no state arrays, and setState insists on two, so the copy simply stays
  // empty.
  if (!s.empty()) out->setState(std::move(s));
  return out;
}

// Returns a new cache and leaves this one unchanged. It throws KVCacheError when no supported
// group size divides both head sizes.
std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
  // Without buffers there are no head sizes to resolve against, so the requested group size is
  // kept as given.
  if (!keys_ || !values_) {
    auto out = std::make_shared<QuantizedKVCache>(groupSize, bits, QuantizationMode::affine);
    out->setOffset(offset_);
    return out;
  }
  auto k = tokenRows(*keys_, 0, offset_);
  auto v = tokenRows(*values_, 0, offset_);
  int dk = k.shape(-1);
  int dv = v.shape(-1);
  auto g = resolvedKVQuantizationGroupSize(groupSize, dk, dv);
  if (!g) throw KVCacheError(unsupportedKVQuantizationGroupSizeMessage(groupSize, dk, dv));
  auto out = std::make_shared<QuantizedKVCache>(*g, bits, QuantizationMode::affine);
  out->setOffset(offset_);
  auto qk = mx::quantize(k, *g, bits, "affine");
  auto qv = mx::quantize(v, *g, bits, "affine");
  std::vector<mx::array> state;
  // All key parts go before all value parts; setState receives them in that order.
  for (auto& a : qk) state.push_back(a);
  for (auto& a : qv) state.push_back(a);
  out->setState(std::move(state));
  return out;
}

std::string describeShape(const std::optional<mx::array>& a) {
  if (!a) return "-";
  std::string out = "[";
  for (size_t i = 0; i < a->shape().size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(a->shape()[i]);
  }
  return out + "]";
}

// Prints the shapes of the buffers, spare rows included, so the token axis can be larger than the
// offset.
std::string KVCacheSimple::debugDescription() const {
  std::ostringstream out;
  out << typeName() << " " << static_cast<const void*>(this) << ", offset: " << offset_
      << ", step: " << step_ << ", keys: " << describeShape(keys_)
      << ", values: " << describeShape(values_);
  return out.str();
}

std::optional<int> resolvedKVQuantizationGroupSize(int requested, int keyHeadDim,
                                                   int valueHeadDim) {
  // Raising requests below 1 also keeps the subtraction below from overflowing on extreme negative
  // values.
  int r = requested < 1 ? 1 : requested;
  std::optional<int> best;
  // Picks the nearest size that divides both heads. For heads of 128, a request of 100 gives 128
  // (distance 28 against 36 for 64), and a request of 48 ties between 32 and 64 and gives 32.
  for (int candidate : {32, 64, 128}) {
    if (keyHeadDim % candidate != 0 || valueHeadDim % candidate != 0) continue;
    // Ascending candidates with a strict comparison keep the smaller one on a tie.
    if (!best || std::abs(candidate - r) < std::abs(*best - r)) best = candidate;
  }
  return best;
}

std::string unsupportedKVQuantizationGroupSizeMessage(int requested, int keyHeadDim,
                                                      int valueHeadDim) {
  return "KV cache quantization requires head dimensions divisible by one of the supported "
         "group sizes (32, 64, 128). Requested group size: " +
         std::to_string(requested) + ". Key head dim: " + std::to_string(keyHeadDim) +
         ". Value head dim: " + std::to_string(valueHeadDim) + ".";
}

std::shared_ptr<VarianceNormalizedKVCache> KVCacheSimple::toVarianceNormalized(
    int tileSize, int keyBits, int valueBits, int sinkhornIterations) const {
  // The namespace qualifier is needed: inside the class the bare name finds this member, not the
  // free function that does the work.
  return corlith::toVarianceNormalized(*this, tileSize, keyBits, valueBits, sinkhornIterations);
}

}  // namespace corlith
