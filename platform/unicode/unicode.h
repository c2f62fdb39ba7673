// Unicode services on UTF-8 strings (utf8proc underneath).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corlith::unicode {

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string repairUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// User-perceived characters (extended grapheme clusters).
size_t graphemeCount(std::string_view s);
// The first `n` user-perceived characters of `s`.
std::string graphemePrefix(std::string_view s, size_t n);
// Byte offsets of every user-perceived character's start, followed by s.size().
std::vector<size_t> graphemeBoundaries(std::string_view s);
// The end of the user-perceived character that starts at `offset` (offset < s.size()),
// looking no further than the character after it.
size_t graphemeEnd(std::string_view s, size_t offset);

// The code points of a UTF-8 string (an invalid byte gives U+FFFD).
std::u32string scalars(std::string_view s);
// General categories: letters (L) and numbers (N), with or without marks (M).
bool isLetterOrNumber(char32_t cp);
bool isLetterMarkOrNumber(char32_t cp);
bool isDecimalDigit(char32_t cp);  // Nd
bool isNumber(char32_t cp);        // Nd, Nl, No
bool isMark(char32_t cp);          // Mn, Mc, Me
// Unicode's White_Space property: the spaces, tab, and the line and paragraph breaks.
// Inline: scanners ask it for every byte they pass.
inline bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// A-Z lowered, every other byte (UTF-8 included) kept: how names and keywords that are ASCII by
// definition (type names, dtype and format names) compare without regard to case.
inline std::string asciiLowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
// Printable as Python's str.isprintable() sees it: no controls, format characters,
// unassigned code points or separators other than the space.
bool isPrintable(char32_t cp);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

// One code point read from UTF-8. Malformed input (a stray continuation byte, a byte that
// starts no sequence, a truncated sequence, a bad continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF) reads as U+FFFD with `valid` false and `length` the
// maximal malformed part, at least one byte (the count Python's "replace" decoding uses).
struct Utf8CodePoint {
  char32_t value;
  size_t length;
  bool valid;
};
Utf8CodePoint decodeMultiByteUtf8At(std::string_view s, size_t offset);
// The code point whose encoding starts at byte `offset` (offset < s.size()).
inline Utf8CodePoint decodeUtf8At(std::string_view s, size_t offset) {
  auto c = static_cast<unsigned char>(s[offset]);
  return c < 0x80 ? Utf8CodePoint{c, 1, true} : decodeMultiByteUtf8At(s, offset);
}
// Byte offset just past the code point that starts at `offset` (s.size() from the end on).
size_t nextCodePoint(std::string_view s, size_t offset);
inline bool isUtf8ContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }
// Start of the code point that holds byte `offset` (offset < s.size()): at most three
// continuation bytes back, to a lead whose sequence reaches `offset`; otherwise `offset`
// itself (a stray continuation byte is a code point of its own).
size_t codePointStart(std::string_view s, size_t offset);
// The first code point boundary at or after `offset` (at most s.size()): a cut there
// splits no code point.
size_t codePointBoundaryFrom(std::string_view s, size_t offset);
// Code points as decodeUtf8At reads them, a malformed part counting as one.
size_t codePointCount(std::string_view s);
// Byte length of the first `n` code points (all of `s` when it has fewer).
size_t codePointPrefixLength(std::string_view s, size_t n);

}  // namespace corlith::unicode
