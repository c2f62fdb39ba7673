/*
 * Turns JSON or JSON5 text into a JSONValue tree by recursive descent, and builds the errors for
 * text that does not read. One cursor moves through the text: readValue looks at the next
 * character and hands over to the object, array, string or number reader, and the first two call
 * it back one level deeper. Those readers start on the first character of their construct and
 * leave the cursor just past its end, so callers skip space before looking further. Both dialects
 * share this path, with JSON5 extras tested where they apply. Failure is an exception, with no
 * partial result.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

namespace corlith {

// The bare description becomes the quoted argument, while the message, which rendering() returns,
// puts a fixed sentence in front of it.
JSONError JSONError::dataCorrupted(std::string description) {
  std::string msg =
      "The data couldn't be read because it isn't in the correct format: " + description;
  return JSONError("JSON", "dataCorrupted", {Error::quoted(description)}, msg);
}

JSONError JSONError::tooDeep(size_t limit) {
  return JSONError("JSON", "tooDeep", {std::to_string(limit)},
                   "JSON nesting is deeper than " + std::to_string(limit) + " levels");
}

JSONError JSONError::notWritable(std::string description) {
  return JSONError("JSON", "notWritable", {Error::quoted(description)},
                   "The value can't be written as JSON: " + description);
}

namespace {

// Good for one read, since the cursor is not reset. It keeps a view of the text and a reference to
// the options, so both must outlive it; strings in the result are copied out and do not depend on
// the text.
class Reader {
 public:
  Reader(std::string_view text, const JSONReadOptions& o) : s_(text), o_(o) {}

  // The first non-space character settles whether a top-level scalar is refused, before a value is
  // read. Afterwards only space may follow: {} {} fails instead of giving the first object.
  JSONValue readDocument() {
    skipSpace();
    if (at_end()) fail("Unexpected end of input");
    if (!o_.allowFragments && peek() != '{' && peek() != '[')
      fail("JSON text did not start with array or object");
    JSONValue v = readValue(0);
    skipSpace();
    if (!at_end()) fail("Garbage at end");
    return v;
  }

 private:
  std::string_view s_;
  const JSONReadOptions& o_;
  size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  // Does not check the range, so callers test at_end() first.
  char peek() const { return s_[i_]; }

  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1, col = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw JSONError::dataCorrupted(what + " around line " + std::to_string(line) + ", column " +
                                   std::to_string(col) + ".");
  }

  // Under JSON5 comments count as space, so they may stand wherever space may. In strict JSON a
  // slash ends the loop and the caller rejects it.
  void skipSpace() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (o_.json5 && c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (!at_end() && peek() != '\n') ++i_;
      } else if (o_.json5 && c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        // The search starts past the opening pair, so its star cannot also serve as the star of
        // the closing pair.
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) fail("Unterminated comment");
        i_ = end + 2;
      } else if (o_.json5 && (c == '\v' || c == '\f')) {
        ++i_;
      } else if (o_.json5 && static_cast<unsigned char>(c) == 0xC2 && i_ + 1 < s_.size() &&
                 static_cast<unsigned char>(s_[i_ + 1]) == 0xA0) {
        i_ += 2;  // no-break space
      } else if (o_.json5 && s_.substr(i_, 3) == "\xEF\xBB\xBF") {
        i_ += 3;  // byte-order mark
      } else if (o_.json5 &&
                 (s_.substr(i_, 3) == "\xE2\x80\xA8" || s_.substr(i_, 3) == "\xE2\x80\xA9")) {
        i_ += 3;  // line and paragraph separators
      } else {
        break;
      }
    }
  }

  // The cursor moves only on a full match. What follows the word is not checked here: in [truex]
  // the x is left for the array reader, which rejects it.
  bool consumeWord(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }

  JSONValue readValue(size_t depth) {
    // Bounds the recursion, and so the stack. Depth starts at 0 and the test comes before the
    // value is looked at, so a scalar uses a level too: with a limit of 2, [[]] reads but [[1]] is
    // refused.
    if (depth >= o_.maxDepth) throw JSONError::tooDeep(o_.maxDepth);
    skipSpace();
    if (at_end()) fail("Unexpected end of input");
    char c = peek();
    switch (c) {
      case '{':
        return readObject(depth);
      case '[':
        return readArray(depth);
      case '"':
        return JSONValue(readString('"'));
      case '\'':
        if (o_.json5) return JSONValue(readString('\''));
        // fail does not return, so this case cannot run on into the next.
        fail("Invalid value");
      case 't':
        if (consumeWord("true")) return JSONValue(true);
        fail("Invalid value");
      case 'f':
        if (consumeWord("false")) return JSONValue(false);
        fail("Invalid value");
      case 'n':
        if (consumeWord("null")) return JSONValue();
        fail("Invalid value");
      default:
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || c == 'I' || c == 'N')
          return readNumber();
        fail("Invalid value");
    }
  }

  // An empty object returns before the loop, so a closing brace in key position can only follow a
  // comma. JSON5 accepts it there; strict JSON fails for want of a key.
  JSONValue readObject(size_t depth) {
    ++i_;  // {
    JSONObject obj;
    skipSpace();
    if (!at_end() && peek() == '}') {
      ++i_;
      return JSONValue(std::move(obj));
    }
    while (true) {
      skipSpace();
      if (at_end()) fail("Unexpected end of input in object");
      std::string key;
      char c = peek();
      if (c == '"') {
        key = readString('"');
      } else if (o_.json5 && c == '\'') {
        key = readString('\'');
      } else if (o_.json5 && c == '}') {
        ++i_;  // trailing comma
        return JSONValue(std::move(obj));
      } else if (o_.json5 && isIdentifierStart(c)) {
        key = readIdentifier();
      } else {
        fail("No string key for value in object");
      }
      skipSpace();
      if (at_end() || peek() != ':') fail("No value for key in object");
      ++i_;
      JSONValue value = readValue(depth + 1);
      // Duplicate keys: the last one wins, as the platform's reader does.
      obj.set(std::move(key), std::move(value));
      skipSpace();
      if (at_end()) fail("Unexpected end of input in object");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return JSONValue(std::move(obj));
      }
      fail("Badly formed object");
    }
  }

  // After a comma, a closing bracket ends the array under JSON5; in strict mode it reaches
  // readValue, which rejects it. Empty slots, as in [1,,2], fail there in both dialects.
  JSONValue readArray(size_t depth) {
    ++i_;  // [
    JSONArray arr;
    skipSpace();
    if (!at_end() && peek() == ']') {
      ++i_;
      return JSONValue(std::move(arr));
    }
    while (true) {
      skipSpace();
      if (o_.json5 && !at_end() && peek() == ']') {
        ++i_;  // trailing comma
        return JSONValue(std::move(arr));
      }
      arr.push_back(readValue(depth + 1));
      skipSpace();
      if (at_end()) fail("Unexpected end of input in array");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return JSONValue(std::move(arr));
      }
      fail("Badly formed array");
    }
  }

  static bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

  std::string readIdentifier() {
    size_t start = i_;
    while (!at_end() && isIdentifierPart(peek())) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  // Reads exactly four digits from just past the u. The length is checked up front so the loop can
  // index freely; each digit adds four bits, so 00e9 gives 0xE9.
  uint32_t readHex4() {
    if (i_ + 4 > s_.size()) fail("Invalid escape sequence");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= h - '0';
      else if (h >= 'a' && h <= 'f')
        v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        v |= h - 'A' + 10;
      else
        fail("Invalid escape sequence");
    }
    return v;
  }

  // Starts on the opening quote and returns the decoded text. The quote is a parameter so that the
  // other kind is plain text inside a JSON5 string.
  std::string readString(char quote) {
    ++i_;
    std::string out;
    while (true) {
      if (at_end()) fail("Unterminated string");
      char c = s_[i_];
      if (c == quote) {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) fail("Unterminated string");
        char e = s_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            uint32_t cp = readHex4();
            // A high surrogate and a low one in the next escape make one character: D83D and DE00
            // give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                size_t save = i_;
                i_ += 2;
                uint32_t lo = readHex4();
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  // Not the other half: the cursor returns to the second backslash, so that escape
                  // is decoded on its own in the next round and only the first becomes U+FFFD.
                  i_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;  // lone high surrogate
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              cp = 0xFFFD;  // lone low surrogate
            }
            unicode::appendUtf8(out, cp);
            break;
          }
          default:
            if (!o_.json5) fail("Invalid escape sequence");
            if (e == '\'')
              out += '\'';
            else if (e == 'v')
              out += '\v';
            else if (e == '0' && (at_end() || !(peek() >= '0' && peek() <= '9')))
              out += '\0';
            else if (e == 'x') {
              if (i_ + 2 > s_.size()) fail("Invalid escape sequence");
              uint32_t v = 0;
              for (int k = 0; k < 2; ++k) {
                char h = s_[i_++];
                v <<= 4;
                if (h >= '0' && h <= '9')
                  v |= h - '0';
                else if (h >= 'a' && h <= 'f')
                  v |= h - 'a' + 10;
                else if (h >= 'A' && h <= 'F')
                  v |= h - 'A' + 10;
                else
                  fail("Invalid escape sequence");
              }
              // The value is a code point, not a raw byte: E9 is written as the two bytes C3 A9.
              unicode::appendUtf8(out, v);
            } else if (e == '\n') {
              // line continuation
            } else if (e == '\r') {
              if (!at_end() && peek() == '\n') ++i_;
            } else if (e >= '1' && e <= '9') {
              fail("Invalid escape sequence");
            } else {
              out += e;
            }
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("Unescaped control character");
      // A run of plain characters is taken whole: long strings are most of a large payload.
      size_t end = i_ + 1;
      // Stops at a quote, backslash or control character, which the next round handles. The
      // character at i_ has already passed these tests.
      while (end < s_.size() && s_[end] != quote && s_[end] != '\\' &&
             static_cast<unsigned char>(s_[end]) >= 0x20)
        ++end;
      out.append(s_, i_, end - i_);
      i_ = end;
    }
  }

  // Finds the number's extent by the grammar first and converts afterwards; JSON5's hex and named
  // numbers return early. Without fraction or exponent the result is an int, or an exact integer
  // when too large for 64 bits; otherwise it is a double. So 100 is an int, while 1e2 and 100.0
  // are doubles.
  JSONValue readNumber() {
    size_t start = i_;
    bool negative = false;
    if (peek() == '-' || peek() == '+') {
      if (peek() == '+' && !o_.json5) fail("Invalid value");
      negative = peek() == '-';
      ++i_;
    }
    if (at_end()) fail("Invalid number");
    if (o_.json5) {
      if (consumeWord("Infinity"))
        return JSONValue(negative ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity());
      if (consumeWord("NaN")) return JSONValue(std::numeric_limits<double>::quiet_NaN());
      if (peek() == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
        i_ += 2;
        size_t hs = i_;
        while (!at_end() && std::isxdigit(static_cast<unsigned char>(peek()))) ++i_;
        if (i_ == hs) fail("Invalid number");
        uint64_t v = 0;
        auto r = std::from_chars(s_.data() + hs, s_.data() + i_, v, 16);
        if (r.ec == std::errc() &&
            v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          int64_t sv = static_cast<int64_t>(v);
          return JSONValue(negative ? -sv : sv);
        }
        // 2^63 does not fit as a positive int64_t, but its negative is the lowest one, so it
        // cannot be made by negating above.
        if (r.ec == std::errc() && negative && v == (uint64_t{1} << 63))
          return JSONValue(std::numeric_limits<int64_t>::min());
        // Beyond 64 bits: the nearest double, read as hexadecimal.
        double d = 0;
        for (size_t k = hs; k < i_; ++k) {
          char h = s_[k];
          // Setting bit 0x20 makes a letter lower case, so F and f both give 15.
          d = d * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return JSONValue(negative ? -d : d);
      }
    } else if (peek() == 'I' || peek() == 'N') {
      fail("Invalid value");
    }
    size_t digitsStart = i_;
    bool integral = true;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    size_t intDigits = i_ - digitsStart;
    // JSON5 goes on without integer digits, since a fraction such as .5 may follow.
    if (!o_.json5 && intDigits == 0) fail("Invalid number");
    // JSON5 keeps JSON's rule here: no leading zeros (octal look-alikes).
    if (intDigits > 1 && s_[digitsStart] == '0') fail("Number with leading zero");
    if (!at_end() && peek() == '.') {
      integral = false;
      ++i_;
      size_t fs = i_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
      // JSON5 lets digits be missing on one side of the point but not on both: 5. and .5 read, a
      // lone point does not.
      if (i_ == fs && (!o_.json5 || intDigits == 0)) fail("Invalid number");
    } else if (intDigits == 0) {
      fail("Invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      size_t es = i_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
      if (i_ == es) fail("Invalid number");
    }
    std::string text(s_.substr(start, i_ - start));
    // from_chars does not accept a leading plus, and exactInteger takes at most a minus before the
    // digits.
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    if (integral) {
      int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars reports overflow instead of rounding: 9223372036854775807 is an int,
      // 9223372036854775808 goes on to exactInteger.
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return JSONValue(v);
      // Beyond 64 bits: the nearest double that writes back as the digits read.
      if (r.ec == std::errc::result_out_of_range) return JSONValue::exactInteger(std::move(text));
    }
    return JSONValue(std::strtod(text.c_str(), nullptr));
  }
};

}  // namespace

JSONValue parseJSON(std::string_view text, const JSONReadOptions& options) {
  return Reader(text, options).readDocument();
}

// The other options keep their defaults: the top level must still be an object or array, and the
// depth limit is 512.
JSONValue parseJSON5(std::string_view text) {
  JSONReadOptions o;
  o.json5 = true;
  return parseJSON(text, o);
}

}  // namespace corlith
