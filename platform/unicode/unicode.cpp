/*
 * Normalizes, classifies and walks UTF-8 text, with utf8proc supplying the Unicode data and a
 * decoder of its own for the bytes. validSequence is the one judge of well-formed input: repair
 * and validation call it directly, while the code point and grapheme walks reach it through the
 * decoder, so they agree on which bytes are malformed. No state is kept between calls.
 */
#include "platform/unicode/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace corlith::unicode {

namespace {
std::string mapWith(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed and the null-terminated option is not set, so a zero byte doesn't end the
  // text.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string(s);  // not valid UTF-8: leave as is
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc, so it is released with free once copied.
  std::free(out);
  return result;
}

// ASCII text is the same in all four normalization forms, which lets them skip the library.
bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

std::string nfc(std::string_view s) {
  if (isAscii(s)) return std::string(s);
  return mapWith(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}
std::string nfd(std::string_view s) {
  if (isAscii(s)) return std::string(s);
  return mapWith(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
}
std::string nfkc(std::string_view s) {
  if (isAscii(s)) return std::string(s);
  return mapWith(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}
std::string nfkd(std::string_view s) {
  if (isAscii(s)) return std::string(s);
  return mapWith(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Normalization leaves ASCII alone, so two ASCII strings with different bytes can't turn out
  // equal.
  if (isAscii(a) && isAscii(b)) return false;
  // For example, C3 A9 and 65 CC 81 both compose to C3 A9 and compare equal.
  return nfc(a) == nfc(b);
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
// Length of the valid sequence starting at i, or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1), following the WHATWG/Unicode replacement practice.
size_t validSequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte alone; later bytes have the full range 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0) {
    need = 2;
    // A second byte below A0 would be an overlong form of a value under U+0800.
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC)
    need = 2;
  else if (c == 0xED) {
    need = 2;
    // ED A0 and up would encode the surrogates from U+D800 on.
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF)
    need = 2;
  else if (c == 0xF0) {
    need = 3;
    // A second byte below 90 would be an overlong form of a value under U+10000.
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4) {
    need = 3;
    // F4 90 and up would pass U+10FFFF.
    hi = 0x8F;
  } else
    return 0;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // The k bytes before this one fitted, and this one is read afresh as a possible start. In E2
      // 82 41 the check fails at k = 2, so two bytes are malformed and 41 is still read as "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}
}  // namespace

Utf8CodePoint decodeMultiByteUtf8At(std::string_view s, size_t offset) {
  size_t bad;
  size_t n = validSequence(s, offset, bad);
  if (!n) return {0xFFFD, bad, false};
  auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[offset + k]));
  };
  // The shift leaves the lead's payload bits: with n = 3 the mask is 0x0F, so E2 gives 2, then 82
  // makes it 0x82 and AC makes it 0x20AC.
  char32_t v = n == 1 ? b(0) : b(0) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (b(k) & 0x3F);
  return {v, n, true};
}

size_t nextCodePoint(std::string_view s, size_t offset) {
  return offset >= s.size() ? s.size() : offset + decodeUtf8At(s, offset).length;
}

size_t codePointStart(std::string_view s, size_t offset) {
  size_t b = offset;
  while (b > 0 && offset - b < 3 && isUtf8ContinuationByte(static_cast<unsigned char>(s[b]))) --b;
  // The byte is no continuation byte, or the text begins here.
  if (b == offset) return offset;
  // The byte found going back owns this one only if its sequence runs past it. In 41 80, offset 1
  // leads back to 0, whose length 1 ends at 1, so the 80 stands alone.
  return b + decodeUtf8At(s, b).length > offset ? b : offset;
}

size_t codePointBoundaryFrom(std::string_view s, size_t offset) {
  if (offset >= s.size()) return s.size();
  size_t start = codePointStart(s, offset);
  // Inside a code point the cut moves forward: offset 1 in E2 82 AC has its start at 0 and gives
  // 3.
  return start == offset ? offset : start + decodeUtf8At(s, start).length;
}

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeUtf8At(s, i).length;
  return n;
}

