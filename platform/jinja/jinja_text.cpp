/*
 * String operations for templates: case mapping, trimming, replacing, splitting, brace formatting
 * and checks on argument types. Text is UTF-8 in std::string; it is walked by code point where
 * characters matter and searched by bytes where a whole substring is sought. The case functions
 * share mapCodePoints and differ in their callback and in what its one bool remembers. Trimming
 * and splitting on whitespace both rest on spaceAt. Bad arguments and exceeded limits are thrown
 * as TemplateError.
 */
#include "platform/jinja/jinja_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "platform/jinja/jinja.h"
#include "platform/jinja/jinja_format.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

// Case mapping covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; other characters
// are uncased and pass through.

bool isWhite(char c) {
  // ASCII only; isPythonSpace is the wider, Unicode-aware test.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

namespace {

// Where upper and lower case alternate, parity decides. If capitals are even, setting the low bit
// gives the small letter (0x100 to 0x101); if they are odd, one is added (0x139 to 0x13A). Using
// the wrong rule for a range would shift letters to their neighbours.
char32_t toLowerCp(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign, which sits among the letters but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x137) return c | 1;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c >= 0x1CD && c <= 0x1DC) return (c & 1) ? c + 1 : c;
  if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233))
    return c | 1;
  // 0x3A2 is unassigned; adding 0x20 would turn it into final sigma, 0x3C2.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// Mirrors toLowerCp range by range, so a change to one usually needs its counterpart in the other.
char32_t toUpperCp(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  // The capital of this letter lies outside Latin-1, so the fixed offset does not reach it.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x137 && c != 0x131) return c & ~char32_t{1};
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return c & ~char32_t{1};
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  if (c >= 0x1CE && c <= 0x1DC) return (c & 1) ? c : c - 1;
  if ((c >= 0x1DF && c <= 0x1EF) || (c >= 0x1F9 && c <= 0x21F) || (c >= 0x223 && c <= 0x233))
    return c & ~char32_t{1};
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  // Both small sigmas share the capital 0x3A3, so lowering an uppercased final sigma gives the
  // ordinary one.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// Sharp s is named because neither mapping changes it, yet it is a lowercase letter.
bool isCasedCp(char32_t c) { return toLowerCp(c) != c || toUpperCp(c) != c || c == 0xDF; }

// Runs before the per-character mapping, which yields one code point for each input and so cannot
// turn one letter into two. The extra ++i skips the second byte of the match.
std::string replaceSharpS(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC3\x9F") == 0) {
      out += "SS";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls f with each code point and a bool that starts false and lasts for the whole string. The
// ASCII path casts f's result back to char, so f must map ASCII to ASCII. Malformed bytes bypass f
// and leave the bool as it was.
template <typename F>
std::string mapCodePoints(const std::string& s, F f) {
  std::string out;
  out.reserve(s.size());
  bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    bool prev = false;
    for (char c : s) out += static_cast<char>(f(static_cast<char32_t>(c), prev));
    return out;
  }
  bool prev = false;
  for (std::string_view cp : codePoints(s)) {
    unicode::Utf8CodePoint d = unicode::decodeUtf8At(cp, 0);
    if (d.valid)
      unicode::appendUtf8(out, f(d.value, prev));
    else
      out += cp;  // malformed bytes have no case: kept as they came
  }
  return out;
}

}  // namespace

