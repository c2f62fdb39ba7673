/*
 * Finds where a brace-delimited object closes, in a whole text or in one that arrives in pieces.
 * Tracker does the scan and keeps its depth and string state between calls, so a piece may end
 * anywhere, even inside an escape. splitLeadingObject runs a fresh Tracker over a whole text.
 * CallSkip::after rebuilds the state at the cut from the bytes already taken, and CallSkip::feed
 * goes on from there.
 */
#include "runtime/tools/json_leading_object_scanner.h"

#include "runtime/tools/tool_text.h"

namespace corlith {

// Fed `{"a}":1} x` it returns 8: the brace inside the string leaves depth alone, and the last one
// brings it from 1 to 0.
std::optional<size_t> JSONLeadingObjectScanner::Tracker::feed(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) {
    if (inString) {
      if (escaped) {
        escaped = false;
        continue;
      }
      // Inside a string only a quote or a backslash matters: jump to the first of them.
      size_t quote = piece.find('"', i);
      size_t until = quote == std::string_view::npos ? piece.size() : quote;
      size_t backslash = piece.substr(0, until).find('\\', i);
      i = backslash == std::string_view::npos ? until : backslash;
      // Neither character is left in this piece; inString stays set for the next one.
      if (i == piece.size()) break;
      if (piece[i] == '\\')
        escaped = true;
      else
        inString = false;
      continue;
    }
    char c = piece[i];
    if (c == '"')
      inString = true;
    else if (c == '{')
      ++depth;
    else if (c == '}' && --depth == 0)
      return i + 1;
  }
  return std::nullopt;
}

std::optional<JSONLeadingObjectScanner::CallSkip> JSONLeadingObjectScanner::CallSkip::after(
    std::string_view taken, std::string_view marker) {
  size_t lastEnd = 0;
  for (size_t at = taken.find('{'); at != std::string_view::npos; at = taken.find('{', lastEnd)) {
    CallSkip skip;
    std::optional<size_t> close = skip.tracker.feed(taken.substr(at));
    // This object is still open at the cut, so its tracker goes out with the depth and string
    // state reached there.
    if (!close) return skip;
    lastEnd = at + *close;
  }
  std::string_view tail = taken.substr(lastEnd);
  bool opened = tooltext::contains(tail, marker);
  // The cut may fall inside the marker itself: with marker "[CALL]", a tail ending in "[CA"
  // matches at n = 3.
  for (size_t n = std::min(tail.size(), marker.size() - 1); !opened && n > 0; --n)
    opened = tail.substr(tail.size() - n) == marker.substr(0, n);
  if (!opened) return std::nullopt;
  CallSkip skip;
  skip.seeking = true;
  return skip;
}

std::optional<size_t> JSONLeadingObjectScanner::CallSkip::feed(std::string_view piece) {
  size_t from = 0;
  if (seeking) {
    from = piece.find('{');
    if (from == std::string_view::npos) return std::nullopt;
    seeking = false;
    tracker = {};
  }
  std::optional<size_t> close = tracker.feed(piece.substr(from));
  if (!close) return std::nullopt;
  // The tracker counted from the brace, so `from` is added back: "x {}" gives 2 + 2 = 4.
  return from + *close;
}

std::optional<JSONLeadingObjectScanner::Split> JSONLeadingObjectScanner::splitLeadingObject(
    std::string_view text) const {
  size_t i = 0;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size() || text[i] != startCharacter) return std::nullopt;
  Tracker tracker;
  std::optional<size_t> close = tracker.feed(text.substr(i));
  if (!close) return std::nullopt;
  return Split{std::string(text.substr(i, *close)), std::string(text.substr(i + *close))};
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(
    std::string_view text) const {
  size_t i = 0;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size()) return PrefixState::notAnObject;
  return evaluatePrefix(text, i);
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(
    std::string_view text, size_t from) const {
  size_t i = from;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size() || text[i] != startCharacter) return PrefixState::notAnObject;
  ++i;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  // "{" alone is undecided, `{"` and "{}" start an object, and "{a" does not.
  if (i >= text.size()) return PrefixState::undecided;
  if (text[i] == '"' || text[i] == '}') return PrefixState::objectStart;
  return PrefixState::notAnObject;
}

}  // namespace corlith
