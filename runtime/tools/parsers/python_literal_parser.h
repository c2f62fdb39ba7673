// Reads one Python literal (single- or double-quoted strings, True/False/None, tuples, lists,
// dictionaries with quoted keys, numbers with "_" separators) into a JSON value.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/json/json_value.h"

namespace corlith {

class PythonLiteralParser {
 public:
  // Values may sit inside at most 31 enclosing containers.
  static constexpr int maxDepth = 32;

  // None when the text is not one literal, or a top-level comma list of them (a bare tuple).
  static std::optional<JSONValue> parse(std::string_view text);

 private:
  explicit PythonLiteralParser(std::string_view text) : text_(text) {}

  std::optional<JSONValue> parseValue();
  std::optional<JSONValue> parseString();
  std::optional<JSONValue> parseArray();
  std::optional<JSONValue> parseObject();
  std::optional<JSONValue> parseAtom();
  std::optional<char32_t> parseUnicodeScalar(int digitCount);
  bool consume(char expected);
  void skipWhitespace();
  bool atEnd() const { return pos_ >= text_.size(); }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace corlith
