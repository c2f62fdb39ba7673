// Reading and writing JSON text.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json_value.h"

namespace corlith {

// A JSON text that does not read: `dataCorrupted("<what>")`, the message says where.
class JSONError : public Error {
 public:
  static JSONError dataCorrupted(std::string description);
  static JSONError tooDeep(size_t limit);
  static JSONError notWritable(std::string description);
  // A value that is valid JSON but not of any kind the decoder takes.
  static JSONError cannotDecodeValue() { return dataCorrupted("Cannot decode JSON value"); }
  // A platform service's error: its description is its message.
  std::string rendering() const override { return message(); }

 private:
  using Error::Error;
};

struct JSONReadOptions {
  // JSON5: comments, trailing commas, unquoted keys, single quotes, hex numbers, leading or
  // trailing decimal points, explicit plus signs, Infinity and NaN, escaped line breaks.
  bool json5 = false;
  // Scalars (a bare string or number) at the top level are accepted only when set.
  bool allowFragments = false;
  // Every parse of outside input is bounded: deeper nesting is refused.
  size_t maxDepth = 512;
};

JSONValue parseJSON(std::string_view text, const JSONReadOptions& options = {});
// JSON5 reading as model files use it: same as parseJSON with json5 set.
JSONValue parseJSON5(std::string_view text);

struct JSONWriteOptions {
  // The MLX bridge's form escapes "/" as "\/".
  bool escapeSlash = false;
  // The system-model bridge's form sorts object keys (by UTF-8 bytes).
  bool sortKeys = false;
  // Pretty printing with this many spaces per level; 0 is compact.
  int indent = 0;
  // Escape every non-ASCII character (and DEL) as \uXXXX (off: written as UTF-8).
  bool asciiOnly = false;
  // Non-finite numbers as the JSON5 literals Infinity, -Infinity and NaN (off: refused, as
  // strict JSON has no spelling for them).
  bool json5NonFinite = false;
};

std::string writeJSON(const JSONValue& value, const JSONWriteOptions& options = {});

// How a text is written as a JSON string: quotes, backslash and controls escaped (the short
// forms \n \r \t \b \f, else \u00xx), everything else as it is unless chosen below.
struct JSONStringStyle {
  bool escapeSlash = false;  // "/" as "\/"
  // Non-ASCII as \uxxxx (a surrogate pair above U+FFFF), and DEL as \u007f: printable
  // ASCII only, as Python's ensure_ascii writes it.
  bool asciiOnly = false;
  // Malformed UTF-8 copied through (text that is only rendered, as a template's output);
  // otherwise, and always under asciiOnly, each malformed part is written as U+FFFD.
  bool keepMalformedBytes = false;
};
// Appends `text` as a quoted JSON string.
void appendJSONString(std::string& out, std::string_view text, const JSONStringStyle& style);
// Shortest text that reads back as the same double (no exponent for ordinary magnitudes).
std::string formatDouble(double d);

}  // namespace corlith
