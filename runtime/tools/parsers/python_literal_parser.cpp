/*
 * Reads Python literal syntax by recursive descent over one string view and builds JSON values
 * from it. The static parse drives a private instance: parseValue looks at the next character and
 * picks the string, array, object or atom reader, and the container readers call parseValue again
 * for their elements. These share pos_, which moves forward as text is read, and depth_, which
 * bounds the nesting. A failure anywhere returns nullopt through every level, so no partial value
 * comes out.
 */
#include "runtime/tools/parsers/python_literal_parser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/unicode/unicode.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<JSONValue> PythonLiteralParser::parse(std::string_view text) {
  PythonLiteralParser p(text);
  std::optional<JSONValue> first = p.parseValue();
  if (!first) return std::nullopt;
  p.skipWhitespace();
  if (p.atEnd()) return first;
  // After the first value, a comma is the one thing that may follow, and it turns the result into
  // an array: "1, 2" gives [1, 2].
  if (!p.consume(',')) return std::nullopt;
  JSONArray items{std::move(*first)};
  while (true) {
    p.skipWhitespace();
    // A trailing comma is accepted, so "1," gives the one-element array [1].
    if (p.atEnd()) return JSONValue(std::move(items));
    std::optional<JSONValue> next = p.parseValue();
    if (!next) return std::nullopt;
    items.push_back(std::move(*next));
    p.skipWhitespace();
    if (p.atEnd()) return JSONValue(std::move(items));
    if (!p.consume(',')) return std::nullopt;
  }
}

void PythonLiteralParser::skipWhitespace() {
  while (size_t n = tooltext::whitespaceLengthAt(text_, pos_)) pos_ += n;
}

bool PythonLiteralParser::consume(char expected) {
  if (atEnd() || text_[pos_] != expected) return false;
  ++pos_;
  return true;
}

std::optional<JSONValue> PythonLiteralParser::parseValue() {
  // depth_ counts the parseValue calls now open, so this limits recursion on deeply nested input.
  // The 32nd nested value is read with depth_ at 31; one deeper is refused.
  if (depth_ >= maxDepth) return std::nullopt;
  // The destructor lowers the depth on every return path, failures included, so siblings in a list
  // do not add up.
  struct Guard {
    int& d;
    explicit Guard(int& depth) : d(depth) { ++d; }
    ~Guard() { --d; }
  } guard(depth_);
  skipWhitespace();
  if (atEnd()) return std::nullopt;
  char c = text_[pos_];
  if (c == '\'' || c == '"') return parseString();
  if (c == '[' || c == '(') return parseArray();
  if (c == '{') return parseObject();
  return parseAtom();
}

std::optional<JSONValue> PythonLiteralParser::parseString() {
  // The caller has already seen the quote here. The other kind of quote is ordinary text until
  // this one comes again.
  char quote = text_[pos_++];
  std::string out;
  while (true) {
    if (atEnd()) return std::nullopt;
    char c = text_[pos_++];
    if (c == quote) return JSONValue(std::move(out));
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character escapes nothing, and the string has no closing quote
    // either.
    if (atEnd()) return std::nullopt;
    char e = text_[pos_];
    switch (e) {
      case '\\':
        out.push_back('\\');
        ++pos_;
        break;
      case '\'':
        out.push_back('\'');
        ++pos_;
        break;
      case '"':
        out.push_back('"');
        ++pos_;
        break;
      case 'n':
        out.push_back('\n');
        ++pos_;
        break;
      case 'r':
        out.push_back('\r');
        ++pos_;
        break;
      case 't':
        out.push_back('\t');
        ++pos_;
        break;
      case 'b':
        out.push_back('\b');
        ++pos_;
        break;
      case 'f':
        out.push_back('\f');
        ++pos_;
        break;
      case 'u':
      case 'U': {
        ++pos_;
        std::optional<char32_t> scalar = parseUnicodeScalar(e == 'u' ? 4 : 8);
        if (!scalar) return std::nullopt;
        unicode::appendUtf8(out, *scalar);
        break;
      }
      default: {
        // Unknown escapes stay as written, the backslash and the whole next character.
        out.push_back('\\');
        // Stepping by code point keeps a multi-byte character in one piece. "\d" comes out as the
        // same two characters.
        size_t next = unicode::nextCodePoint(text_, pos_);
        out.append(text_.substr(pos_, next - pos_));
        pos_ = next;
      }
    }
  }
}

