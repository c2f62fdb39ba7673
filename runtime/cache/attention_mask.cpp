/*
 * Builds attention masks as lazy boolean or additive arrays, or returns a symbolic mode where no
 * array is needed. The single-cache path lets a cache apply its own rule and falls back to the
 * base rule at offset 0. The list path reads only the first cache's offset and capacity, so that
 * cache has to stand for all the layers that share the mask. Array masks from both paths come out
 * of the same causal builder, which places the new queries at the end of the key positions.
 */
#include "runtime/cache/attention_mask.h"

#include <mlx/mlx.h>

#include <limits>
#include <string>

#include "platform/error/error.h"
#include "runtime/cache/kv_cache.h"

namespace corlith {

namespace mx = mlx::core;

const mx::array& AttentionMaskMode::maskArray() const {
  // A list of masks is refused too, even when it holds just one. The array kind is built with
  // exactly one element, so front() is always defined past this check.
  if (kind_ != Kind::array) fatalError("AttentionMaskMode holds no single mask array");
  return masks_.front();
}

mx::array createCausalMask(int n, int offset, std::optional<int> windowSize,
                           const std::optional<mx::array>& lengths) {
  // The sum is widened to 64 bits before the comparison, since an int sum could overflow before
  // the check saw it.
  if (n < 0 || offset < 0 ||
      static_cast<long long>(offset) + n > std::numeric_limits<int32_t>::max())
    fatalError("createCausalMask needs n >= 0, offset >= 0 and offset + n <= 2147483647 (n: " +
               std::to_string(n) + ", offset: " + std::to_string(offset) + ")");
  int total = offset + n;
  auto columns = mx::reshape(mx::arange(0, total, mx::int32), {1, total});
  // Rows carry absolute positions so they compare directly with the columns. With n = 2 and offset
  // = 3 the rows are 3 and 4, the columns 0 to 4, and row 3 sees keys 0 to 3.
  auto rows = mx::reshape(mx::arange(offset, total, mx::int32), {n, 1});
  auto mask = mx::greater_equal(rows, columns);
  // The window counts the query's own key: with windowSize 3, position 4 sees keys 2, 3 and 4,
  // because key 1 fails 4 < 1 + 3.
  if (windowSize) mask = mx::logical_and(mask, mx::less(rows, columns + *windowSize));
  if (lengths) {
    // Four axes make the [n, total] mask broadcast to [B, 1, n, total], with one heads axis shared
    // by all heads.
    auto perRow = mx::reshape(*lengths, {-1, 1, 1, 1});
    mask = mx::logical_and(mask, mx::less(columns, perRow));
  }
  return mask;
}

AttentionMaskMode baseMaskRule(int n, int offset, std::optional<int> windowSize, bool returnArray) {
  // A windowed layer whose cache keeps every token must not see keys that fell out of its
  // window, however many tokens the call brings.
  bool windowCuts = windowSize && static_cast<long long>(offset) + n > *windowSize;
  if (windowCuts) return AttentionMaskMode::array(createCausalMask(n, offset, windowSize));
  // This has to follow the window test: a single token past the window still needs an array to
  // hide old keys.
  if (n == 1) return AttentionMaskMode::none();
  if (returnArray) return AttentionMaskMode::array(createCausalMask(n, offset, windowSize));
  return AttentionMaskMode::causal();
}

AttentionMaskMode makeAttentionMask(int n, const KVCache* cache, std::optional<int> windowSize,
                                    bool returnArray) {
  if (cache) return cache->makeMask(n, windowSize, returnArray);
  return baseMaskRule(n, 0, windowSize, returnArray);
}

AttentionMaskMode createAttentionMask(const mx::array& h, const KVCache* cache,
                                      std::optional<int> windowSize, bool returnArray) {
  return makeAttentionMask(h.shape(1), cache, windowSize, returnArray);
}

AttentionMaskMode createAttentionMask(const mx::array& h,
                                      const std::vector<std::shared_ptr<KVCache>>& caches,
                                      bool returnArray) {
  int n = h.shape(1);
  if (n < 2) return AttentionMaskMode::none();
  int offset = 0;
  std::optional<int> maxSize;
  if (!caches.empty()) {
    offset = caches.front()->offset();
    maxSize = caches.front()->maxSize();
  }
  if (maxSize) {
    int m = *maxSize;
    // The offset is capped at one less than the capacity. With capacity 8, offset 20 and n = 4, o
    // is 7, and 8 >= 11 fails, so an explicit mask of 4 rows by 11 keys is built.
    int o = std::min(offset, m - 1);
    if (!returnArray && m >= n + o) return AttentionMaskMode::causal();
    return AttentionMaskMode::array(createCausalMask(n, o, m));
  }
  if (returnArray) return AttentionMaskMode::array(createCausalMask(n, offset));
  return AttentionMaskMode::causal();
}

std::optional<mx::array> createAttentionMaskArray(
    const mx::array& h, const std::vector<std::shared_ptr<KVCache>>& caches) {
  int n = h.shape(1);
  if (n < 2) return std::nullopt;
  int offset = caches.empty() ? 0 : caches.front()->offset();
  return createCausalMask(n, offset);
}

mx::array createBidirectionalMask(int queryLen, int kvLen, mx::Dtype dtype) {
  return mx::zeros({queryLen, kvLen}, dtype);
}

mx::array createBidirectionalSlidingWindowMask(int queryLen, int kvLen, int windowSize,
                                               mx::Dtype dtype) {
  if (windowSize >= kvLen) return mx::zeros({queryLen, kvLen}, dtype);
  auto positions = mx::arange(0, kvLen, mx::int32);
  auto allowed = mx::less(positions, mx::array(windowSize, mx::int32));
  // Zero leaves a score unchanged and minus infinity removes the key in the softmax. The row is
  // the same for every query, so one row is built and broadcast.
  auto row = mx::where(allowed, mx::array(0.0f, dtype),
                       mx::astype(mx::array(-std::numeric_limits<float>::infinity()), dtype));
  return mx::broadcast_to(mx::reshape(row, {1, kvLen}), {queryLen, kvLen});
}

}  // namespace corlith
