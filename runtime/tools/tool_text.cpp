#include "runtime/tools/tool_text.h"

#include <algorithm>

#include "platform/unicode/unicode.h"

namespace corlith::tooltext {

size_t whitespaceLengthAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  unicode::Utf8CodePoint c = unicode::decodeUtf8At(s, i);
  return unicode::isWhiteSpace(c.value) ? c.length : 0;
}

bool isBlank(std::string_view s) { return trim(s).empty(); }

std::string_view trimLeading(std::string_view s) {
  size_t i = 0;
  while (size_t n = whitespaceLengthAt(s, i)) i += n;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeading(s);
  // Walk back from the end over white space only, so that trimming costs the white space
  // and not the text: step to the start of the last code point and see whether it is one.
  size_t end = s.size();
  while (end > 0) {
    size_t start = unicode::codePointStart(s, end - 1);
    size_t w = whitespaceLengthAt(s, start);
    if (w == 0 || start + w != end) break;
    end = start;
  }
  return s.substr(0, end);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string removeAll(std::string_view s, std::string_view part) {
  if (part.empty()) return std::string(s);
  std::string out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(part, from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(from, at - from));
    from = at + part.size();
  }
  out.append(s.substr(from));
  return out;
}

std::optional<size_t> findAcross(std::string& tail, std::string_view piece,
                                 std::string_view marker) {
  if (marker.empty()) return 0;
  // While bytes that may begin the marker are held, the piece is read byte by byte: each byte
  // extends them, completes the marker, or drops their front until they begin it again.
  size_t i = 0;
  while (!tail.empty() && i < piece.size()) {
    tail.push_back(piece[i++]);
    if (tail == marker) {
      tail.clear();
      return i;
    }
    size_t drop = 0;
    while (drop < tail.size() && !startsWith(marker, std::string_view(tail).substr(drop))) ++drop;
    tail.erase(0, drop);
  }
  if (!tail.empty() || i == piece.size()) return std::nullopt;
  std::string_view rest = piece.substr(i);
  if (size_t at = rest.find(marker); at != std::string_view::npos) return i + at + marker.size();
  // Nothing held: only the piece's end may begin the marker (its longest such end is kept).
  for (size_t k = std::min(rest.size(), marker.size() - 1); k > 0; --k) {
    if (rest[rest.size() - k] == marker[0] && startsWith(marker, rest.substr(rest.size() - k))) {
      tail.assign(rest.substr(rest.size() - k));
      break;
    }
  }
  return std::nullopt;
}

}  // namespace corlith::tooltext
