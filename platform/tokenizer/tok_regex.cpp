/*
 * Wraps PCRE2 for the tokenizer: compiles a pattern once, then finds or replaces its matches in
 * UTF-8 text. A pattern can come in as PCRE2 syntax, as literal text to be quoted, or as
 * tokenizer-file syntax that is first rewritten; all three end in the one constructor. Matches are
 * reported as byte ranges in ascending order, without overlaps or empty ones, and the splitting
 * and replacing code builds on that.
 */
#include "platform/tokenizer/tok_regex.h"

// Has to precede the include, as it selects the 8-bit functions behind the generic pcre2 names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/unicode/unicode.h"

namespace corlith::tok {

// Owns the compiled code. The pointer stays null when compilation fails, and the destructor allows
// for that when the constructor throws.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(const std::string& pattern) : impl_(std::make_unique<Impl>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed explicitly, so a pattern may contain a zero byte. UTF matches by code
  // point, UCP gives classes such as \d and \w their Unicode meaning, and the last flag lets text
  // with malformed bytes be searched instead of refused.
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw TokenizerFileError::malformed("regex " + pattern + ": " + reinterpret_cast<char*>(buf));
  }
  // The result is not checked because JIT is just a speed-up; without it pcre2_match uses the
  // interpreter.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// Quotes the text so that "." matches a dot and nothing else, leaving and re-entering the quote
// around an embedded "\E". The result is already PCRE2 syntax and needs no translation.
Regex Regex::literal(const std::string& text) {
  std::string p = "\\Q";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\E") == 0) {
      p += "\\E\\\\E\\Q";
      ++i;
    } else {
      p += text[i];
    }
  }
  p += "\\E";
  return Regex(p);
}

namespace {

// Tokenizer files are written for Oniguruma's Ruby syntax, whose escapes differ from PCRE2's:
// \w is Alphabetic, marks, decimal digits and connector punctuation (outside a class also the
// Latin-1 superscripts and fractions), \s is Unicode White_Space, \h is a hex digit, and \uXXXX
// names a code point.
const std::string kWord = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}";
// These constants are class contents without brackets, so they can be placed inside a larger class
// or wrapped in one of their own.
const std::string kWordOutsideClass = kWord + "\\x{b2}\\x{b3}\\x{b9}\\x{bc}-\\x{be}";
const std::string kSpace =
    "\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}";
// The complement of kSpace, written out as ranges so that \S can be one member among others in a
// class. U+0085, for instance, falls between the ranges ending at 84 and starting at 86.
const std::string kNotSpace =
    "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{"
    "10ffff}";
const std::string kHex = "0-9a-fA-F";
// The complement of kHex for the same use: 3a to 40 is the gap between "9" and "A".
const std::string kNotHex = "\\x{0}-\\x{2f}\\x{3a}-\\x{40}\\x{47}-\\x{60}\\x{67}-\\x{10ffff}";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "\uXXXX" at i: the PCRE2 spelling, or empty.
std::string unicodeEscape(const std::string& p, size_t i) {
  if (p[i + 1] != 'u' || i + 6 > p.size()) return {};
  for (size_t k = i + 2; k < i + 6; ++k)
    if (!isHexDigit(p[k])) return {};
  return "\\x{" + p.substr(i + 2, 4) + "}";
}

}  // namespace

