// Plain decimal integers of saved meta-states. Internal to runtime/cache.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corlith::cache_detail {

// The whole text as a decimal integer with an optional leading sign; nullopt otherwise
// (empty, other characters, or beyond 64 bits).
inline std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
  if (!negative && magnitude > maxPositive) return std::nullopt;
  if (negative && magnitude > maxPositive + 1) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The same, limited to 32-bit values.
inline std::optional<int> parseDecimalInt(std::string_view text) {
  auto v = parseDecimal(text);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace corlith::cache_detail
