// The older named KV-cache schemes ("affine4", "turbo4v2", "varn4v2t64", ...): exact,
// case-sensitive name tables, and the head-size test of the variance-normalized form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corlith {

struct AffineSchemeBits {
  int64_t bits;
  int64_t groupSize;
  bool operator==(const AffineSchemeBits&) const = default;
};

struct TurboSchemeBits {
  int64_t keyBits;
  int64_t valueBits;
  bool operator==(const TurboSchemeBits&) const = default;
};

struct VarianceNormalizedSchemeValues {
  int64_t keyBits;
  int64_t valueBits;
  int64_t tileSize;
  int64_t sinkhornIterations;
  bool operator==(const VarianceNormalizedSchemeValues&) const = default;
};

// "affine4" → (4, 64), "affine8" → (8, 64); anything else nullopt.
std::optional<AffineSchemeBits> resolveAffineScheme(const std::optional<std::string>& scheme);
std::optional<TurboSchemeBits> resolveTurboScheme(const std::optional<std::string>& scheme);
std::optional<VarianceNormalizedSchemeValues> resolveVarianceNormalizedScheme(
    const std::optional<std::string>& scheme);

// Whether a layer with these head sizes can hold the variance-normalized form with this tile.
bool supportsVarianceNormalizedKVCache(int64_t keyHeadDim, int64_t valueHeadDim,
                                       int64_t tileSize);

}  // namespace corlith
