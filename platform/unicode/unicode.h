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

// The code points of a UTF-8 string (an invalid byte gives U+FFFD).
std::u32string scalars(std::string_view s);
// General categories: letters (L) and numbers (N), with or without marks (M).
bool isLetterOrNumber(char32_t cp);
bool isLetterMarkOrNumber(char32_t cp);
bool isDecimalDigit(char32_t cp);  // Nd
bool isNumber(char32_t cp);        // Nd, Nl, No
bool isMark(char32_t cp);          // Mn, Mc, Me
// Printable as Python's str.isprintable() sees it: no controls, format characters,
// unassigned code points or separators other than the space.
bool isPrintable(char32_t cp);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace corlith::unicode
