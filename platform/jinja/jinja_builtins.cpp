// Filters, tests, methods and global functions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "platform/jinja/jinja_interpreter.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

namespace {
// Unix seconds that stand in for the system clock in gStrftimeNow. A negative value, like the
// initial -1, leaves the real clock in use. It is atomic because a test may set it while another
// thread renders.
std::atomic<int64_t> fixedClock{-1};
}  // namespace

void setClockForTesting(int64_t unixSeconds) { fixedClock = unixSeconds; }

namespace {

// ---- string helpers ----
// Case mapping covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; other characters
// are uncased and pass through.

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Packs one UTF-8 sequence into a code point. The caller passes a whole, non-empty sequence: cp[0]
// is read unchecked, and the length alone decides how many bits of the lead byte count. For "é",
// bytes C3 A9, the lead gives 3 and the next byte gives (3 << 6) | 0x29 = 0xE9.
char32_t decodeCodePoint(std::string_view cp) {
  unsigned char c = static_cast<unsigned char>(cp[0]);
  if (cp.size() == 1) return c;
  char32_t v = cp.size() == 2 ? (c & 0x1F) : cp.size() == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < cp.size(); ++i) v = (v << 6) | (static_cast<unsigned char>(cp[i]) & 0x3F);
  return v;
}

// Maps one code point to one code point by ranges. Where capitals and small letters alternate,
// parity decides: in blocks with even capitals c | 1 gives the small letter, as 0x100 becomes
// 0x101, and in blocks with odd capitals an odd c moves up by one, as 0x139 becomes 0x13A.
char32_t toLowerCp(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign, which lies among the capitals but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x137) return c | 1;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  // The small form of this capital lies back in Latin-1, so the parity rule of its neighbours does
  // not fit.
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c >= 0x1CD && c <= 0x1DC) return (c & 1) ? c + 1 : c;
  if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233)) return c | 1;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // These Cyrillic capitals stand 0x50 below their small letters, not 0x20: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// The counterpart of toLowerCp, with the offsets turned round. The two tables have to change
// together, because isCasedCp and the islower and isupper methods compare the results of both.
char32_t toUpperCp(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x137 && c != 0x131) return c & ~char32_t{1};
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return c & ~char32_t{1};
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  if (c >= 0x1CE && c <= 0x1DC) return (c & 1) ? c : c - 1;
  if ((c >= 0x1DF && c <= 0x1EF) || (c >= 0x1F9 && c <= 0x21F) || (c >= 0x223 && c <= 0x233)) return c & ~char32_t{1};
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  // The final sigma has no capital 0x20 below it, so both small sigmas map to the one capital,
  // 0x3A3.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// A character is cased when either mapping changes it. 0xDF is named separately because neither
// table changes it, though it is a small letter.
bool isCasedCp(char32_t c) { return toLowerCp(c) != c || toUpperCp(c) != c || c == 0xDF; }

