/*
 * Turns legacy scheme names into bit widths and tile values by exact lookup, and tests whether a
 * layer's head sizes suit the variance-normalized form. The resolvers share no state, and each
 * returns nullopt for a missing or unknown name, so a caller can try them in turn. Their name sets
 * do not overlap, so the order of the tries does not change the answer.
 */
#include "runtime/cache/config/kv_cache_legacy_schemes.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "runtime/cache/kv_cache_simple.h"

namespace corlith {

namespace {

struct TurboRow {
  std::string_view name;
  TurboSchemeBits bits;
};

// A name without a "v" part has equal key and value widths: "turbo3" gives {3, 3}, while
// "turbo4v2" gives {4, 2}.
constexpr std::array<TurboRow, 10> kTurboSchemes{{
    {"turbo0v4", {0, 4}},
    {"turbo0v3", {0, 3}},
    {"turbo0v2", {0, 2}},
    {"turbo8v4", {8, 4}},
    {"turbo8v3", {8, 3}},
    {"turbo8v2", {8, 2}},
    {"turbo4", {4, 4}},
    {"turbo4v2", {4, 2}},
    {"turbo3", {3, 3}},
    {"turbo2", {2, 2}},
}};

struct VarnRow {
  std::string_view name;
  VarianceNormalizedSchemeValues values;
};

// The bare "varn" equals "varn4v2", but "varn4" means 4 bits on both sides. A "t" suffix sets the
// tile size, which is otherwise 128.
constexpr std::array<VarnRow, 10> kVarianceNormalizedSchemes{{
    {"varn", {4, 2, 128, 8}},
    {"varn4v2", {4, 2, 128, 8}},
    {"varn4", {4, 4, 128, 8}},
    {"varn4v4", {4, 4, 128, 8}},
    {"varn2", {2, 2, 128, 8}},
    {"varn2v2", {2, 2, 128, 8}},
    {"varn4v2t32", {4, 2, 32, 8}},
    {"varn4v2t64", {4, 2, 64, 8}},
    {"varn4v2t128", {4, 2, 128, 8}},
    {"varn4v4t32", {4, 4, 32, 8}},
}};

// The lower bound is tested first because 0 would pass the bit test.
bool isPowerOfTwo(int64_t v) { return v >= 1 && (v & (v - 1)) == 0; }

}  // namespace

std::optional<AffineSchemeBits> resolveAffineScheme(const std::optional<std::string>& scheme) {
  if (!scheme) return std::nullopt;
  if (*scheme == "affine4") return AffineSchemeBits{4, 64};
  if (*scheme == "affine8") return AffineSchemeBits{8, 64};
  return std::nullopt;
}

std::optional<TurboSchemeBits> resolveTurboScheme(const std::optional<std::string>& scheme) {
  if (!scheme) return std::nullopt;
  for (const auto& row : kTurboSchemes)
    if (row.name == *scheme) return row.bits;
  return std::nullopt;
}

std::optional<VarianceNormalizedSchemeValues> resolveVarianceNormalizedScheme(
    const std::optional<std::string>& scheme) {
  if (!scheme) return std::nullopt;
  for (const auto& row : kVarianceNormalizedSchemes)
    if (row.name == *scheme) return row.values;
  return std::nullopt;
}

bool supportsVarianceNormalizedKVCache(int64_t keyHeadDim, int64_t valueHeadDim,
                                       int64_t tileSize) {
  if (tileSize != 32 && tileSize != 64 && tileSize != 128) return false;
  if (!isPowerOfTwo(keyHeadDim) || !isPowerOfTwo(valueHeadDim)) return false;
  // Keeps the cast below exact: 2^30 is the largest power of two that fits a 32-bit int.
  if (valueHeadDim > (int64_t{1} << 30)) return false;
  const int v = static_cast<int>(valueHeadDim);
  // Clamps the value head size to 32..128 as the group to ask for: 16 asks for 32, 64 for 64 and
  // 512 for 128.
  const int requested = std::min(std::max(v, 32), 128);
  return resolvedKVQuantizationGroupSize(requested, v, v).has_value();
}

}  // namespace corlith
