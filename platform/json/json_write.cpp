/*
 * Turns a tree of JSON values into text. writeJSON starts an empty string and hands it to the
 * recursive writeValue, which appends containers, numbers and literals itself and sends strings
 * and keys through writeString to appendJSONString. They all append to that one string, so the
 * order of calls is the order of the output. An exception from a number that cannot be written
 * leaves writeJSON without a result.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

namespace corlith {

// The to_chars overload without a precision gives the shortest digits that read back as the same
// double, well within 64 characters. The search for 'n' also catches "inf" and "nan", so they get
// no ".0".
std::string formatDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Keep a marker that this is not an integer ("2.0", not "2"), as most JSON writers do.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

namespace {

void appendCodeUnitEscape(std::string& out, uint32_t unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
}

void writeString(std::string& out, const std::string& s, const JSONWriteOptions& o) {
  // Text from files (a model type, a key, a template's error) may hold any bytes; a line the
  // host reads is valid UTF-8, so ill-formed sequences are written as U+FFFD.
  appendJSONString(out, s, {.escapeSlash = o.escapeSlash, .asciiOnly = o.asciiOnly});
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, const JSONStringStyle& style) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      unicode::Utf8CodePoint d = unicode::decodeUtf8At(s, i);
      // This test comes first, so keepMalformedBytes has no effect on ASCII-only output.
      if (style.asciiOnly) {
        if (d.value >= 0x10000) {
          // JSON escapes hold UTF-16 units, so a code point above U+FFFF takes a surrogate pair.
          // For U+1F600 the remainder is 0xF600: its upper bits 0x3D give d83d, its low ten bits
          // 0x200 give de00.
          appendCodeUnitEscape(out, 0xD800 + ((d.value - 0x10000) >> 10));
          appendCodeUnitEscape(out, 0xDC00 + ((d.value - 0x10000) & 0x3FF));
        } else {
          appendCodeUnitEscape(out, d.value);
        }
      } else if (d.valid || style.keepMalformedBytes) {
        out.append(s.substr(i, d.length));
      } else {
        unicode::appendUtf8(out, 0xFFFD);
      }
      i += d.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '/':
        out += style.escapeSlash ? "\\/" : "/";
        break;
      default:
        // JSON forbids raw control characters below 0x20 in strings. DEL is allowed raw, so it is
        // escaped just for ASCII-only output.
        if (c < 0x20 || (c == 0x7F && style.asciiOnly))
          appendCodeUnitEscape(out, c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

namespace {

void writeValue(std::string& out, const JSONValue& v, const JSONWriteOptions& o, int level) {
  // Does nothing when indent is 0, which keeps compact output on one line.
  auto newline = [&](int lvl) {
    if (o.indent > 0) {
      out += '\n';
      out.append(static_cast<size_t>(lvl * o.indent), ' ');
    }
  };
  switch (v.kind()) {
    case JSONValue::Kind::null:
      out += "null";
      break;
    case JSONValue::Kind::boolean:
      out += v.asBool() ? "true" : "false";
      break;
    case JSONValue::Kind::integer:
      out += std::to_string(v.asInt());
      break;
    case JSONValue::Kind::number: {
      // Stored digits take precedence over the double, which could not hold a long integer
      // exactly.
      if (const std::string* digits = v.exactIntegerDigits()) {
        out += *digits;
        break;
      }
      double d = v.asDouble();
      if (!std::isfinite(d)) {
        if (!o.json5NonFinite)
          throw JSONError::notWritable("Invalid number value (infinite or NaN)");
        out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
        break;
      }
      out += formatDouble(d);
      break;
    }
    case JSONValue::Kind::string:
      writeString(out, v.asString(), o);
      break;
    case JSONValue::Kind::array: {
      const auto& a = v.asArray();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        writeValue(out, a[i], o, level + 1);
      }
      // An empty array skips this and stays "[]" even when indenting.
      if (!a.empty()) newline(level);
      out += ']';
      break;
    }
    case JSONValue::Kind::object: {
      const auto& obj = v.asObject();
      // Sorting and dropping work on pointers, so the caller's object keeps its order and no value
      // is copied.
      std::vector<const JSONObject::Entry*> entries;
      entries.reserve(obj.size());
      for (const auto& e : obj) entries.push_back(&e);
      if (o.sortKeys)
        std::sort(entries.begin(), entries.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
      // Keys that are not UTF-8 are written repaired, and two of them (or one and a key that
      // holds U+FFFD) can come out the same: such a key is written once, with the later value,
      // as a reader keeps the later of two equal keys.
      if (std::any_of(entries.begin(), entries.end(),
                      [](auto* e) { return !unicode::isValidUtf8(e->first); })) {
        // With keys "\xFF" and U+FFFD at indexes 0 and 1, both are written as U+FFFD, last holds 1
        // for it, and entry 0 is dropped. Indexes follow the sorted order when sortKeys is set.
        std::unordered_map<std::string, size_t> last;  // written key -> its last entry
        std::vector<std::string> written;
        written.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
          const std::string& key = entries[i]->first;
          written.push_back(unicode::isValidUtf8(key) ? key : unicode::repairUtf8(key));
          last[written.back()] = i;
        }
        std::vector<const JSONObject::Entry*> kept;
        for (size_t i = 0; i < entries.size(); ++i)
          if (last[written[i]] == i) kept.push_back(entries[i]);
        entries = std::move(kept);
      }
      out += '{';
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        // The original key goes in and is repaired on the way out. The duplicate check above holds
        // as long as that repair gives the same text as repairUtf8.
        writeString(out, entries[i]->first, o);
        out += o.indent > 0 ? ": " : ":";
        writeValue(out, entries[i]->second, o, level + 1);
      }
      if (!entries.empty()) newline(level);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string writeJSON(const JSONValue& value, const JSONWriteOptions& options) {
  std::string out;
  writeValue(out, value, options, 0);
  return out;
}

}  // namespace corlith