// Rewrites the pattern in one pass from left to right. Escapes are consumed as whole pairs, so an
// escaped bracket does not open a class, and what needs no change is copied.
Regex Regex::fromTokenizerPattern(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size());
  size_t i = 0;
  const size_t n = pattern.size();
  while (i < n) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < n) {
      char e = pattern[i + 1];
      if (e == 'Q') {  // quoted text runs to \E and is copied as is
        // patternSource produces such quotes for literal strings, whose backslashes and brackets
        // must not be translated. A quote without an end runs to the end of the pattern.
        size_t end = pattern.find("\\E", i + 2);
        end = end == std::string::npos ? n : end + 2;
        out.append(pattern, i, end - i);
        i = end;
        continue;
      }
      if (std::string u = unicodeEscape(pattern, i); !u.empty()) {
        out += u;
        i += 6;
        continue;
      }
      if (e == 'w')
        out += "[" + kWordOutsideClass + "]";
      else if (e == 'W')
        out += "[^" + kWordOutsideClass + "]";
      else if (e == 's')
        out += "[" + kSpace + "]";
      else if (e == 'S')
        out += "[^" + kSpace + "]";
      else if (e == 'h')
        out += "[" + kHex + "]";
      else if (e == 'H')
        out += "[^" + kHex + "]";
      else
        out.append(pattern, i, 2);
      i += 2;
      continue;
    }
    if (c != '[') {
      out += c;
      ++i;
      continue;
    }
    // A character class: its \w members are spelled out; a \W member turns the class into an
    // alternation, since a class cannot hold a negated set of properties.
    ++i;
    bool negated = i < n && pattern[i] == '^';
    if (negated) ++i;
    std::string body;
    bool nonWord = false;
    // A "]" directly after the opening, or after "^", is a member and does not close the class.
    bool first = true;
    while (i < n && (pattern[i] != ']' || first)) {
      first = false;
      char d = pattern[i];
      if (d == '\\' && i + 1 < n) {
        char e = pattern[i + 1];
        if (std::string u = unicodeEscape(pattern, i); !u.empty()) {
          body += u;
          i += 6;
          continue;
        }
        if (e == 'w')
          body += kWord;
        else if (e == 'W')
          nonWord = true;
        else if (e == 's')
          body += kSpace;
        else if (e == 'S')
          body += kNotSpace;
        else if (e == 'h')
          body += kHex;
        else if (e == 'H')
          body += kNotHex;
        else
          body.append(pattern, i, 2);
        i += 2;
        continue;
      }
      // A POSIX name such as [:alpha:] is copied whole, as its own "]" would otherwise end the
      // class too soon.
      if (d == '[' && i + 1 < n && pattern[i + 1] == ':') {
        size_t end = pattern.find(":]", i + 2);
        if (end != std::string::npos) {
          body.append(pattern, i, end + 2 - i);
          i = end + 2;
          continue;
        }
      }
      body += d;
      ++i;
    }
    ++i;  // the closing ']'
    if (!nonWord) {
      out += "[" + std::string(negated ? "^" : "") + body + "]";
    } else if (!negated) {
      // Either a non-word character or one of the remaining members: [\W_] becomes a choice
      // between a negated word class and [_].
      out += "(?:[^" + kWord + "]" + (body.empty() ? "" : "|[" + body + "]") + ")";
    } else {
      // Negating "non-word or member" means "word and not member". The lookahead checks the first
      // half without consuming, then one character is matched against the second: [^\W_] accepts
      // word characters except the underscore.
      out += "(?:(?=[" + kWord + "])" + (body.empty() ? "." : "[^" + body + "]") + ")";
    }
  }
  return Regex(out);
}

// Defined here because destroying or moving the unique_ptr needs the complete Impl. A moved-from
// Regex holds no code and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::vector<std::pair<size_t, size_t>> Regex::findAll(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  // Match state belongs to the call, so the compiled code is not changed by a search.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  size_t start = 0;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    // Searching from an offset in the full text, rather than in a shortened copy, lets lookbehinds
    // and word boundaries see what comes before. Any negative result, whether no match or an
    // error, ends the search with the ranges found so far.
    int rc = pcre2_match(impl_->code, subject, text.size(), start, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    size_t b = ov[0], e = ov[1];
    // Empty matches are not reported, but the start must still move or the same one would be found
    // again without end. For x* on "ax" the empty match at 0 moves the start to 1, where "x" is
    // found.
    if (e == b) {
      // Skip an empty match by one whole scalar.
      start = b < text.size() ? b + unicode::decodeUtf8At(text, b).length : b + 1;
      continue;
    }
    out.emplace_back(b, e);
    start = e;
  }
  pcre2_match_data_free(md);
  return out;
}

// The replacement is inserted as it stands, with no group references. The text between matches is
// copied unchanged, and without a match that is the whole text.
std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  std::string out;
  size_t last = 0;
  for (auto [b, e] : findAll(text)) {
    out.append(text.substr(last, b - last));
    out.append(replacement);
    last = e;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace corlith::tok
