// Finds a complete JSON object at the start of a text, and judges whether the beginning of a
// text can still become one. Only braces are tracked, outside double-quoted strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlith {

struct JSONLeadingObjectScanner {
  enum class PrefixState { undecided, objectStart, notAnObject };
  struct Split {
    std::string object;    // from its "{" through the closing "}"
    std::string trailing;  // the rest, untrimmed
  };

  char startCharacter = '{';

  std::optional<Split> splitLeadingObject(std::string_view text) const;
  PrefixState evaluatePrefix(std::string_view text) const;
  // From byte offset `from`.
  PrefixState evaluatePrefix(std::string_view text, size_t from) const;
};

}  // namespace corlith
