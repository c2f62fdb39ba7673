#include "runtime/tools/parsers/structured_text_scanner.h"

#include <algorithm>

#include "platform/unicode/unicode.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {
char closerOf(char opener) {
  switch (opener) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    default: return 0;
  }
}
bool isCloser(char c) { return c == ')' || c == ']' || c == '}'; }
}  // namespace

template <class Visitor>
void StructuredTextScanner::scan(std::string_view text, size_t from, Visitor&& visit) const {
  std::vector<size_t> bounds = unicode::graphemeBoundaries(text);
  size_t depth = 0;
  bool escaped = false;
  char openQuote = 0;
  const std::string_view marker = escapeMarker ? std::string_view(*escapeMarker) : std::string_view();
  auto k = std::lower_bound(bounds.begin(), bounds.end(), from);
  for (size_t i = k - bounds.begin(); i + 1 < bounds.size();) {
    size_t pos = bounds[i];
    std::string_view ch = text.substr(pos, bounds[i + 1] - pos);
    if (!marker.empty() && !openQuote && text.substr(pos, marker.size()) == marker) {
      size_t close = text.find(marker, pos + marker.size());
      if (close == std::string_view::npos) return;
      size_t resume = close + marker.size();
      i = std::lower_bound(bounds.begin(), bounds.end(), resume) - bounds.begin();
      continue;
    }
    char c = ch.size() == 1 ? ch[0] : 0;
    ++i;
    if (openQuote) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == openQuote) openQuote = 0;
      continue;
    }
    if (c && std::find(quotes.begin(), quotes.end(), c) != quotes.end()) {
      openQuote = c;
      continue;
    }
    Step step;
    if (closerOf(c)) {
      step = visit(pos, c, depth);
      ++depth;
    } else if (isCloser(c)) {
      depth = depth ? depth - 1 : 0;
      step = visit(pos, c, depth);
    } else {
      step = visit(pos, c, depth);
    }
    if (step == Step::stop) return;
  }
}

std::vector<std::string_view> StructuredTextScanner::splitTopLevel(std::string_view text, char separator) const {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  scan(text, 0, [&](size_t pos, char c, size_t depth) {
    if (depth == 0 && c == separator) {
      pieces.push_back(text.substr(start, pos - start));
      start = pos + 1;
    }
    return Step::goOn;
  });
  std::string_view rest = text.substr(std::min(start, text.size()));
  if (!tooltext::isBlank(rest)) pieces.push_back(rest);
  return pieces;
}

std::optional<size_t> StructuredTextScanner::endOfGroup(std::string_view text, size_t openedAt) const {
  if (openedAt >= text.size()) return std::nullopt;
  char closer = closerOf(text[openedAt]);
  if (!closer) return std::nullopt;
  std::optional<size_t> result;
  scan(text, openedAt, [&](size_t pos, char c, size_t depth) {
    if (depth != 0 || pos == openedAt) return Step::goOn;
    if (c == closer) {
      result = pos;
      return Step::stop;
    }
    return isCloser(c) ? Step::stop : Step::goOn;
  });
  return result;
}

std::optional<size_t> StructuredTextScanner::firstTopLevelIndex(char target, std::string_view text) const {
  std::optional<size_t> result;
  scan(text, 0, [&](size_t pos, char c, size_t depth) {
    if (depth == 0 && c == target) {
      result = pos;
      return Step::stop;
    }
    return Step::goOn;
  });
  return result;
}

}  // namespace corlith
