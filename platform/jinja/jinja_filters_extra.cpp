/*
 * Implements a group of template filters as free functions and hands them out by name from a
 * constant lookup table. A filter with options reads them from its CallArgs, works on strings or
 * value lists, and returns a new Value; input it can't accept ends in a TemplateError. Grouping
 * and slicing iterate through the interpreter and report their loops to its iteration count. The
 * text filters rest on small helpers for quoting, escaping, tag removal and entity decoding.
 * Nothing is kept between calls except the constant tables.
 */
#include "platform/jinja/jinja_filters_extra.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "platform/jinja/jinja.h"
#include "platform/jinja/jinja_format.h"
#include "platform/jinja/jinja_text.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

namespace {

// "|format(...)": printf-style with the arguments as a tuple, or the keywords as a mapping.
Value fFormat(Interpreter&, const Value& v, CallArgs& args) {
  // A format string draws on either a tuple or a mapping, so a call that mixes both has no single
  // value to pass on.
  if (!args.positional.empty() && !args.keywords.empty())
    throw TemplateError::render("can't handle positional and keyword arguments at the same time");
  Value values;
  if (!args.keywords.empty()) {
    ValueDict d;
    for (const auto& [k, val] : args.keywords) d.set(Value(k), val);
    values = Value::dict(std::move(d));
  } else {
    // This has to be a tuple: percentFormat spreads only a tuple over the conversions and would
    // take a plain list as one argument. With no arguments the tuple is empty, which still suits a
    // text without conversions.
    values = Value::list(args.positional, true);
  }
  return Value(percentFormat(toStr(v), values));
}

// The key an attribute-taking filter groups or sorts by; strings fold case unless asked not to.
Value keyOf(Interpreter& in, const Value& item, const std::string& attribute, const Value* fallback,
            bool caseSensitive) {
  Value key = attributePath(in, item, attribute);
  // The fallback is put in before case folding, so a string default is folded like a real key and
  // lands in the same group. A default of none counts as no default.
  if (fallback && !fallback->isNone() && key.isUndefined()) key = *fallback;
  if (!caseSensitive && key.isString()) key = Value(lower(key.asString()));
  return key;
}

// Sorts the items by key, then cuts the sorted run wherever the key changes, so equal keys need
// not be adjacent in the input. States "CA", "ny", "ca" give a group of "CA" and "ca", then one of
// "ny".
Value fGroupby(Interpreter& in, const Value& v, CallArgs& args) {
  const Value* attribute = args.get(0, "attribute");
  if (!attribute) throw TemplateError::render("groupby() missing required argument 'attribute'");
  std::string path = toStr(*attribute);
  const Value* fallback = args.get(1, "default");
  bool caseSensitive = args.getOr(2, "case_sensitive", Value(false)).truthy();
  ValueList items = in.iterate(v);
  // The key is stored beside its item so that the attribute is read once per item, not once per
  // comparison.
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  for (const Value& item : items)
    keyed.emplace_back(keyOf(in, item, path, fallback, caseSensitive), item);
  // The sort must be stable: members keep their input order, and the first member supplies the key
  // shown for the group.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return compareValues(a.first, b.first) < 0;
  });
  ValueList groups;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    ValueList members;
    while (j < keyed.size() && valuesEqual(keyed[j].first, keyed[i].first))
      members.push_back(keyed[j++].second);
    in.countIterations(static_cast<int64_t>(members.size()));
    // The group shows the first member's own key, not its folded form.
    Value grouper =
        caseSensitive ? keyed[i].first : keyOf(in, members.front(), path, fallback, true);
    // The grouper was computed above because members is moved from here. The names let a template
    // read the pair by field as well as by position.
    groups.push_back(
        Value::namedTuple({grouper, Value::list(std::move(members))}, {"grouper", "list"}));
    i = j;
  }
  return Value::list(std::move(groups));
}

// Cuts the sequence into a fixed number of runs, the first withExtra of them one item longer. Ten
// items in 3 slices give perSlice 3 and withExtra 1, so the ranges are 0-4, 4-7 and 7-10.
Value fSlice(Interpreter& in, const Value& v, CallArgs& args) {
  int64_t slices = needInt(args.getOr(0, "slices", Value(int64_t{1})), "slices");
  // Also guards the division and remainder below against zero.
  if (slices <= 0) throw TemplateError::render("slice: the number of slices must be positive");
  const Value* fill = args.get(1, "fill_with");
  ValueList seq = in.iterate(v);
  int64_t length = static_cast<int64_t>(seq.size());
  int64_t perSlice = length / slices, withExtra = length % slices, offset = 0;
  ValueList out;
  for (int64_t n = 0; n < slices; ++n) {
    in.countIterations();
    int64_t start = offset + n * perSlice;
    // The step between start and end is deliberate: start uses the extras handed out before this
    // slice, while end includes its own.
    if (n < withExtra) ++offset;
    int64_t end = offset + (n + 1) * perSlice;
    ValueList part(seq.begin() + start, seq.begin() + end);
    // Slices without an extra item get the fill. If the length divides evenly, withExtra is 0 and
    // every slice gets one.
    if (fill && !fill->isNone() && n >= withExtra) part.push_back(*fill);
    out.push_back(Value::list(std::move(part)));
  }
  return Value::list(std::move(out));
}