// Handles the one capital here that takes two letters. mapCodePoints gives a single code point for
// each one it reads, so upper has to make this replacement before mapping.
std::string replaceSharpS(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC3\x9F") == 0) {
      out += "SS";
      // The match is two bytes long, so its second byte is skipped here.
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs f over the code points in order. The second argument of f is a flag that starts as false
// and is passed by reference, so f can carry a fact from one character to the next; the title and
// capitalize functions depend on that order.
template <typename F>
std::string mapCodePoints(const std::string& s, F f) {
  std::string out;
  out.reserve(s.size());
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII text needs no decoding. This path casts the result of f to char, so f has to map
  // ASCII to ASCII, as the mappings in use do.
  if (ascii) {
    bool prev = false;
    for (char c : s) out += static_cast<char>(f(static_cast<char32_t>(c), prev));
    return out;
  }
  bool prev = false;
  for (std::string_view cp : codePoints(s)) unicode::appendUtf8(out, f(decodeCodePoint(cp), prev));
  return out;
}

std::string upper(const std::string& in) {
  std::string s = in.find("\xC3\x9F") == std::string::npos ? in : replaceSharpS(in);
  return mapCodePoints(s, [](char32_t c, bool&) { return toUpperCp(c); });
}
std::string lower(const std::string& s) {
  return mapCodePoints(s, [](char32_t c, bool&) { return toLowerCp(c); });
}
// The flag records that the first character has passed, so "hELLO" becomes "Hello". A leading
// digit uses up that place: "1ABC" becomes "1abc".
std::string capitalize(const std::string& s) {
  return mapCodePoints(s, [](char32_t c, bool& started) {
    char32_t r = started ? toLowerCp(c) : toUpperCp(c);
    started = true;
    return r;
  });
}
// str.title(): a cased character after an uncased one starts a word.
std::string pyTitle(const std::string& s) {
  // The flag holds whether the previous character was cased. An apostrophe or a digit therefore
  // restarts a word, and "it's 3rd" becomes "It'S 3Rd".
  return mapCodePoints(s, [](char32_t c, bool& prevCased) {
    bool cased = isCasedCp(c);
    char32_t r = cased ? (prevCased ? toLowerCp(c) : toUpperCp(c)) : c;
    prevCased = cased;
    return r;
  });
}
// The title filter: words begin after whitespace, "-" and opening brackets.
std::string titleFilter(const std::string& s) {
  // The flag is cleared only by the listed separators, so "it's 3rd" becomes "It's 3rd": the
  // apostrophe does not end the word, and the 3 takes the word's first place.
  return mapCodePoints(s, [](char32_t c, bool& inWord) {
    bool sep = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' ||
               c == '(' || c == '{' || c == '[' || c == '<';
    if (sep) {
      inWord = false;
      return c;
    }
    char32_t r = inWord ? toLowerCp(c) : toUpperCp(c);
    inWord = true;
    return r;
  });
}

// Trims single bytes from the chosen ends. A missing or none `chars` means whitespace; otherwise
// it is a set of bytes and not a prefix or suffix, so "xyabyx" with "xy" gives "ab".
std::string strip(const std::string& s, const Value* chars, bool left, bool right) {
  auto drop = [&](char c) {
    if (!chars || chars->isNone()) return isWhite(c);
    return chars->asString().find(c) != std::string::npos;
  };
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && drop(s[b])) ++b;
  // Bounded by b, so a string that is dropped entirely ends with b == e and gives an empty result.
  if (right)
    while (e > b && drop(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Replaces matches from left to right; a negative count sets no bound. The output is measured
// after each replacement, so the error comes while the text is growing and not after it is
// complete.
std::string replaceAll(const std::string& s, const std::string& from, const std::string& to, int64_t count,
                       size_t limit) {
  std::string out;
  // An empty `from` matches before each character and once at the end, which is why the loop runs
  // one step past the last code point. "ab" with "-" gives "-a-b-", and with a count of 1 it gives
  // "-ab".
  if (from.empty()) {
    auto cps = codePoints(s);
    int64_t done = 0;
    for (size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      if (i < cps.size()) out += cps[i];
      if (out.size() > limit) throw TemplateError::limitExceeded("output size");
    }
    return out;
  }
  size_t pos = 0;
  int64_t done = 0;
  while (true) {
    // A spent count is treated like a missing match, so both cases leave the loop and the rest is
    // copied as it stands.
    size_t at = (count >= 0 && done >= count) ? std::string::npos : s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    if (out.size() > limit) throw TemplateError::limitExceeded("output size");
    // The search goes on behind the match in the source, so inserted text is not matched again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    pos = at + from.size();
    ++done;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Implements split and rsplit. Without a separator it first records the byte range of each word
// and then cuts; with one it searches for the separator directly, and neighbouring separators give
// empty pieces. A negative maxsplit sets no bound.
ValueList splitString(const std::string& s, const Value* sepV, int64_t maxsplit, bool fromRight) {
  ValueList parts;
  if (!sepV || sepV->isNone()) {
    // Runs of whitespace separate; leading and trailing whitespace is dropped.
    std::vector<std::pair<size_t, size_t>> words;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && isWhite(s[i])) ++i;
      if (i >= s.size()) break;
      size_t j = i;
      while (j < s.size() && !isWhite(s[j])) ++j;
      words.emplace_back(i, j);
      i = j;
    }
    // Past this return maxsplit is below the number of words, so words[keep] exists and, from the
    // right, firstSplit is at least 1. A blank string has no words and returns an empty list here.
    if (maxsplit < 0 || static_cast<size_t>(maxsplit) >= words.size()) {
      for (auto [b, e] : words) parts.emplace_back(s.substr(b, e - b));
      return parts;
    }
    size_t keep = static_cast<size_t>(maxsplit);
    if (!fromRight) {
      for (size_t k = 0; k < keep; ++k) parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
      // The unsplit rest keeps its inner and trailing spaces: "a b  c " with maxsplit 1 gives "a"
      // and "b  c ".
      parts.emplace_back(s.substr(words[keep].first));
    } else {
      // Splitting from the right leaves the head whole. "a b  c" with maxsplit 1 has three words,
      // so firstSplit is 2, the head ends with the second word, and the parts are "a b" and "c".
      size_t firstSplit = words.size() - keep;
      parts.emplace_back(s.substr(0, words[firstSplit - 1].second));
      for (size_t k = firstSplit; k < words.size(); ++k)
        parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
    }
    return parts;
  }
  const std::string& sep = sepV->asString();
  if (sep.empty()) throw TemplateError::render("empty separator");
  std::vector<std::string> pieces;
  if (!fromRight) {
    size_t pos = 0;
    int64_t n = 0;
    while (maxsplit < 0 || n < maxsplit) {
      size_t at = s.find(sep, pos);
      if (at == std::string::npos) break;
      pieces.push_back(s.substr(pos, at - pos));
      pos = at + sep.size();
      ++n;
    }
    // Whatever follows the last cut is a piece too, even when empty, so n cuts give n + 1 pieces
    // and "a," gives "a" and "".
    pieces.push_back(s.substr(pos));
  } else {
    size_t end = s.size();
    int64_t n = 0;
    while (maxsplit < 0 || n < maxsplit) {
      // Without this test end - sep.size() would wrap round, because both are unsigned.
      if (end < sep.size()) break;
      size_t at = s.rfind(sep, end - sep.size());
      if (at == std::string::npos) break;
      pieces.push_back(s.substr(at + sep.size(), end - at - sep.size()));
      end = at;
      ++n;
    }
    pieces.push_back(s.substr(0, end));
    // The pieces were found from last to first. For "a,b,c" with maxsplit 1 they are "c" and
    // "a,b", and turning them round restores the reading order.
    std::reverse(pieces.begin(), pieces.end());
  }
  for (auto& p : pieces) parts.emplace_back(std::move(p));
  return parts;
}

// Gives back a reference to the string inside `v`, so `v` has to outlive its use. `what` names the
// argument in the error message.
const std::string& needString(const Value& v, const char* what) {
  if (!v.isString()) throw TemplateError::render(std::string(what) + " must be a string, not " + v.typeName());
  return v.asString();
}

// Booleans pass as integers, as in Python, where True counts as 1. A float is refused even when it
// has no fraction.
int64_t needInt(const Value& v, const char* what) {
  if (!v.isInt() && !v.isBool()) throw TemplateError::render(std::string(what) + " must be an integer, not " + v.typeName());
  return v.asInt();
}

// The part of Python's str.format that is supported: "{}", "{0}" and "{name}", each with an
// optional conversion such as "!r", and doubled braces for literal ones. autoIndex moves only on
// "{}", so "{}: {}" takes the first two positional arguments in turn.
std::string strFormat(const std::string& format, const CallArgs& args) {
  std::string out;
  size_t autoIndex = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '{') {
      if (i + 1 < format.size() && format[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      size_t close = format.find('}', i);
      if (close == std::string::npos) throw TemplateError::render("Single '{' encountered in format string");
      std::string field = format.substr(i + 1, close - i - 1);
      std::string spec;
      // The spec is cut off first, so that a conversion such as "!r" is then the end of the field
      // and can be found two characters from its end.
      if (size_t colon = field.find(':'); colon != std::string::npos) {
        spec = field.substr(colon + 1);
        field = field.substr(0, colon);
      }
      bool repr = false;
      if (field.size() >= 2 && field[field.size() - 2] == '!') {
        repr = field.back() == 'r';
        field.resize(field.size() - 2);
      }
      const Value* v = nullptr;
      if (field.empty()) {
        if (autoIndex >= args.positional.size()) throw TemplateError::render("Replacement index out of range");
        v = &args.positional[autoIndex++];
      } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        size_t idx = static_cast<size_t>(std::stoul(field));
        if (idx >= args.positional.size()) throw TemplateError::render("Replacement index out of range");
        v = &args.positional[idx];
      } else {
        for (const auto& [k, val] : args.keywords)
          if (k == field) v = &val;
        if (!v) throw TemplateError::render("format: missing key '" + field + "'");
      }
      if (!spec.empty()) throw TemplateError::render("format specifications are not supported");
      out += repr ? toRepr(*v) : toStr(*v);
      // Jumps behind the field. The inserted text goes straight to the output, so braces inside a
      // value are not read as fields.
      i = close;
    } else if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') ++i;
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

// ---- attribute paths ("a.b.0") ----

Value attributePath(Interpreter& in, const Value& v, const std::string& path) {
  // Walks from `v` one dot-separated part at a time. For "a.b.0" it looks up "a", then "b" in that
  // result, then index 0. A part made of digits becomes an integer key, a dict or object is asked
  // by item, and other values by attribute.
  Value cur = v;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t dot = path.find('.', pos);
    std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // An undefined value in the middle of a path goes to undefinedUse. One produced by the last
    // part is returned, and that lets fMap put its default in place.
    if (cur.isUndefined() && pos > 0) Interpreter::undefinedUse(cur);
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      cur = in.getItem(cur, Value(static_cast<int64_t>(std::stoll(part))));
    else if (cur.isDict() || cur.isObject())
      cur = in.getItem(cur, Value(part));
    else
      cur = in.getAttribute(cur, part);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return cur;
}

// Builds comparison keys: strings are lowered unless case matters, and other kinds stay as they
// are. The filters that use it compare these keys but return the original items.
Value caseFold(const Value& v, bool caseSensitive) {
  if (!caseSensitive && v.isString()) return Value(lower(v.asString()));
  return v;
}

// Drops the first `from` positional arguments and keeps the keywords. With map("join", ", ") the
// filter's name is dropped and join receives ", ". Too few arguments give an empty list.
CallArgs restArgs(const CallArgs& args, size_t from) {
  CallArgs rest;
  if (args.positional.size() > from) rest.positional.assign(args.positional.begin() + static_cast<ptrdiff_t>(from), args.positional.end());
  rest.keywords = args.keywords;
  return rest;
}

// ---- filters ----

Value fTojson(Interpreter&, const Value& v, CallArgs& args) {
  ToJSONOptions o;
  if (const Value* indent = args.get(0, "indent"); indent && !indent->isNone()) {
    if (indent->isString()) throw TemplateError::render("tojson: a string indent is not supported");
    // A negative indent is treated as 0.
    o.indent = static_cast<int>(std::max<int64_t>(0, needInt(*indent, "indent")));
  }
  // The pair is in the order of Python's json.dumps, item separator first and key separator
  // second, for example "," and ":".
  if (const Value* seps = args.get(1, "separators"); seps && !seps->isNone()) {
    if (!seps->isList() || seps->asList().size() != 2) throw TemplateError::render("tojson: separators must be a pair");
    o.hasItemSeparator = true;
    o.itemSeparator = needString(seps->asList()[0], "separator");
    o.keySeparator = needString(seps->asList()[1], "separator");
  }
  if (const Value* sortKeys = args.get(2, "sort_keys")) o.sortKeys = sortKeys->truthy();
  if (v.isUndefined()) Interpreter::undefinedUse(v);
  return Value(toJSONText(v, o));
}

// An undefined value takes the fallback. A defined but falsy one does so only when `boolean` is
// set: none|default("x") stays none, while none|default("x", true) gives "x".
Value fDefault(Interpreter&, const Value& v, CallArgs& args) {
  Value fallback = args.getOr(0, "default_value", Value(""));
  bool boolean = args.getOr(1, "boolean", Value(false)).truthy();
  if (v.isUndefined() || (boolean && !v.truthy())) return fallback;
  return v;
}

// Strings are measured in code points, so "é" counts 1 although it takes two bytes. An undefined
// value has length 0, but none and numbers raise an error.
Value fLength(Interpreter&, const Value& v, CallArgs&) {
  switch (v.kind()) {
    case Value::Kind::undefined: return Value(int64_t{0});
    case Value::Kind::string: return Value(static_cast<int64_t>(codePointCount(v.asString())));
    case Value::Kind::list: return Value(static_cast<int64_t>(v.asList().size()));
    case Value::Kind::dict:
    case Value::Kind::object: return Value(static_cast<int64_t>(v.asDict().entries.size()));
    default: throw TemplateError::render(std::string("object of type '") + v.typeName() + "' has no len()");
  }
}

// Each item is turned into text by toStr, so numbers can be joined here, whereas the string method
// join accepts strings only.
Value fJoin(Interpreter& in, const Value& v, CallArgs& args) {
  std::string sep = toStr(args.getOr(0, "d", Value("")));
  const Value* attribute = args.get(1, "attribute");
  std::string out;
  bool first = true;
  for (const Value& item : in.iterate(v)) {
    if (!first) out += sep;
    first = false;
    out += toStr(attribute ? attributePath(in, item, toStr(*attribute)) : item);
  }
  return Value(std::move(out));
}

// Has two forms. map(attribute="name") reads a path from each item, and map("upper") runs the
// named filter on each item with the remaining arguments.
Value fMap(Interpreter& in, const Value& v, CallArgs& args) {
  ValueList out;
  ValueList items = in.iterate(v);
  // Both names are keyword-only in this form. The form needs an empty positional list, so the
  // index 99 has no argument to match.
  if (const Value* attribute = args.get(99, "attribute"); attribute && args.positional.empty()) {
    const Value* fallback = args.get(99, "default");
    for (const Value& item : items) {
      Value got = attributePath(in, item, toStr(*attribute));
      // The default replaces only an undefined result; an attribute that is present and none stays
      // none.
      out.push_back(got.isUndefined() && fallback ? *fallback : got);
    }
    return Value::list(std::move(out));
  }
  if (args.positional.empty()) throw TemplateError::render("map requires a filter name or an attribute");
  std::string name = needString(args.positional[0], "map filter name");
  CallArgs rest = restArgs(args, 1);
  for (const Value& item : items) {
    // applyFilter takes its arguments by non-const reference, so each item gets a fresh copy that
    // an earlier call cannot have changed.
    CallArgs copy = rest;
    out.push_back(in.applyFilter(name, item, copy));
  }
  return Value::list(std::move(out));
}

// The shared body of select, reject, selectattr and rejectattr. The attribute forms shift the
// test's name by one place: for selectattr("role", "equalto", "user") the attribute is "role",
// testAt is 1, and the test receives "user". `keep` states which outcome stays in the list.
Value selectImpl(Interpreter& in, const Value& v, CallArgs& args, bool byAttribute, bool keep) {
  ValueList out;
  size_t testAt = byAttribute ? 1 : 0;
  std::string attribute;
  if (byAttribute) {
    if (args.positional.empty()) throw TemplateError::render("selectattr requires an attribute");
    attribute = toStr(args.positional[0]);
  }
  bool hasTest = args.positional.size() > testAt;
  std::string test = hasTest ? needString(args.positional[testAt], "test name") : std::string();
  CallArgs rest = restArgs(args, testAt + 1);
  // Tests are given positional arguments only.
  rest.keywords.clear();
  for (const Value& item : in.iterate(v)) {
    Value subject = byAttribute ? attributePath(in, item, attribute) : item;
    bool pass;
    if (hasTest) {
      CallArgs copy = rest;
      pass = in.applyTest(test, subject, copy);
    } else {
      // Without a test name the value's own truth decides, so select() drops empty strings and
      // zeros.
      pass = subject.truthy();
    }
    // The whole item is kept, not the attribute that was examined.
    if (pass == keep) out.push_back(item);
  }
  return Value::list(std::move(out));
}
Value fSelect(Interpreter& in, const Value& v, CallArgs& a) { return selectImpl(in, v, a, false, true); }
Value fReject(Interpreter& in, const Value& v, CallArgs& a) { return selectImpl(in, v, a, false, false); }
Value fSelectattr(Interpreter& in, const Value& v, CallArgs& a) { return selectImpl(in, v, a, true, true); }
Value fRejectattr(Interpreter& in, const Value& v, CallArgs& a) { return selectImpl(in, v, a, true, false); }

// An undefined value gives an empty list, so a loop over a missing mapping simply has no passes.
// Other values that are not a dict raise an error.
Value fItems(Interpreter&, const Value& v, CallArgs&) {
  ValueList out;
  if (v.isUndefined()) return Value::list();
  if (!v.isDict()) throw TemplateError::render("items: can only get item pairs from a mapping");
  for (const auto& [k, val] : v.asDict().entries) out.push_back(Value::list({k, val}, true));
  return Value::list(std::move(out));
}

Value fList(Interpreter& in, const Value& v, CallArgs&) { return Value::list(in.iterate(v)); }

// An empty sequence gives an undefined value with a reason instead of an error, so a following
// default filter can still supply something.
Value fFirst(Interpreter& in, const Value& v, CallArgs&) {
  ValueList items = in.iterate(v);
  return items.empty() ? Value::undefined("No first item, sequence was empty.") : items.front();
}

Value fLast(Interpreter& in, const Value& v, CallArgs&) {
  ValueList items = in.iterate(v);
  return items.empty() ? Value::undefined("No last item, sequence was empty.") : items.back();
}

Value fReplace(Interpreter& in, const Value& v, CallArgs& args) {
  (void)in;
  // The input is turned into text first, as are both arguments below, so this filter also works on
  // numbers. The string method of the same name insists on strings.
  std::string s = toStr(v);
  const Value* from = args.get(0, "old");
  const Value* to = args.get(1, "new");
  if (!from || !to) throw TemplateError::render("replace requires two arguments");
  int64_t count = -1;
  if (const Value* c = args.get(2, "count"); c && !c->isNone()) count = needInt(*c, "count");
  return Value(replaceAll(s, toStr(*from), toStr(*to), count, SIZE_MAX / 2));
}

Value fString(Interpreter&, const Value& v, CallArgs&) { return Value(toStr(v)); }

// Parses text that must be an integer as a whole: "1_000" gives 1000, while "12a" fails because
// end stops at the "a". `out` is written only on success.
bool parseIntText(std::string text, int base, int64_t& out) {
  text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
  std::string t = strip(text, nullptr, true, true);
  if (t.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it, so an old value has to be reset
  // before the call.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

// Floats are cut toward zero, so -2.7 gives -2. Text is tried as an integer in the given base and
// then as a decimal number, so "3.9" gives 3. A value that cannot be converted gives the fallback
// and not an error.
Value fInt(Interpreter&, const Value& v, CallArgs& args) {
  Value fallback = args.getOr(0, "default", Value(int64_t{0}));
  int base = static_cast<int>(needInt(args.getOr(1, "base", Value(int64_t{10})), "base"));
  if (v.isInt()) return v;
  if (v.isBool()) return Value(v.asInt());
  if (v.isFloat()) {
    double d = v.asDouble();
    // The largest int64_t is about 9.22e18, and casting a double outside the range is undefined in
    // C++, so such values take the fallback.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return fallback;
    return Value(static_cast<int64_t>(d));
  }
  if (v.isString()) {
    int64_t out;
    if (parseIntText(v.asString(), base, out)) return Value(out);
    char* end = nullptr;
    std::string t = strip(v.asString(), nullptr, true, true);
    double d = std::strtod(t.c_str(), &end);
    // strtod stops at once on empty text and returns 0, so without the emptiness test a blank
    // string would read as 0.
    if (!t.empty() && *end == '\0' && std::isfinite(d) && std::fabs(d) < 9.2e18) return Value(static_cast<int64_t>(d));
  }
  return fallback;
}

// Text has to be a number from end to end: " 1.5 " gives 1.5, and "1.5x" gives the fallback.
// Unlike fInt, this accepts what strtod reads as infinity.
Value fFloat(Interpreter&, const Value& v, CallArgs& args) {
  Value fallback = args.getOr(0, "default", Value(0.0));
  if (v.isNumber()) return Value(v.asDouble());
  if (v.isString()) {
    std::string t = strip(v.asString(), nullptr, true, true);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (!t.empty() && *end == '\0') return Value(d);
  }
  return fallback;
}

Value fRound(Interpreter&, const Value& v, CallArgs& args) {
  int64_t precision = needInt(args.getOr(0, "precision", Value(int64_t{0})), "precision");
  std::string method = toStr(args.getOr(1, "method", Value("common")));
  if (!v.isNumber()) throw TemplateError::render(std::string("round: a number is required, not ") + v.typeName());
  double d = v.asDouble();
  // A precision of 2 gives a scale of 100 and one of -2 gives 0.01, so floor and ceil work for
  // digits on either side of the point.
  double scale = std::pow(10.0, static_cast<double>(precision));
  if (method == "floor") return Value(std::floor(d * scale) / scale);
  if (method == "ceil") return Value(std::ceil(d * scale) / scale);
  if (method != "common") throw TemplateError::render("method must be 'common', 'ceil' or 'floor'");
  // Integers already have no fraction. Returning here avoids the detour through double, which
  // would lose digits in values above 2^53.
  if ((v.isInt() || v.isBool()) && precision >= 0) return Value(v.asInt());
  // Correctly rounded, half to even, as Python's round does on the exact binary value.
  char buf[400];
  if (precision >= 0 && precision < 300) {
    // Printing works from the stored binary value and not from a scaled product. 2.675 is stored
    // slightly below that number, so two digits give 2.67, while scaling by 100 first could land
    // on 267.5.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), d);
    return Value(std::strtod(buf, nullptr));
  }
  // Reached with a negative or very large precision. With -2, 1234 scales to 12.34, rounds to 12
  // and becomes 1200, returned as a float.
  return Value(std::nearbyint(d * scale) / scale);
}

Value fAbs(Interpreter&, const Value& v, CallArgs&) {
  if (v.isFloat()) return Value(std::fabs(v.asDouble()));
  if (v.isInt() || v.isBool()) {
    int64_t i = v.asInt();
    // The smallest int64_t has no positive counterpart, so negating it would overflow.
    if (i == INT64_MIN) throw TemplateError::render("integer overflow");
    return Value(i < 0 ? -i : i);
  }
  throw TemplateError::render(std::string("bad operand type for abs(): '") + v.typeName() + "'");
}

// Keeps the first item for each key, in the original order: ["A", "b", "a"] gives ["A", "b"] when
// case is ignored. Keys are compared one by one with valuesEqual.
Value fUnique(Interpreter& in, const Value& v, CallArgs& args) {
  bool caseSensitive = args.getOr(0, "case_sensitive", Value(false)).truthy();
  const Value* attribute = args.get(1, "attribute");
  ValueList out, seen;
  for (const Value& item : in.iterate(v)) {
    Value key = caseFold(attribute ? attributePath(in, item, toStr(*attribute)) : item, caseSensitive);
    bool dup = false;
    for (const Value& s : seen) dup = dup || valuesEqual(s, key);
    if (dup) continue;
    // The search through `seen` gets longer with each new key, so its cost is added to the
    // render's iteration count. The first 64 keys add nothing, and a key that meets 128 earlier
    // ones adds 2.
    in.countIterations(static_cast<int64_t>(seen.size()) / 64);
    seen.push_back(key);
    out.push_back(item);
  }
  return Value::list(std::move(out));
}

Value fSort(Interpreter& in, const Value& v, CallArgs& args) {
  bool reverse = args.getOr(0, "reverse", Value(false)).truthy();
  bool caseSensitive = args.getOr(1, "case_sensitive", Value(false)).truthy();
  const Value* attribute = args.get(2, "attribute");
  ValueList items = in.iterate(v);
  // Each key is computed once, ahead of the sort, and not again for each comparison.
  std::vector<std::pair<Value, Value>> keyed;
  for (Value& item : items)
    keyed.emplace_back(caseFold(attribute ? attributePath(in, item, toStr(*attribute)) : item, caseSensitive), item);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    int c = compareValues(a.first, b.first);
    // For descending order the comparison is turned round instead of the result, so items with
    // equal keys keep their original order either way.
    return reverse ? c > 0 : c < 0;
  });
  ValueList out;
  for (auto& [k, item] : keyed) out.push_back(std::move(item));
  return Value::list(std::move(out));
}

Value fReverse(Interpreter& in, const Value& v, CallArgs&) {
  if (v.isString()) {
    // Text is reversed by code point, because reversing bytes would break multi-byte characters.
    auto cps = codePoints(v.asString());
    std::string out;
    for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
    return Value(std::move(out));
  }
  ValueList items = in.iterate(v);
  std::reverse(items.begin(), items.end());
  return Value::list(std::move(items));
}

Value fDictsort(Interpreter&, const Value& v, CallArgs& args) {
  bool caseSensitive = args.getOr(0, "case_sensitive", Value(false)).truthy();
  std::string by = toStr(args.getOr(1, "by", Value("key")));
  bool reverse = args.getOr(2, "reverse", Value(false)).truthy();
  if (!v.isDict()) throw TemplateError::render("dictsort: a mapping is required");
  // Turns the option into the half of each pair to compare, 0 for the key and 1 for the value;
  // other names are refused before sorting starts.
  int pos = by == "key" ? 0 : by == "value" ? 1 : -1;
  if (pos < 0) throw TemplateError::render("You can only sort by either 'key' or 'value'");
  // Sorts a copy of the entries, so the order inside the dict itself does not change.
  std::vector<std::pair<Value, Value>> entries = v.asDict().entries;
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    int c = compareValues(caseFold(pos == 0 ? a.first : a.second, caseSensitive),
                          caseFold(pos == 0 ? b.first : b.second, caseSensitive));
    return reverse ? c > 0 : c < 0;
  });
  ValueList out;
  for (auto& [k, val] : entries) out.push_back(Value::list({k, val}, true));
  return Value::list(std::move(out));
}

// Cuts the items into lists of n: five items with n = 2 give groups of 2, 2 and 1. With fill_with
// the last group is padded to 2.
Value fBatch(Interpreter& in, const Value& v, CallArgs& args) {
  int64_t n = needInt(args.getOr(0, "linecount", Value(int64_t{1})), "linecount");
  if (n <= 0) throw TemplateError::render("batch: linecount must be positive");
  const Value* fill = args.get(1, "fill_with");
  ValueList out, cur;
  for (const Value& item : in.iterate(v)) {
    cur.push_back(item);
    if (static_cast<int64_t>(cur.size()) == n) {
      out.push_back(Value::list(std::move(cur)));
      // A moved-from vector has an unspecified content, so it is cleared before it collects the
      // next group.
      cur.clear();
    }
  }
  // When the count divides evenly nothing is left over, and no group made only of padding is
  // added.
  if (!cur.empty()) {
    if (fill && !fill->isNone())
      while (static_cast<int64_t>(cur.size()) < n) cur.push_back(*fill);
    out.push_back(Value::list(std::move(cur)));
  }
  return Value::list(std::move(out));
}

Value fIndent(Interpreter&, const Value& v, CallArgs& args) {
  Value widthV = args.getOr(0, "width", Value(int64_t{4}));
  // A string given as width is itself the prefix for each line; a number stands for that many
  // spaces, with negative numbers taken as 0.
  std::string pad = widthV.isString() ? widthV.asString() : std::string(static_cast<size_t>(std::max<int64_t>(0, needInt(widthV, "width"))), ' ');
  bool first = args.getOr(1, "first", Value(false)).truthy();
  bool blank = args.getOr(2, "blank", Value(false)).truthy();
  std::string s = toStr(v);
  std::string out;
  size_t pos = 0;
  bool isFirst = true;
  while (true) {
    size_t nl = s.find('\n', pos);
    std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The first line follows its own option, and later lines that are blank are indented only on
    // request. With the defaults "a\n\nb" keeps its first two lines and indents "b" by four
    // spaces.
    bool indentThis = isFirst ? first : (blank || !strip(line, nullptr, true, true).empty());
    if (indentThis && !(isFirst && line.empty() && !blank && nl == std::string::npos && false)) out += pad;
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    pos = nl + 1;
    isFirst = false;
  }
  return Value(std::move(out));
}

// Word characters as a Unicode-aware \w sees them: letters and digits; punctuation and symbol
// blocks (Latin-1 signs, general punctuation, arrows, CJK punctuation, emoji) are not.
bool isWordCodePoint(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
  // In this Latin-1 stretch only the ordinal signs, the micro sign, the superscript digits and the
  // fractions count as word characters.
  if (cp >= 0xA0 && cp <= 0xBF) return cp == 0xAA || cp == 0xB5 || cp == 0xBA || cp == 0xB2 || cp == 0xB3 || cp == 0xB9 || cp == 0xBC || cp == 0xBD || cp == 0xBE;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;
  if (cp >= 0x3000 && cp <= 0x303F) return false;
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  if ((cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65)) return false;
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;
  // What the blocks above do not exclude counts as part of a word, so a run of Chinese characters
  // without punctuation is one word.
  return true;
}

// Counts the steps from a non-word character to a word character. "don't stop" gives 3, because
// the apostrophe ends "don" and "t" starts anew.
Value fWordcount(Interpreter&, const Value& v, CallArgs&) {
  std::string s = toStr(v);
  int64_t n = 0;
  bool inWord = false;
  for (std::string_view cp : codePoints(s)) {
    bool w = isWordCodePoint(decodeCodePoint(cp));
    if (w && !inWord) ++n;
    inWord = w;
  }
  return Value(n);
}

Value fSafe(Interpreter&, const Value& v, CallArgs&) { return v; }

Value fEscape(Interpreter&, const Value& v, CallArgs&) {
  std::string out;
  // Goes through the input once, character by character, so the ampersands that it writes are not
  // escaped a second time.
  for (char c : toStr(v)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return Value(std::move(out));
}

Value fTrim(Interpreter&, const Value& v, CallArgs& args) {
  const Value* chars = args.get(0, "chars");
  return Value(strip(toStr(v), chars, true, true));
}
Value fUpper(Interpreter&, const Value& v, CallArgs&) { return Value(upper(toStr(v))); }
Value fLower(Interpreter&, const Value& v, CallArgs&) { return Value(lower(toStr(v))); }
Value fTitle(Interpreter&, const Value& v, CallArgs&) { return Value(titleFilter(toStr(v))); }
Value fCapitalize(Interpreter&, const Value& v, CallArgs&) { return Value(capitalize(toStr(v))); }

// Finds the position of the best item by comparing keys and returns the item itself, with its case
// unchanged. An empty sequence gives an undefined value.
Value extreme(Interpreter& in, const Value& v, CallArgs& args, bool wantMax) {
  bool caseSensitive = args.getOr(0, "case_sensitive", Value(false)).truthy();
  const Value* attribute = args.get(1, "attribute");
  ValueList items = in.iterate(v);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  size_t best = 0;
  auto key = [&](const Value& item) {
    return caseFold(attribute ? attributePath(in, item, toStr(*attribute)) : item, caseSensitive);
  };
  for (size_t i = 1; i < items.size(); ++i) {
    int c = compareValues(key(items[i]), key(items[best]));
    // The comparison is strict, so the first of several equal items wins for both max and min.
    if (wantMax ? c > 0 : c < 0) best = i;
  }
  return items[best];
}
Value fMax(Interpreter& in, const Value& v, CallArgs& a) { return extreme(in, v, a, true); }
Value fMin(Interpreter& in, const Value& v, CallArgs& a) { return extreme(in, v, a, false); }

Value fSum(Interpreter& in, const Value& v, CallArgs& args) {
  const Value* attribute = args.get(0, "attribute");
  Value total = args.getOr(1, "start", Value(int64_t{0}));
  for (const Value& item : in.iterate(v)) {
    Value x = attribute ? attributePath(in, item, toStr(*attribute)) : item;
    if (!x.isNumber() || !total.isNumber()) throw TemplateError::render("sum: numbers are required");
    // The total stays an integer until a float takes part and is a float from then on: 1, 2 and
    // 0.5 give 3 and then 3.5.
    if (x.isFloat() || total.isFloat()) total = Value(total.asDouble() + x.asDouble());
    else total = Value(total.asInt() + x.asInt());
  }
  return total;
}

Value fAttr(Interpreter& in, const Value& v, CallArgs& args) {
  const Value* name = args.get(0, "name");
  if (!name) throw TemplateError::render("attr requires a name");
  return in.getAttribute(v, toStr(*name));
}

Value fCenter(Interpreter&, const Value& v, CallArgs& args) {
  std::string s = toStr(v);
  int64_t width = needInt(args.getOr(0, "width", Value(int64_t{80})), "width");
  int64_t len = static_cast<int64_t>(codePointCount(s));
  if (width <= len) return Value(s);
  int64_t total = width - len;
  // Decides where an odd space goes, as Python's str.center does. "ab" in width 5 has 3 spaces,
  // and 3 & 5 & 1 is 1, so the left gets 2. "abc" in width 6 also has 3, but 3 & 6 & 1 is 0, so
  // the left gets 1.
  int64_t left = total / 2 + (total & width & 1);
  return Value(std::string(static_cast<size_t>(left), ' ') + s + std::string(static_cast<size_t>(total - left), ' '));
}

const std::unordered_map<std::string_view, FilterFn>& filterTable() {
  // Built on first use and only read afterwards, so concurrent renders can share it. The keys are
  // views of string literals, which last as long as the program; a key made from a temporary
  // string would dangle.
  static const std::unordered_map<std::string_view, FilterFn> table = {
      {"tojson", fTojson},       {"default", fDefault},     {"d", fDefault},
      {"length", fLength},       {"count", fLength},        {"join", fJoin},
      {"map", fMap},             {"select", fSelect},       {"reject", fReject},
      {"selectattr", fSelectattr}, {"rejectattr", fRejectattr}, {"items", fItems},
      {"list", fList},           {"first", fFirst},         {"last", fLast},
      {"replace", fReplace},     {"string", fString},       {"int", fInt},
      {"float", fFloat},         {"round", fRound},         {"abs", fAbs},
      {"unique", fUnique},       {"sort", fSort},           {"reverse", fReverse},
      {"dictsort", fDictsort},   {"batch", fBatch},         {"indent", fIndent},
      {"wordcount", fWordcount}, {"safe", fSafe},           {"escape", fEscape},
      {"e", fEscape},            {"forceescape", fEscape},  {"trim", fTrim},
      {"upper", fUpper},         {"lower", fLower},         {"title", fTitle},
      {"capitalize", fCapitalize}, {"max", fMax},           {"min", fMin},
      {"sum", fSum},             {"attr", fAttr},           {"center", fCenter},
  };
  return table;
}

// ---- tests ----

Value arg0(CallArgs& args, const char* test) {
  // Compared through the positional list only, so a test that needs an operand fails with the
  // test's name when none was given.
  if (args.positional.empty()) throw TemplateError::render(std::string("test '") + test + "' requires an argument");
  return args.positional[0];
}

bool tDefined(Interpreter&, const Value& v, CallArgs&) { return !v.isUndefined(); }
bool tUndefined(Interpreter&, const Value& v, CallArgs&) { return v.isUndefined(); }
bool tNone(Interpreter&, const Value& v, CallArgs&) { return v.isNone(); }
bool tString(Interpreter&, const Value& v, CallArgs&) { return v.isString(); }
bool tNumber(Interpreter&, const Value& v, CallArgs&) { return v.isNumber(); }
bool tInteger(Interpreter&, const Value& v, CallArgs&) { return v.isInt(); }
bool tFloat(Interpreter&, const Value& v, CallArgs&) { return v.isFloat(); }
bool tBoolean(Interpreter&, const Value& v, CallArgs&) { return v.isBool(); }
bool tMapping(Interpreter&, const Value& v, CallArgs&) { return v.isDict(); }
bool tIterable(Interpreter&, const Value& v, CallArgs&) {
  return v.isString() || v.isList() || v.isDict() || v.isUndefined();
}
// Differs from tIterable in one case: an undefined value is iterable but is not a sequence.
bool tSequence(Interpreter&, const Value& v, CallArgs&) { return v.isString() || v.isList() || v.isDict(); }
bool tCallable(Interpreter&, const Value& v, CallArgs&) { return v.isCallable(); }
// Requires a real boolean. The number 1 is truthy but does not pass this test.
bool tTrue(Interpreter&, const Value& v, CallArgs&) { return v.isBool() && v.asBool(); }
bool tFalse(Interpreter&, const Value& v, CallArgs&) { return v.isBool() && !v.asBool(); }
bool tEq(Interpreter&, const Value& v, CallArgs& a) { return valuesEqual(v, arg0(a, "eq")); }
bool tNe(Interpreter&, const Value& v, CallArgs& a) { return !valuesEqual(v, arg0(a, "ne")); }
bool tGt(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "gt")) > 0; }
bool tGe(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "ge")) >= 0; }
bool tLt(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "lt")) < 0; }
bool tLe(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "le")) <= 0; }
// Python's `in`, with the container as the argument: a substring search in strings, equality in
// lists and a key lookup in dicts and objects. An undefined container holds nothing and gives
// false, whereas a number raises an error.
bool tIn(Interpreter&, const Value& v, CallArgs& a) {
  Value container = arg0(a, "in");
  switch (container.kind()) {
    case Value::Kind::string:
      if (!v.isString()) throw TemplateError::render(std::string("'in <string>' requires string as left operand, not ") + v.typeName());
      return container.asString().find(v.asString()) != std::string::npos;
    case Value::Kind::list:
      for (const Value& item : container.asList())
        if (valuesEqual(item, v)) return true;
      return false;
    case Value::Kind::dict:
    case Value::Kind::object: return container.asDict().find(v) != nullptr;
    case Value::Kind::undefined: return false;
    default: throw TemplateError::render(std::string("argument of type '") + container.typeName() + "' is not iterable");
  }
}
// Compares with 0 and not with 1, because in C++ the remainder of a negative odd number is -1, as
// in -3 % 2.
bool tOdd(Interpreter&, const Value& v, CallArgs&) { return needInt(v, "odd") % 2 != 0; }
bool tEven(Interpreter&, const Value& v, CallArgs&) { return needInt(v, "even") % 2 == 0; }
bool tDivisibleby(Interpreter&, const Value& v, CallArgs& a) {
  int64_t d = needInt(arg0(a, "divisibleby"), "divisor");
  // A remainder by zero is undefined in C++, so it is refused before the division.
  if (d == 0) throw TemplateError::render("integer modulo by zero");
  return needInt(v, "divisibleby") % d == 0;
}
bool tLowerCase(Interpreter&, const Value& v, CallArgs&) { return v.isString() && lower(v.asString()) == v.asString(); }
bool tUpperCase(Interpreter&, const Value& v, CallArgs&) { return v.isString() && upper(v.asString()) == v.asString(); }
bool tSameas(Interpreter&, const Value& v, CallArgs& a) {
  Value other = arg0(a, "sameas");
  if (v.kind() != other.kind()) return false;
  // Python has a single object for none and for each boolean, so equality stands for identity
  // here.
  if (v.isNone() || v.isBool()) return valuesEqual(v, other);
  if (v.isList() || v.isDict() || v.isObject()) return &v.asDict() == &other.asDict() || (v.isList() && &v.asList() == &other.asList());
  return false;
}
// Lets a template ask whether a filter exists before it uses it; findFilter answers null for an
// unknown name.
bool tFilter(Interpreter&, const Value& v, CallArgs&) { return v.isString() && findFilter(v.asString()) != nullptr; }
bool tTest(Interpreter&, const Value& v, CallArgs&) { return v.isString() && findTest(v.asString()) != nullptr; }

