// Small text helpers shared by the tool-calling code: white space as Unicode defines it,
// trimming, and character (grapheme) arithmetic on UTF-8 strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corlith::tooltext {

// Byte length of the white-space or line-break character at `i`, or 0.
size_t whitespaceLengthAt(std::string_view s, size_t i);
// The offset just past the white space that starts at `i` (`i` itself when there is none).
inline size_t skipWhitespace(std::string_view s, size_t i) {
  while (size_t w = whitespaceLengthAt(s, i)) i += w;
  return i;
}
bool isBlank(std::string_view s);  // empty or only white space
std::string_view trim(std::string_view s);
std::string_view trimLeading(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Removes every occurrence of `part`.
std::string removeAll(std::string_view s, std::string_view part);
// Finds `marker` in a text that arrives piece by piece, of which `tail` keeps the last bytes
// (fewer than the marker's) of the pieces before: the offset in `piece` just past the first
// occurrence, or none, with `tail` then holding the longest end of the text that begins one.
// Costs about a byte's look per byte of piece.
std::optional<size_t> findAcross(std::string& tail, std::string_view piece,
                                 std::string_view marker);

}  // namespace corlith::tooltext
