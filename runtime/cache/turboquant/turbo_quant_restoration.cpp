/*
 * Rebuilds a quantised key/value cache from saved arrays and texts, refusing what does not fit
 * before anything is built. The texts are parsed and range-checked first, because the key bit
 * width and the array count together pick the layout the arrays are held to. One Rows value
 * carries batch, head and token counts from the first array of a layout to the checks on the
 * others, so they must agree. A failed check ends in the same KVCacheError whatever its cause.
 */
#include "runtime/cache/turboquant/turbo_quant_restoration.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "runtime/cache/decimal_text.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

[[noreturn]] void invalid() { throw KVCacheError("Invalid TurboQuantKVCache metaState"); }

void check(bool ok) {
  if (!ok) invalid();
}

// Covers the full uint64_t range. One leading plus is dropped, since from_chars takes none; a
// minus, spaces, trailing text or a value too large give nullopt.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool isFloat(const mx::array& a) {
  return a.dtype() == mx::float32 || a.dtype() == mx::float16 || a.dtype() == mx::bfloat16;
}

int64_t width(int64_t bits, int64_t dim) { return TurboQuantKernelOps::packedWidth(bits, dim); }

constexpr int64_t kMaxDim = 1024;
constexpr int64_t kMaxWords = 64;

struct Rows {
  int b, h, t;
};

// [B, H, T, last] with the rows given (or taken from this array when absent).
void checkTokens4(const mx::array& a, Rows& rows, bool first) {
  check(a.ndim() == 4);
  // The first array of a layout sets the counts, so the comparison below can fail only for later
  // arrays.
  if (first) rows = {a.shape(0), a.shape(1), a.shape(2)};
  check(a.shape(0) == rows.b && a.shape(1) == rows.h && a.shape(2) == rows.t);
  check(a.shape(3) >= 1);
}

void checkNorms(const mx::array& a, const Rows& rows) {
  check(a.ndim() == 3 && a.dtype() == mx::float32 && a.shape(0) == rows.b && a.shape(1) == rows.h &&
        a.shape(2) == rows.t);
}

void checkCodes(const mx::array& codes, const Rows& rows, bool first, Rows& out) {
  checkTokens4(codes, out, first);
  (void)rows;
  check(codes.dtype() == mx::uint32 && codes.shape(3) <= kMaxWords);
}

}  // namespace

std::shared_ptr<TurboQuantKVCache> restoreTurboQuantKVCache(
    const std::vector<mx::array>& state, const std::vector<std::string>& metaState) {
  check(metaState.size() >= 5);
  auto offset = cache_detail::parseDecimal(metaState[0]);
  auto bits = cache_detail::parseDecimal(metaState[1]);
  auto keyBits = cache_detail::parseDecimal(metaState[2]);
  auto valueBits = cache_detail::parseDecimal(metaState[3]);
  auto seed = parseUnsigned(metaState[4]);
  check(offset && bits && keyBits && valueBits && seed);
  check(*offset >= 0 && *offset <= std::numeric_limits<int>::max());
  check(*bits >= 0 && *bits <= 8);
  const int64_t kb = *keyBits, vb = *valueBits;
  check(kb == 0 || kb == 2 || kb == 3 || kb == 4 || kb == 8);
  check(vb == 2 || vb == 3 || vb == 4);
  // The value codec uses seed + 1.
  check(*seed != std::numeric_limits<uint64_t>::max());
  const bool rawKeys = kb == 0, affineKeys = kb == 8;
  const size_t n = state.size();
  Rows rows{0, 0, 0};

  if (n == 0) {
    check(*offset == 0);
  } else if (n == 2) {
    // Two float arrays of one head size are accepted in each key mode, which is why the count is
    // tested before the mode.
    checkTokens4(state[0], rows, true);
    checkTokens4(state[1], rows, false);
    check(isFloat(state[0]) && isFloat(state[1]));
    check(state[0].shape(3) == state[1].shape(3) && state[0].shape(3) <= kMaxDim);
  } else if (affineKeys) {
    check(n == 5);
    const auto &w = state[0], &scales = state[1], &biases = state[2];
    checkTokens4(w, rows, true);
    checkTokens4(scales, rows, false);
    checkTokens4(biases, rows, false);
    check(w.dtype() == mx::uint32 && isFloat(scales) && isFloat(biases));
    // Four 8-bit codes share a 32-bit word: 32 words give dim 128, and scales of width 2 then make
    // groups of 64.
    const int64_t dim = int64_t{w.shape(3)} * 4;
    // checkTokens4 has already refused a zero-width scales array, so the remainder is defined.
    check(dim <= kMaxDim && scales.shape(3) == biases.shape(3) && dim % scales.shape(3) == 0);
    const int64_t group = dim / scales.shape(3);
    check(group == 32 || group == 64 || group == 128);
    checkCodes(state[3], rows, false, rows);
    checkNorms(state[4], rows);
    check(state[3].shape(3) == width(vb, dim));
  } else if (rawKeys) {
    check(n == 3);
    checkTokens4(state[0], rows, true);
    check(isFloat(state[0]) && state[0].shape(3) <= kMaxDim);
    const int64_t dim = state[0].shape(3);
    checkCodes(state[1], rows, false, rows);
    checkNorms(state[2], rows);
    check(state[1].shape(3) == width(vb, dim));
  } else {
    check(n == 4 || n == 5);
    checkCodes(state[0], rows, true, rows);
    checkNorms(state[1], rows);
    checkCodes(state[2], rows, false, rows);
    checkNorms(state[3], rows);
    const int64_t kw = state[0].shape(3), vw = state[2].shape(3);
    auto fits = [&](int64_t dim) { return width(kb, dim) == kw && width(vb, dim) == vw; };
    if (n == 5) {
      const auto& scale = state[4];
      check(scale.ndim() == 1 && scale.dtype() == mx::float32 && scale.shape(0) <= kMaxDim &&
            scale.shape(0) >= 1 && fits(scale.shape(0)));
    } else {
      bool any = false;
      // No array in the four-array layout gives the head size directly, so some size from 1 to
      // 1024 has to pack to both stored widths.
      for (int64_t dim = 1; dim <= kMaxDim && !any; ++dim) any = fits(dim);
      check(any);
    }
  }
  // The saved offset must equal the token count; the empty state was held to offset 0 above.
  if (n != 0) check(rows.t == *offset);

  auto cache = std::make_shared<TurboQuantKVCache>(*bits, kb, vb, *seed, 64);
  cache->setState(state);
  cache->setMetaState(metaState);
  return cache;
}

}  // namespace corlith