const std::unordered_map<std::string_view, TestFn>& testTable() {
  // The operator spellings are keys as well, so select("==", 3) and select("equalto", 3) reach the
  // same function. Like the filter table, this one is built once and then only read.
  static const std::unordered_map<std::string_view, TestFn> table = {
      {"defined", tDefined},   {"undefined", tUndefined}, {"none", tNone},
      {"string", tString},     {"number", tNumber},       {"integer", tInteger},
      {"float", tFloat},       {"boolean", tBoolean},     {"mapping", tMapping},
      {"iterable", tIterable}, {"sequence", tSequence},   {"callable", tCallable},
      {"true", tTrue},         {"false", tFalse},         {"equalto", tEq},
      {"eq", tEq},             {"==", tEq},               {"ne", tNe},
      {"!=", tNe},             {"gt", tGt},               {">", tGt},
      {"greaterthan", tGt},    {"ge", tGe},               {">=", tGe},
      {"lt", tLt},             {"<", tLt},                {"lessthan", tLt},
      {"le", tLe},             {"<=", tLe},               {"in", tIn},
      {"odd", tOdd},           {"even", tEven},           {"divisibleby", tDivisibleby},
      {"lower", tLowerCase},   {"upper", tUpperCase},     {"sameas", tSameas},
      {"filter", tFilter},     {"test", tTest},
  };
  return table;
}

}  // namespace