std::optional<char32_t> PythonLiteralParser::parseUnicodeScalar(int digitCount) {
  char32_t value = 0;
  for (int i = 0; i < digitCount; ++i) {
    if (atEnd()) return std::nullopt;
    char c = text_[pos_++];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Eight hex digits fill 32 bits at most, so the value cannot overflow before the range check.
    value = value * 16 + static_cast<char32_t>(d);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

std::optional<JSONValue> PythonLiteralParser::parseArray() {
  char opener = text_[pos_++];
  char closer = opener == '(' ? ')' : ']';
  JSONArray items;
  skipWhitespace();
  if (consume(closer)) return JSONValue(std::move(items));
  bool sawComma = false;
  while (true) {
    std::optional<JSONValue> v = parseValue();
    if (!v) return std::nullopt;
    items.push_back(std::move(*v));
    skipWhitespace();
    if (consume(closer)) {
      // Parentheses around one value without a comma only group it: "(5)" gives 5, whereas "(5,)"
      // leaves by the trailing-comma exit below as [5], and "[5]" stays a list.
      if (opener == '(' && items.size() == 1 && !sawComma) return std::move(items.front());
      return JSONValue(std::move(items));
    }
    if (!consume(',')) return std::nullopt;
    sawComma = true;
    skipWhitespace();
    if (consume(closer)) return JSONValue(std::move(items));
  }
}

std::optional<JSONValue> PythonLiteralParser::parseObject() {
  ++pos_;
  JSONObject out;
  skipWhitespace();
  if (consume('}')) return JSONValue(std::move(out));
  while (true) {
    // Keys must be quoted strings; a number or a bare word as key fails the dictionary.
    if (atEnd() || (text_[pos_] != '\'' && text_[pos_] != '"')) return std::nullopt;
    std::optional<JSONValue> key = parseString();
    if (!key) return std::nullopt;
    skipWhitespace();
    if (!consume(':')) return std::nullopt;
    std::optional<JSONValue> v = parseValue();
    if (!v) return std::nullopt;
    out.set(key->asString(), std::move(*v));
    skipWhitespace();
    if (consume('}')) return JSONValue(std::move(out));
    if (!consume(',')) return std::nullopt;
    skipWhitespace();
    // A comma may stand before the closing brace. A second comma there would meet the quote check
    // at the top of the loop and fail.
    if (consume('}')) return JSONValue(std::move(out));
  }
}

std::optional<JSONValue> PythonLiteralParser::parseAtom() {
  size_t start = pos_;
  // White space, a comma or a closing bracket ends the token. A colon does not, so "1:2" is one
  // token and later fails as a number.
  while (!atEnd() && !tooltext::whitespaceLengthAt(text_, pos_)) {
    char c = text_[pos_];
    if (c == ',' || c == ']' || c == '}' || c == ')') break;
    pos_ = unicode::nextCodePoint(text_, pos_);
  }
  std::string_view token = text_.substr(start, pos_ - start);
  if (token.empty()) return std::nullopt;
  if (token == "True" || token == "true") return JSONValue(true);
  if (token == "False" || token == "false") return JSONValue(false);
  if (token == "None" || token == "null" || token == "nil") return JSONValue();
  // Underscores are dropped wherever they stand, so "1_000" reads as 1000. The keywords above were
  // compared before this, with their underscores in place.
  std::string digits;
  for (char c : token)
    if (c != '_') digits.push_back(c);
  if (digits.empty()) return std::nullopt;
  {
    std::string_view d = digits;
    if (d[0] == '+' || d[0] == '-') d.remove_prefix(1);
    bool allDigits = !d.empty();
    for (char c : d) allDigits = allDigits && c >= '0' && c <= '9';
    if (allDigits) {
      // strtoll reports overflow through errno, which it does not clear on success, so it must be
      // zeroed first.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(digits.c_str(), &end, 10);
      // An integer too large for 64 bits falls through to strtod and becomes a double:
      // 9223372036854775807 stays an integer, one more does not.
      if (errno != ERANGE && !*end) return JSONValue(static_cast<int64_t>(v));
    }
  }
  // Words strtod would read as numbers are not literals here.
  std::string low = unicode::asciiLowercase(digits);
  if (low.find("inf") != std::string::npos || low.find("nan") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(digits.c_str(), &end);
  // Leftover characters reject words such as "abc", and the finite check rejects "1e400", which
  // overflows to infinity. "0x10" passes, as strtod reads hexadecimal, and gives 16.0.
  if (*end || !std::isfinite(d)) return std::nullopt;
  return JSONValue(d);
}

}  // namespace corlith
