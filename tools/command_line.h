// Command-line pieces the tools share: the usage error (exit status 2) and number options.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

namespace corlith::tools {

struct UsageError {
  std::string message;
};

// The whole text as a number of type T, or a UsageError naming the option.
template <class T>
T parseNumber(std::string_view option, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw UsageError{std::string(option) + " needs " +
                     (std::is_integral_v<T> ? "an integer" : "a number") + ", got '" +
                     std::string(text) + "'"};
  return value;
}

inline int parseCount(std::string_view option, std::string_view text) {
  return parseNumber<int>(option, text);
}

}  // namespace corlith::tools