// Gives null for a name that is not in the table, so the caller has to check before calling the
// result.
FilterFn findFilter(std::string_view name) {
  auto it = filterTable().find(name);
  return it == filterTable().end() ? nullptr : it->second;
}

TestFn findTest(std::string_view name) {
  auto it = testTable().find(name);
  return it == testTable().end() ? nullptr : it->second;
}

// ---- methods ----

bool hasMethod(const Value& object, const std::string& name) {
  // These lists decide what callMethod dispatches. A method needs both its name here and a branch
  // in the matching function: without the name the branch is not reached, and without the branch
  // the call ends in the "no attribute" error.
  static const std::vector<std::string_view> stringMethods = {
      "strip", "lstrip", "rstrip", "split", "rsplit", "startswith", "endswith", "replace", "upper",
      "lower", "title", "capitalize", "find", "rfind", "index", "count", "format", "join",
      "splitlines", "isdigit", "isalpha", "isalnum", "isspace", "islower", "isupper",
      "removeprefix", "removesuffix"};
  static const std::vector<std::string_view> dictMethods = {"items", "keys", "values", "get"};
  static const std::vector<std::string_view> listMethods = {"append", "extend", "pop", "insert", "index", "count"};
  const std::vector<std::string_view>* table = object.isString() ? &stringMethods
                                             : object.isDict()   ? &dictMethods
                                             : (object.isList() && !object.isTuple()) ? &listMethods
                                             : object.isTuple() ? nullptr
                                                                : nullptr;
  // Tuples get only the two methods that read, because the other list methods change the list in
  // place.
  if (object.isTuple()) return name == "index" || name == "count";
  if (!table) return false;
  return std::find(table->begin(), table->end(), name) != table->end();
}

