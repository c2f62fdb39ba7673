/*
 * Walks text once from a given offset, tracking bracket depth, the open quote and a pending
 * backslash, and tells a visitor what it meets outside quotes and marker runs. The three public
 * searches are small visitors over that walk. They rely on one convention: an opener is reported
 * before the depth rises and a closer after it falls, so both brackets of an outermost group
 * arrive with depth 0.
 */
#include "runtime/tools/parsers/structured_text_scanner.h"

#include <algorithm>
#include <array>

#include "platform/unicode/unicode.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {
char closerOf(char opener) {
  switch (opener) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    default:
      return 0;
  }
}
bool isCloser(char c) { return c == ')' || c == ']' || c == '}'; }

}  // namespace

template <class Visitor>
void StructuredTextScanner::scan(std::string_view text, size_t from, char wanted,
                                 Visitor&& visit) const {
  size_t depth = 0;
  bool escaped = false;
  char openQuote = 0;
  const std::string_view marker =
      escapeMarker ? std::string_view(*escapeMarker) : std::string_view();
  // The bytes that change the walk or that the visitor looks for. Any other ASCII character
  // followed by an ASCII one is a character by itself that changes nothing, so runs of them
  // are stepped over without asking the cluster rules or the visitor.
  std::array<bool, 256> stops{};
  for (char c : {'(', ')', '[', ']', '{', '}', '\\', wanted})
    stops[static_cast<unsigned char>(c)] = true;
  for (char q : quotes) stops[static_cast<unsigned char>(q)] = true;
  if (!marker.empty()) stops[static_cast<unsigned char>(marker[0])] = true;
  for (size_t b = 0x80; b < 0x100; ++b) stops[b] = true;
  for (size_t pos = from; pos < text.size();) {
    // Skipping is off after a backslash because the escaped character must be consumed by itself.
    // With a backslash, an n and then a quote, the n would otherwise be skipped and the quote
    // taken as the escaped one.
    if (!escaped) {
      // Stops one short of a non-ASCII byte, since a combining mark there would join the character
      // before it.
      while (pos + 1 < text.size() && !stops[static_cast<unsigned char>(text[pos])] &&
             static_cast<unsigned char>(text[pos + 1]) < 0x80)
        ++pos;
      if (pos + 1 >= text.size() && pos < text.size() &&
          !stops[static_cast<unsigned char>(text[pos])])
        return;
    }
    // Markers count outside quotes. An unclosed one hides everything up to the end, so the walk
    // ends without another visit.
    if (!marker.empty() && !openQuote && text.substr(pos, marker.size()) == marker) {
      size_t close = text.find(marker, pos + marker.size());
      if (close == std::string_view::npos) return;
      pos = close + marker.size();
      continue;
    }
    size_t end = unicode::graphemeEnd(text, pos);
    char c = end - pos == 1 ? text[pos] : 0;
    size_t at = pos;
    pos = end;
    if (openQuote) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == openQuote)
        openQuote = 0;
      continue;
    }
    if (c && std::find(quotes.begin(), quotes.end(), c) != quotes.end()) {
      openQuote = c;
      continue;
    }
    Step step;
    if (closerOf(c)) {
      step = visit(at, c, depth);
      ++depth;
    } else if (isCloser(c)) {
      // A closer with no opener leaves the depth at 0 instead of wrapping below it.
      depth = depth ? depth - 1 : 0;
      step = visit(at, c, depth);
    } else {
      step = visit(at, c, depth);
    }
    if (step == Step::stop) return;
  }
}

std::vector<std::string_view> StructuredTextScanner::splitTopLevel(std::string_view text,
                                                                   char separator) const {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  scan(text, 0, separator, [&](size_t pos, char c, size_t depth) {
    if (depth == 0 && c == separator) {
      pieces.push_back(text.substr(start, pos - start));
      start = pos + 1;
    }
    return Step::goOn;
  });
  std::string_view rest = text.substr(std::min(start, text.size()));
  // "a,,b," gives "a", "" and "b": a blank piece is dropped at the end, not in the middle.
  if (!tooltext::isBlank(rest)) pieces.push_back(rest);
  return pieces;
}

std::optional<size_t> StructuredTextScanner::endOfGroup(std::string_view text,
                                                        size_t openedAt) const {
  if (openedAt >= text.size()) return std::nullopt;
  char closer = closerOf(text[openedAt]);
  if (!closer) return std::nullopt;
  std::optional<size_t> result;
  scan(text, openedAt, closer, [&](size_t pos, char c, size_t depth) {
    // The opener itself arrives with depth 0 and must be passed over. The next report at depth 0
    // is the bracket that ends the group: "(a]" stops at "]" with no result, while "([a))" matches
    // at offset 4, since inner kinds are not compared.
    if (depth != 0 || pos == openedAt) return Step::goOn;
    if (c == closer) {
      result = pos;
      return Step::stop;
    }
    return isCloser(c) ? Step::stop : Step::goOn;
  });
  return result;
}

std::optional<size_t> StructuredTextScanner::firstTopLevelIndex(char target,
                                                                std::string_view text) const {
  std::optional<size_t> result;
  scan(text, 0, target, [&](size_t pos, char c, size_t depth) {
    if (depth == 0 && c == target) {
      result = pos;
      return Step::stop;
    }
    return Step::goOn;
  });
  return result;
}

}  // namespace corlith