size_t codePointPrefixLength(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decodeUtf8At(s, i).length;
  return i;
}

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    size_t n = validSequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // One replacement stands for the whole malformed part, so the output can be longer or
      // shorter than the input.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    size_t n = validSequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

namespace {
// A code point for the grapheme and scalar walks, a malformed byte standing alone as U+FFFD.
std::pair<utf8proc_int32_t, size_t> scalarAt(std::string_view s, size_t i) {
  Utf8CodePoint c = decodeUtf8At(s, i);
  // A malformed part advances by one byte here, whatever its length. E2 82 at the end of the text
  // gives two U+FFFD, where codePointCount counts one.
  return {static_cast<utf8proc_int32_t>(c.value), c.valid ? c.length : 1};
}

// Byte offset after the first n grapheme clusters (or the string's size).
size_t graphemeBoundary(std::string_view s, size_t n, size_t* counted) {
  size_t count = 0, i = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  while (i < s.size()) {
    auto [cp, len] = scalarAt(s, i);
    // A prev of -1 marks the start of the text, where a cluster opens without a query. The state
    // carries what one pair of code points can't tell, such as the pairing of flag letters, so the
    // pairs must be fed in order.
    bool breakHere = prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state);
    if (breakHere) {
      // Stops at the start of cluster n + 1 and not when the count reaches n, so the marks that
      // follow the nth base character stay with it.
      if (count == n) break;
      ++count;
    }
    prev = cp;
    i += len;
  }
  if (counted) *counted = count;
  return i;
}
}  // namespace

size_t graphemeCount(std::string_view s) {
  size_t counted = 0;
  // This limit is out of reach, so the walk runs to the end and the count is the total.
  graphemeBoundary(s, static_cast<size_t>(-1), &counted);
  return counted;
}

std::string graphemePrefix(std::string_view s, size_t n) {
  return std::string(s.substr(0, graphemeBoundary(s, n, nullptr)));
}

std::vector<size_t> graphemeBoundaries(std::string_view s) {
  std::vector<size_t> out;
  size_t i = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  while (i < s.size()) {
    auto [cp, len] = scalarAt(s, i);
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) out.push_back(i);
    prev = cp;
    i += len;
  }
  // With the closing offset, k clusters give k + 1 entries; an empty string gives a single 0.
  out.push_back(s.size());
  return out;
}

size_t graphemeEnd(std::string_view s, size_t i) {
  // An ASCII character followed by another is one character by itself, but for CR LF.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // A non-ASCII byte next may begin a combining mark, so that case goes on to the full walk below.
  if (c < 0x80) {
    if (i + 1 >= s.size()) return s.size();
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d < 0x80) return c == '\r' && d == '\n' ? i + 2 : i + 1;
  }
  utf8proc_int32_t state = 0;
  auto [prev, length] = scalarAt(s, i);
  size_t j = i + length;
  while (j < s.size()) {
    auto [cp, len] = scalarAt(s, j);
    if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    prev = cp;
    j += len;
  }
  return j;
}

std::u32string scalars(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = scalarAt(s, i);
    out.push_back(static_cast<char32_t>(cp));
    i += len;
  }
  return out;
}

namespace {
// The flag decides for marks alone: U+0301 passes isLetterMarkOrNumber and fails isLetterOrNumber.
bool inCategories(char32_t cp, bool marks) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return marks;
    default:
      return false;
  }
}
}  // namespace

bool isLetterOrNumber(char32_t cp) { return inCategories(cp, false); }
bool isLetterMarkOrNumber(char32_t cp) { return inCategories(cp, true); }

bool isDecimalDigit(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

// Wider than isDecimalDigit: "½" is in category No, so it is a number but no decimal digit.
bool isNumber(char32_t cp) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

bool isPrintable(char32_t cp) {
  // The space is in category Zs, which the switch refuses, so it has to be let through first;
  // U+00A0 shares that category and stays unprintable.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool isMark(char32_t cp) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

}  // namespace corlith::unicode