namespace {

bool charTest(const std::string& s, int (*pred)(int)) {
  // An empty string fails these tests, as it does in Python.
  if (s.empty()) return false;
  // The bytes are taken as unsigned because the C character functions have undefined behaviour for
  // negative values other than EOF.
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

// Takes one affix or a list of them. For a list a single match is enough, so an empty list gives
// false.
bool affixTest(const std::string& s, const Value& arg, bool prefix) {
  auto one = [&](const Value& a) {
    const std::string& t = needString(a, prefix ? "startswith argument" : "endswith argument");
    // Keeps the subtraction in the suffix case from wrapping round when the affix is longer than
    // the text.
    if (t.size() > s.size()) return false;
    return prefix ? s.compare(0, t.size(), t) == 0 : s.compare(s.size() - t.size(), t.size(), t) == 0;
  };
  if (arg.isList()) {
    for (const Value& a : arg.asList())
      if (one(a)) return true;
    return false;
  }
  return one(arg);
}

// Runs the method named by `name` on `s`. Strings do not change in place, so each branch builds a
// new value. callMethod has already checked the name against hasMethod.
Value stringMethod(Interpreter& in, const std::string& s, const std::string& name, CallArgs& args) {
  if (name == "strip") return Value(strip(s, args.get(0, "chars"), true, true));
  if (name == "lstrip") return Value(strip(s, args.get(0, "chars"), true, false));
  if (name == "rstrip") return Value(strip(s, args.get(0, "chars"), false, true));
  if (name == "split" || name == "rsplit") {
    int64_t maxsplit = needInt(args.getOr(1, "maxsplit", Value(int64_t{-1})), "maxsplit");
    return Value::list(splitString(s, args.get(0, "sep"), maxsplit, name == "rsplit"));
  }
  if (name == "startswith" || name == "endswith") {
    const Value* a = args.get(0, "prefix");
    if (!a) throw TemplateError::render(name + " takes one argument");
    return Value(affixTest(s, *a, name == "startswith"));
  }
  if (name == "replace") {
    const Value* from = args.get(0, "old");
    const Value* to = args.get(1, "new");
    if (!from || !to) throw TemplateError::render("replace takes two arguments");
    int64_t count = needInt(args.getOr(2, "count", Value(int64_t{-1})), "count");
    return Value(replaceAll(s, needString(*from, "old"), needString(*to, "new"), count, SIZE_MAX / 2));
  }
  if (name == "upper") return Value(upper(s));
  if (name == "lower") return Value(lower(s));
  if (name == "title") return Value(pyTitle(s));
  if (name == "capitalize") return Value(capitalize(s));
  if (name == "find" || name == "rfind" || name == "index") {
    const Value* a = args.get(0, "sub");
    if (!a) throw TemplateError::render(name + " takes an argument");
    const std::string& sub = needString(*a, "substring");
    size_t at = name == "rfind" ? s.rfind(sub) : s.find(sub);
    // A missing substring is an error for index only; find and rfind report -1.
    if (at == std::string::npos) {
      if (name == "index") throw TemplateError::render("substring not found");
      return Value(int64_t{-1});
    }
    // The search works in bytes, but templates count characters, so the offset is converted: in
    // "éa" the "a" is at byte 2 and its index is 1.
    return Value(static_cast<int64_t>(codePointCount(std::string_view(s).substr(0, at))));
  }
  if (name == "count") {
    const Value* a = args.get(0, "sub");
    if (!a) throw TemplateError::render("count takes an argument");
    const std::string& sub = needString(*a, "substring");
    // An empty substring fits before each character and at the end, so "abc" gives 4. It also has
    // to return here, because the loop below would not advance.
    if (sub.empty()) return Value(static_cast<int64_t>(codePointCount(s) + 1));
    int64_t n = 0;
    // Moves on by the length of the match, so overlapping matches are not counted: "aa" occurs
    // twice in "aaaa".
    for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
    return Value(n);
  }
  if (name == "format") return Value(strFormat(s, args));
  if (name == "join") {
    const Value* a = args.get(0, "iterable");
    if (!a) throw TemplateError::render("join takes an argument");
    std::string out;
    bool first = true;
    for (const Value& item : in.iterate(*a)) {
      if (!first) out += s;
      first = false;
      // As in Python, an item that is not a string is an error here.
      out += needString(item, "sequence item");
    }
    return Value(std::move(out));
  }
  if (name == "splitlines") {
    ValueList lines;
    size_t pos = 0;
    // A final line ending adds no empty line. For "a\r\nb\n" the first cut moves pos to 3 and the
    // second to 5, which is the end, so the result is "a" and "b".
    while (pos < s.size()) {
      size_t nl = s.find_first_of("\r\n", pos);
      if (nl == std::string::npos) {
        lines.emplace_back(s.substr(pos));
        break;
      }
      lines.emplace_back(s.substr(pos, nl - pos));
      // A CR LF pair is stepped over as one line ending.
      pos = nl + ((s[nl] == '\r' && nl + 1 < s.size() && s[nl + 1] == '\n') ? 2 : 1);
    }
    return Value::list(std::move(lines));
  }
  if (name == "isdigit") return Value(charTest(s, [](int c) { return std::isdigit(c); }));
  if (name == "isalpha") return Value(charTest(s, [](int c) { return std::isalpha(c); }));
  if (name == "isalnum") return Value(charTest(s, [](int c) { return std::isalnum(c); }));
  if (name == "isspace") return Value(charTest(s, [](int c) { return std::isspace(c); }));
  // The second condition asks for at least one letter with case, so "123" and the empty string are
  // neither lower nor upper.
  if (name == "islower") return Value(lower(s) == s && upper(s) != s);
  if (name == "isupper") return Value(upper(s) == s && lower(s) != s);
  if (name == "removeprefix" || name == "removesuffix") {
    const Value* a = args.get(0, "affix");
    if (!a) throw TemplateError::render(name + " takes an argument");
    // Checked before affixTest, which would also accept a list, whereas the cut below needs the
    // length of one string.
    const std::string& t = needString(*a, "affix");
    if (affixTest(s, *a, name == "removeprefix"))
      return Value(name == "removeprefix" ? s.substr(t.size()) : s.substr(0, s.size() - t.size()));
    return Value(s);
  }
  throw TemplateError::render("'str' object has no attribute '" + name + "'");
}

Value dictMethod(Interpreter&, const Value& d, const std::string& name, CallArgs& args) {
  const auto& entries = d.asDict().entries;
  if (name == "items") {
    ValueList out;
    for (const auto& [k, v] : entries) out.push_back(Value::list({k, v}, true));
    return Value::list(std::move(out));
  }
  if (name == "keys" || name == "values") {
    ValueList out;
    for (const auto& [k, v] : entries) out.push_back(name == "keys" ? k : v);
    return Value::list(std::move(out));
  }
  if (name == "get") {
    const Value* key = args.get(0, "key");
    if (!key) throw TemplateError::render("get expected at least 1 argument");
    // A key that is present gives its value even when that value is none; the default is for
    // missing keys only.
    if (const Value* v = d.asDict().find(*key)) return *v;
    return args.getOr(1, "default", Value::none());
  }
  throw TemplateError::render("'dict' object has no attribute '" + name + "'");
}

Value listMethod(Interpreter& in, const Value& l, const std::string& name, CallArgs& args) {
  // A reference to the list's own storage, so append, extend, pop and insert change the list
  // itself and not a copy.
  ValueList& items = l.asList();
  // Reads positional arguments only and checks that each exists, so a call with too few ends in an
  // error and not in a read past the end.
  auto needArg = [&](size_t i) -> const Value& {
    if (args.positional.size() <= i) throw TemplateError::render(name + " takes more arguments");
    return args.positional[i];
  };
  if (name == "append") {
    // Adding an element is charged to the render's iteration count, so growth through method calls
    // is counted as loop passes are.
    in.countIterations();
    items.push_back(needArg(0));
    return Value::none();
  }
  if (name == "extend") {
    // The new items are collected into a separate list first, so a list can be extended with
    // itself without reading from storage that is being moved.
    ValueList more = in.iterate(needArg(0));
    in.countIterations(static_cast<int64_t>(more.size()));
    items.insert(items.end(), more.begin(), more.end());
    return Value::none();
  }
  if (name == "pop") {
    if (items.empty()) throw TemplateError::render("pop from empty list");
    int64_t n = static_cast<int64_t>(items.size());
    int64_t i = args.positional.empty() ? n - 1 : needInt(args.positional[0], "index");
    // Negative positions count from the end: in a list of 3, -1 becomes 2 and -4 becomes -1, which
    // the next line refuses.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw TemplateError::render("pop index out of range");
    // Copied before the erase, which destroys the element in the list.
    Value v = items[static_cast<size_t>(i)];
    items.erase(items.begin() + i);
    return v;
  }
  if (name == "insert") {
    int64_t n = static_cast<int64_t>(items.size());
    int64_t i = needInt(needArg(0), "index");
    // Unlike pop, insert pulls an outside position to the nearest end. With 3 items, -5 becomes 0
    // and 10 becomes 3, which appends.
    if (i < 0) i = std::max<int64_t>(0, i + n);
    i = std::min(i, n);
    in.countIterations();
    items.insert(items.begin() + i, needArg(1));
    return Value::none();
  }
  if (name == "index") {
    const Value& target = needArg(0);
    for (size_t i = 0; i < items.size(); ++i)
      if (valuesEqual(items[i], target)) return Value(static_cast<int64_t>(i));
    throw TemplateError::render(toRepr(target) + " is not in list");
  }
  if (name == "count") {
    const Value& target = needArg(0);
    int64_t n = 0;
    for (const Value& item : items) n += valuesEqual(item, target) ? 1 : 0;
    return Value(n);
  }
  throw TemplateError::render("'list' object has no attribute '" + name + "'");
}

}  // namespace

// Entry point for method calls on values. `found` tells a missing method apart from one that
// returned none; when it is false the returned value carries no meaning. What is neither a string
// nor a dict must be a list or tuple by now, because hasMethod accepts no other kind.
Value callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& args, bool& found) {
  found = hasMethod(object, name);
  if (!found) return Value();
  if (object.isString()) return stringMethod(in, object.asString(), name, args);
  if (object.isDict()) return dictMethod(in, object, name, args);
  return listMethod(in, object, name, args);
}