// "straße" becomes "STRASSE".
std::string upper(const std::string& in) {
  std::string s = in.find("\xC3\x9F") == std::string::npos ? in : replaceSharpS(in);
  return mapCodePoints(s, [](char32_t c, bool&) { return toUpperCp(c); });
}
std::string lower(const std::string& s) {
  return mapCodePoints(s, [](char32_t c, bool&) { return toLowerCp(c); });
}
// The first character uses up the capital whether or not it has case: "1ABC" becomes "1abc".
std::string capitalize(const std::string& s) {
  return mapCodePoints(s, [](char32_t c, bool& started) {
    char32_t r = started ? toLowerCp(c) : toUpperCp(c);
    started = true;
    return r;
  });
}
// str.title(): a cased character after an uncased one starts a word.
std::string pyTitle(const std::string& s) {
  // Digits and apostrophes are uncased, so the letter after them is raised: "it's 3d" becomes
  // "It'S 3D".
  return mapCodePoints(s, [](char32_t c, bool& prevCased) {
    bool cased = isCasedCp(c);
    char32_t r = cased ? (prevCased ? toLowerCp(c) : toUpperCp(c)) : c;
    prevCased = cased;
    return r;
  });
}
// The title filter: words begin after whitespace, "-" and opening brackets.
std::string titleFilter(const std::string& s) {
  // Only the listed separators end a word, so "it's foo-bar" becomes "It's Foo-Bar", unlike in
  // pyTitle.
  return mapCodePoints(s, [](char32_t c, bool& inWord) {
    bool sep = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
               c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
    if (sep) {
      inWord = false;
      return c;
    }
    char32_t r = inWord ? toLowerCp(c) : toUpperCp(c);
    inWord = true;
    return r;
  });
}