// Decodes entities in a single pass. Decoded text is not scanned again, so "&amp;lt;" becomes
// "&lt;" and stops there. An unknown or malformed entity is copied as it stands.
std::string unescapeEntities(const std::string& s) {
  static const std::unordered_map<std::string, std::string> named = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // An entity may have at most nine characters between '&' and ';', so a stray ampersand is not
    // paired with a distant semicolon.
    if (semi == std::string::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string name = s.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string digits = name.substr(hex ? 2 : 1);
      char* end = nullptr;
      long cp = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      // The whole digit string must parse, so trailing junk as in "&#65x;" leaves the entity
      // alone. Zero and values above the last code point are left alone too.
      if (cp > 0 && cp <= 0x10FFFF && end && *end == '\0') {
        std::string enc;
        unicode::appendUtf8(enc, static_cast<char32_t>(cp));
        out += enc;
        // Puts i on the semicolon; the loop's increment then steps past it.
        i = semi;
        continue;
      }
    } else if (auto it = named.find(name); it != named.end()) {
      out += it->second;
      i = semi;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Removes each span from an opener through the next closer, searching again from the start after
// every cut. An opener without a closer ends the loop, and the text from there on stays.
std::string removeBetween(std::string value, const std::string& open, const std::string& close) {
  while (true) {
    size_t start = value.find(open);
    if (start == std::string::npos) break;
    size_t end = value.find(close, start);
    if (end == std::string::npos) break;
    value = value.substr(0, start) + value.substr(end + close.size());
  }
  return value;
}

Value fStriptags(Interpreter& in, const Value& v, CallArgs&) {
  // Comments go first, because a '>' inside one would otherwise end the tag match early and leave
  // the rest of the comment in the text.
  std::string value = removeBetween(removeBetween(toStr(v), "<!--", "-->"), "<", ">");
  std::string joined;
  for (const Value& word : splitString(in, value, nullptr, -1, false)) {
    if (!joined.empty()) joined += ' ';
    joined += word.asString();
  }
  // Entities are decoded last, so an escaped angle bracket ends up as text rather than being taken
  // for the start of a tag.
  return Value(unescapeEntities(joined));
}

std::string firstCodePoints(const std::vector<std::string_view>& cps, int64_t n) {
  std::string out;
  for (int64_t k = 0; k < n && k < static_cast<int64_t>(cps.size()); ++k)
    out += cps[static_cast<size_t>(k)];
  return out;
}

// Shortens text to length code points, counting the end marker, but leaves it whole when it
// exceeds length by no more than leeway. With length 10 and the defaults, 15 code points pass
// untouched, and 16 are cut to 7 plus "...".
Value fTruncate(Interpreter&, const Value& v, CallArgs& args) {
  std::string s = toStr(v);
  int64_t length = needInt(args.getOr(0, "length", Value(int64_t{255})), "length");
  bool killwords = args.getOr(1, "killwords", Value(false)).truthy();
  std::string end = toStr(args.getOr(2, "end", Value("...")));
  Value leewayV = args.getOr(3, "leeway", Value::none());
  int64_t leeway = leewayV.isNone() ? 5 : needInt(leewayV, "leeway");
  auto cps = codePoints(s);
  int64_t endLength = static_cast<int64_t>(codePointCount(end));
  // Keeps length - endLength from going negative in the cut below.
  if (length < endLength)
    throw TemplateError::render("expected length >= " + std::to_string(endLength) + ", got " +
                                std::to_string(length));
  if (leeway < 0)
    throw TemplateError::render("expected leeway >= 0, got " + std::to_string(leeway));
  if (static_cast<int64_t>(cps.size()) <= length + leeway) return Value(s);
  std::string head = firstCodePoints(cps, length - endLength);
  if (killwords) return Value(head + end);
  // Drops everything from the last space, even if the cut fell exactly on a word's end: "foo bar
  // baz quux" at length 10 gives the head "foo bar" and the result "foo...". A head without a
  // space stays cut mid-word.
  size_t space = head.rfind(' ');
  if (space != std::string::npos) head = head.substr(0, space);
  return Value(head + end);
}

// Percent-encodes byte by byte, so a multibyte character yields several escapes. "a b/c" becomes
// "a%20b/c" for a path and "a+b%2Fc" for a query.
std::string urlQuote(const Value& v, bool forQuery) {
  std::string bytes = toStr(v);
  std::string out;
  // The bytes must be unsigned: a negative char would print as more than two hex digits and
  // overrun the three characters buf has room for.
  for (unsigned char c : bytes) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '-' || c == '~' || (!forQuery && c == '/');
    if (safe) {
      out += static_cast<char>(c);
    } else if (forQuery && c == ' ') {
      out += '+';
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Value fUrlencode(Interpreter& in, const Value& v, CallArgs&) {
  // A single value is quoted in the path form, which keeps slashes; mappings and lists of pairs
  // become a query string.
  if (v.isString() || !(v.isList() || v.isDict())) return Value(urlQuote(v, false));
  std::string out;
  auto add = [&](const Value& k, const Value& val) {
    if (!out.empty()) out += '&';
    out += urlQuote(k, true) + "=" + urlQuote(val, true);
  };
  if (v.isDict()) {
    for (const auto& [k, val] : v.asDict().entries) add(k, val);
  } else {
    for (const Value& item : in.iterate(v)) {
      ValueList pair = in.iterate(item);
      if (pair.size() != 2) throw TemplateError::render("urlencode: expected pairs");
      add(pair[0], pair[1]);
    }
  }
  return Value(out);
}

std::string escapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Value fXmlattr(Interpreter&, const Value& v, CallArgs& args) {
  if (!v.isDict())
    throw TemplateError::render(std::string("xmlattr: a mapping is required, not ") + v.typeName());
  bool autospace = args.getOr(0, "autospace", Value(true)).truthy();
  std::string out;
  for (const auto& [k, val] : v.asDict().entries) {
    if (val.isNone() || val.isUndefined()) continue;
    std::string key = toStr(k);
    // Escaping the name would not help with these characters, since each can end an attribute name
    // in markup, so they are refused.
    if (key.find_first_of(" \t\n\r\f\v/>=") != std::string::npos)
      throw TemplateError::render("Invalid character in attribute name: " + toRepr(k));
    if (!out.empty()) out += ' ';
    out += escapeHTML(key) + "=\"" + escapeHTML(toStr(val)) + "\"";
  }
  // The leading space lets the result follow a tag name directly; with no attributes left, nothing
  // is added.
  if (autospace && !out.empty()) out = " " + out;
  return Value(out);
}

Value fFilesizeformat(Interpreter&, const Value& v, CallArgs& args) {
  double bytes;
  if (v.isNumber()) {
    bytes = v.asDouble();
  } else if (v.isString()) {
    std::string t = strip(v.asString(), nullptr, true, true);
    char* end = nullptr;
    bytes = std::strtod(t.c_str(), &end);
    // The text must be a number to its last character; empty text is tested separately because
    // strtod stops at its terminator too.
    if (t.empty() || *end != '\0')
      throw TemplateError::render("could not convert string to float: " + toRepr(v));
  } else {
    throw TemplateError::render(
        std::string("float() argument must be a string or a real number, not '") + v.typeName() +
        "'");
  }
  bool binary = args.getOr(0, "binary", Value(false)).truthy();
  double base = binary ? 1024 : 1000;
  static const char* decimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* binaryNames[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  if (bytes < base) return Value(std::to_string(static_cast<int64_t>(bytes)) + " Bytes");
  double unit = base;
  const char* prefix = "";
  for (int i = 0; i < 8; ++i) {
    // unit is one power above the prefix, so multiplying by base below scales to the prefix
    // itself. For 1500, unit is 1000000 and 1000 * 1500 / 1000000 prints "1.5 kB". Values past the
    // last prefix stay in that one.
    unit = std::pow(base, i + 2);
    prefix = binary ? binaryNames[i] : decimal[i];
    if (bytes < unit) break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit, prefix);
  return Value(std::string(buf));
}

const std::unordered_map<std::string_view, FilterFn>& extraFilterTable() {
  static const std::unordered_map<std::string_view, FilterFn> table = {
      {"format", fFormat},     {"groupby", fGroupby},
      {"slice", fSlice},       {"striptags", fStriptags},
      {"truncate", fTruncate}, {"urlencode", fUrlencode},
      {"xmlattr", fXmlattr},   {"filesizeformat", fFilesizeformat},
  };
  return table;
}

}  // namespace

// An unknown name gives nullptr, so the caller has to test the result before calling it.
FilterFn findExtraFilter(std::string_view name) {
  auto it = extraFilterTable().find(name);
  return it == extraFilterTable().end() ? nullptr : it->second;
}

}  // namespace corlith::jinja