// ---- globals ----

namespace {

// Builds the whole list at once, following Python's argument forms: range(3) gives 0, 1, 2, and
// range(5, 0, -2) gives 5, 3, 1. The stop value itself is left out.
Value gRange(Interpreter& in, CallArgs& args) {
  int64_t start = 0, stop = 0, step = 1;
  if (args.positional.size() == 1) {
    stop = needInt(args.positional[0], "range stop");
  } else if (args.positional.size() >= 2) {
    start = needInt(args.positional[0], "range start");
    stop = needInt(args.positional[1], "range stop");
    if (args.positional.size() >= 3) step = needInt(args.positional[2], "range step");
  } else {
    throw TemplateError::render("range expected at least 1 argument");
  }
  // A step of zero would not move toward the stop value, and the loop would not end.
  if (step == 0) throw TemplateError::render("range() arg 3 must not be zero");
  ValueList out;
  for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    // Counted before the element is stored, so a large range is charged to the render while it is
    // being built.
    in.countIterations();
    out.emplace_back(i);
  }
  return Value::list(std::move(out));
}

Value gNamespace(Interpreter&, CallArgs& args) {
  ValueDict attrs;
  for (const Value& p : args.positional) {
    if (!p.isDict()) throw TemplateError::render("namespace() takes a mapping or keyword arguments");
    for (const auto& [k, v] : p.asDict().entries) attrs.set(k, v);
  }
  // Keywords are applied after the mappings, so for a name that appears in both the keyword comes
  // last.
  for (const auto& [k, v] : args.keywords) attrs.set(Value(k), v);
  return Value::object(std::move(attrs), true);
}

