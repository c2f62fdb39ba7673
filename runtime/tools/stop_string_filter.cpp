/*
 * Passes streamed text through and cuts it before the first stop string. process() joins the piece
 * to buffer_, looks for a match, and otherwise releases what cannot belong to a stop string, while
 * holdBackLength() sizes the tail that stays. After a stop, later pieces are swallowed. finish()
 * must be called at the end of the output, or a held tail is lost.
 */
#include "runtime/tools/stop_string_filter.h"

#include <algorithm>

#include "platform/unicode/unicode.h"

namespace corlith {

StopStringFilter::StopStringFilter(const std::set<std::string>& stopStrings) {
  for (const auto& s : stopStrings)
    if (!s.empty()) stopStrings_.push_back(s);
  std::stable_sort(stopStrings_.begin(), stopStrings_.end(),
                   [](const std::string& a, const std::string& b) {
                     size_t la = unicode::graphemeCount(a), lb = unicode::graphemeCount(b);
                     if (la != lb) return la > lb;
                     return a < b;
                   });
}

StopStringFilter::Result StopStringFilter::process(const std::string& piece) {
  if (stopped_) return {std::nullopt, true};
  if (stopStrings_.empty()) {
    if (piece.empty()) return {std::nullopt, false};
    return {piece, false};
  }
  buffer_ += piece;

  size_t earliest = std::string::npos;
  for (const auto& s : stopStrings_) {
    size_t at = buffer_.find(s);
    if (at != std::string::npos && at < earliest) earliest = at;  // ties keep the first in order
  }
  if (earliest != std::string::npos) {
    std::string before = buffer_.substr(0, earliest);
    buffer_.clear();
    stopped_ = true;
    if (before.empty()) return {std::nullopt, true};
    return {before, true};
  }

  // With the stop string "END" and the buffer "abEN", 2 bytes are kept and "ab" is released.
  size_t keep = holdBackLength();
  std::string released = buffer_.substr(0, buffer_.size() - keep);
  buffer_.erase(0, buffer_.size() - keep);
  if (released.empty()) return {std::nullopt, false};
  return {released, false};
}

size_t StopStringFilter::holdBackLength() const {
  std::vector<size_t> bufferBounds = unicode::graphemeBoundaries(buffer_);
  size_t bufferChars = bufferBounds.size() - 1;
  size_t bestBytes = 0, bestChars = 0;
  for (const auto& s : stopStrings_) {
    std::vector<size_t> stopBounds = unicode::graphemeBoundaries(s);
    size_t stopChars = stopBounds.size() - 1;
    size_t limit = std::min(stopChars - 1, bufferChars);
    // A match helps only if it is longer than the best so far, so the count runs down from the
    // longest proper prefix and ends at bestChars.
    for (size_t n = limit; n > bestChars; --n) {
      size_t tailStart = bufferBounds[bufferChars - n];
      size_t tailBytes = buffer_.size() - tailStart;
      if (tailBytes == stopBounds[n] &&
          buffer_.compare(tailStart, tailBytes, s, 0, tailBytes) == 0) {
        bestChars = n;
        bestBytes = tailBytes;
        break;
      }
    }
  }
  return bestBytes;
}

// A tail still held after the last piece turned out to be plain text. After a stop there is none,
// since process() cleared the buffer.
std::optional<std::string> StopStringFilter::finish() {
  if (stopStrings_.empty() || stopped_ || buffer_.empty()) return std::nullopt;
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

}  // namespace corlith