bool isPythonSpace(char32_t c) {
  // Python adds the four ASCII information separators to Unicode's white space.
  return unicode::isWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

namespace {
// Byte length of the white space code point at s[i], or 0.
size_t spaceAt(const std::string& s, size_t i) {
  unicode::Utf8CodePoint d = unicode::decodeUtf8At(s, i);
  return d.valid && isPythonSpace(d.value) ? d.length : 0;
}
// Byte length of the white space code point that ends at s[e - 1], or 0.
size_t spaceBefore(const std::string& s, size_t e) {
  // Needs e > 0. The code point found by stepping back must end exactly at e: for "a" plus a
  // no-break space (C2 A0), e is 3, b is 1 and n is 2, so 2 is returned.
  size_t b = unicode::codePointStart(s, e - 1);
  size_t n = spaceAt(s, b);
  return b + n == e ? n : 0;
}
}  // namespace

// A null or none chars means whitespace; otherwise chars is a set of characters, not a prefix or
// suffix: stripping "xy" from "xyabcyx" leaves "abc".
std::string strip(const std::string& s, const Value* chars, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (!chars || chars->isNone()) {
    if (left)
      while (b < e) {
        size_t n = spaceAt(s, b);
        if (!n) break;
        b += n;
      }
    // The right side stops at b, so a string of nothing but spaces ends as an empty range instead
    // of crossing over.
    if (right)
      while (e > b) {
        size_t n = spaceBefore(s, e);
        if (!n) break;
        e -= n;
      }
    return s.substr(b, e - b);
  }
  // Characters, not bytes: "é" strips the code point, never half of it.
  auto set = codePoints(needString(*chars, "chars"));
  auto drop = [&](std::string_view cp) {
    return std::find(set.begin(), set.end(), cp) != set.end();
  };
  auto cps = codePoints(s);
  size_t first = 0, last = cps.size();
  if (left)
    while (first < last && drop(cps[first])) ++first;
  if (right)
    while (last > first && drop(cps[last - 1])) --last;
  std::string out;
  for (size_t k = first; k < last; ++k) out += cps[k];
  return out;
}

// A negative count replaces every match and zero replaces none. limit is in bytes of output and is
// tested as the result grows, so a long replacement stops early.
std::string replaceAll(const std::string& s, const std::string& from, const std::string& to,
                       int64_t count, size_t limit) {
  std::string out;
  if (from.empty()) {
    auto cps = codePoints(s);
    int64_t done = 0;
    // An empty pattern matches before each code point and once at the end, hence the <=. "ab" with
    // "-" gives "-a-b-", or "-ab" with a count of 1.
    for (size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      if (i < cps.size()) out += cps[i];
      if (out.size() > limit)
        throw TemplateError::limitExceeded("output size (" + std::to_string(limit) + " bytes)");
    }
    return out;
  }
  size_t pos = 0;
  int64_t done = 0;
  while (true) {
    size_t at = (count >= 0 && done >= count) ? std::string::npos : s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    if (out.size() > limit)
      throw TemplateError::limitExceeded("output size (" + std::to_string(limit) + " bytes)");
    // The search resumes after the match in the source, so inserted text is never matched again:
    // replacing "aa" by "a" in "aaa" gives "aa".
    pos = at + from.size();
    ++done;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// A negative maxsplit means no limit. fromRight changes the result only when the limit leaves some
// separators unsplit.
ValueList splitString(Interpreter& in, const std::string& s, const Value* sepV, int64_t maxsplit,
                      bool fromRight) {
  ValueList parts;
  if (!sepV || sepV->isNone()) {
    // Runs of whitespace separate; leading and trailing whitespace is dropped.
    std::vector<std::pair<size_t, size_t>> words;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size()) {
        size_t n = spaceAt(s, i);
        if (!n) break;
        i += n;
      }
      if (i >= s.size()) break;
      size_t j = i;
      while (j < s.size() && !spaceAt(s, j)) ++j;
      in.countIterations();
      words.emplace_back(i, j);
      i = j;
    }
    // The sign is tested before the cast, since a negative value would become a huge size_t.
    if (maxsplit < 0 || static_cast<size_t>(maxsplit) >= words.size()) {
      for (auto [b, e] : words) parts.emplace_back(s.substr(b, e - b));
      return parts;
    }
    size_t keep = static_cast<size_t>(maxsplit);
    if (!fromRight) {
      for (size_t k = 0; k < keep; ++k)
        parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
      // The remainder is copied verbatim, inner and trailing spaces included: "a  b  c " with a
      // limit of 1 gives "a" and "b  c ".
      parts.emplace_back(s.substr(words[keep].first));
    } else {
      // At least 1 here, because keep is smaller than the word count, so firstSplit - 1 is a valid
      // index. The head keeps its leading whitespace: "  a b c" with a limit of 1 gives "  a b"
      // and "c".
      size_t firstSplit = words.size() - keep;
      parts.emplace_back(s.substr(0, words[firstSplit - 1].second));
      for (size_t k = firstSplit; k < words.size(); ++k)
        parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
    }
    return parts;
  }
  const std::string& sep = needString(*sepV, "separator");
  // An empty separator would match at pos without moving it, and the loop below would not end when
  // maxsplit is negative.
  if (sep.empty()) throw TemplateError::render("empty separator");
  std::vector<std::string> pieces;
  if (!fromRight) {
    size_t pos = 0;
    int64_t n = 0;
    while (maxsplit < 0 || n < maxsplit) {
      size_t at = s.find(sep, pos);
      if (at == std::string::npos) break;
      in.countIterations();
      pieces.push_back(s.substr(pos, at - pos));
      pos = at + sep.size();
      ++n;
    }
    // The rest is added even when empty, so "a,b," gives "a", "b" and "", and an empty string
    // gives one empty piece.
    pieces.push_back(s.substr(pos));
  } else {
    size_t end = s.size();
    int64_t n = 0;
    while (maxsplit < 0 || n < maxsplit) {
      // Keeps the subtraction below from wrapping around when less text is left than the separator
      // is long.
      if (end < sep.size()) break;
      // The start position makes a match end at or before end. For "a,b,c" with a limit of 1, end
      // is 5 and the comma at 3 is found, giving "c"; the rest is "a,b".
      size_t at = s.rfind(sep, end - sep.size());
      if (at == std::string::npos) break;
      in.countIterations();
      pieces.push_back(s.substr(at + sep.size(), end - at - sep.size()));
      end = at;
      ++n;
    }
    pieces.push_back(s.substr(0, end));
    // Pieces were gathered from right to left.
    std::reverse(pieces.begin(), pieces.end());
  }
  for (auto& p : pieces) parts.emplace_back(std::move(p));
  return parts;
}

// Returns a reference rather than a copy, so v must stay alive while the result is used.
const std::string& needString(const Value& v, const char* what) {
  if (!v.isString())
    throw TemplateError::render(std::string(what) + " must be a string, not " + v.typeName());
  return v.asString();
}

// A bool passes as an integer, as in Python; floats and numeric strings are refused.
int64_t needInt(const Value& v, const char* what) {
  if (!v.isInt() && !v.isBool())
    throw TemplateError::render(std::string(what) + " must be an integer, not " + v.typeName());
  return v.asInt();
}

// Expands "{}", "{0}" and "{name}" fields, each with an optional "!r", "!s" or "!a" and an
// optional ":" pattern. Doubled braces stand for single ones.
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
      // The first "}" ends the field, so a pattern cannot contain a nested field.
      size_t close = format.find('}', i);
      if (close == std::string::npos)
        throw TemplateError::render("Single '{' encountered in format string");
      std::string field = format.substr(i + 1, close - i - 1);
      std::string conversion;
      // The pattern is cut off before "!" is looked for, so a "!" inside it is not taken as a
      // converter. "{0!r:>5}" yields the pattern ">5", then converter r and field "0".
      if (size_t colon = field.find(':'); colon != std::string::npos) {
        conversion = field.substr(colon + 1);
        field = field.substr(0, colon);
      }
      char converter = 0;
      if (field.size() >= 2 && field[field.size() - 2] == '!') {
        converter = field.back();
        if (converter != 'r' && converter != 's' && converter != 'a')
          throw TemplateError::render(std::string("Unknown conversion specifier ") + converter);
        field.resize(field.size() - 2);
      }
      const Value* v = nullptr;
      if (field.empty()) {
        if (autoIndex >= args.positional.size())
          throw TemplateError::render("Replacement index out of range");
        // Explicit indexes do not move this counter: "{} {0} {}" uses arguments 0, 0 and 1.
        v = &args.positional[autoIndex++];
      } else if (std::all_of(field.begin(), field.end(),
                             [](char d) { return d >= '0' && d <= '9'; })) {
        size_t idx = 0;
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), idx);
        // from_chars reports overflow instead of wrapping, so an oversized index cannot land on a
        // valid argument.
        if (ec != std::errc() || end != field.data() + field.size())
          throw TemplateError::render("Too many decimal digits in format string");
        if (idx >= args.positional.size())
          throw TemplateError::render("Replacement index out of range");
        v = &args.positional[idx];
      } else {
        // No early exit, so the last keyword wins if a name occurs twice.
        for (const auto& [k, val] : args.keywords)
          if (k == field) v = &val;
        if (!v) throw TemplateError::render("format: missing key '" + field + "'");
      }
      // Converting first makes the pattern apply to text, even when the argument is a number.
      if (converter == 's')
        out += formatWithPattern(Value(toStr(*v)), conversion);
      else if (converter)
        out += formatWithPattern(Value(toRepr(*v)), conversion);
      else
        out += formatWithPattern(*v, conversion);
      // The loop's own ++i then steps past the closing brace.
      i = close;
    } else if (c == '}') {
      // A lone "}" is written out as it stands, while a lone "{" is an error.
      if (i + 1 < format.size() && format[i + 1] == '}') ++i;
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

// Word characters as a Unicode-aware \w sees them: letters and digits; punctuation and symbol
// blocks (Latin-1 signs, general punctuation, arrows, CJK punctuation, emoji) are not.
bool isWordCodePoint(char32_t cp) {
  // The range check comes first because isalnum is only defined for unsigned char values and EOF.
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
  // Within these signs only the ordinal marks, the micro sign, superscript digits and fractions
  // count as word characters.
  if (cp >= 0xA0 && cp <= 0xBF)
    return cp == 0xAA || cp == 0xB5 || cp == 0xBA || cp == 0xB2 || cp == 0xB3 || cp == 0xB9 ||
           cp == 0xBC || cp == 0xBD || cp == 0xBE;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;
  if (cp >= 0x3000 && cp <= 0x303F) return false;
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  // The gaps between these ranges are the fullwidth digits and letters, which remain word
  // characters.
  if ((cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
      (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65))
    return false;
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;
  // Anything not excluded above counts as a word character, so a further symbol block has to be
  // added explicitly.
  return true;
}

}  // namespace corlith::jinja