// Copies the entries of each mapping into a new dict, so adding the keywords does not change the
// dicts that were passed in.
Value gDict(Interpreter&, CallArgs& args) {
  ValueDict d;
  for (const Value& p : args.positional) {
    if (!p.isDict()) throw TemplateError::render("dict() takes a mapping or keyword arguments");
    for (const auto& [k, v] : p.asDict().entries) d.set(k, v);
  }
  for (const auto& [k, v] : args.keywords) d.set(Value(k), v);
  return Value::dict(std::move(d));
}

// Ends the render by throwing, with the template's own text as the message. Without an argument
// the message text is empty.
Value gRaise(Interpreter&, CallArgs& args) {
  throw TemplateError::raised(args.positional.empty() ? std::string() : toStr(args.positional[0]));
}

Value gStrftimeNow(Interpreter&, CallArgs& args) {
  std::string format = args.positional.empty() ? std::string("%Y-%m-%d") : needString(args.positional[0], "format");
  int64_t fixed = fixedClock.load();
  std::time_t now = fixed >= 0 ? static_cast<std::time_t>(fixed) : std::time(nullptr);
  std::tm tm{};
  // Uses the machine's local time zone, so a fixed clock can still give different text on machines
  // in different zones.
  localtime_r(&now, &tm);
  // Bounds the buffer below, whose size follows the format: at most 1024 * 16 + 64 = 16448 bytes.
  if (format.size() > 1024) throw TemplateError::render("strftime_now: format too long");
  std::string out(format.size() * 16 + 64, '\0');
  size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
  // strftime returns the number of bytes written, or 0 when the result does not fit, in which case
  // the text comes out empty.
  out.resize(n);
  return Value(std::move(out));
}

// Gives back a function that is meant to be called before each item of a loop: the first call
// returns an empty string and later calls return the separator.
Value gJoiner(Interpreter&, CallArgs& args) {
  std::string sep = toStr(args.getOr(0, "sep", Value(", ")));
  // The flag is held by shared_ptr, so copies of the callable share it; with a flag of its own, a
  // copy would start again with the empty string.
  auto used = std::make_shared<bool>(false);
  return Value::callable("joiner", [sep, used](Interpreter&, CallArgs&) -> Value {
    if (!*used) {
      *used = true;
      return Value("");
    }
    return Value(sep);
  });
}

}  // namespace

// The functions known to templates by name. The scope is built once on first use and handed out as
// const, so all renders read the same one.
const Scope& builtinGlobals() {
  static const Scope globals = [] {
    Scope g;
    g["range"] = Value::callable("range", gRange);
    g["namespace"] = Value::callable("namespace", gNamespace);
    g["dict"] = Value::callable("dict", gDict);
    g["raise_exception"] = Value::callable("raise_exception", gRaise);
    g["strftime_now"] = Value::callable("strftime_now", gStrftimeNow);
    g["joiner"] = Value::callable("joiner", gJoiner);
    return g;
  }();
  return globals;
}

}  // namespace corlith::jinja
