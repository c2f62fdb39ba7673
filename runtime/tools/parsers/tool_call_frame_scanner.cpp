#include "runtime/tools/parsers/tool_call_frame_scanner.h"

#include <algorithm>

#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/parsers/qwen_xml_payload_scanner.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {
constexpr std::string_view kClose = "</tool_call>";

constexpr std::string_view kOpen = "<tool_call>";

std::optional<size_t> closingTagAfter(std::string_view text, size_t j) {
  while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
  if (text.substr(j, kClose.size()) == kClose) return j + kClose.size();
  return std::nullopt;
}

// After a JSON payload that ends at `objectEnd`: the closing tag that follows it, or, with text
// between them, the first closing tag (the frame is broken but ends there) or, when a new frame
// opens first, just before that frame. `from` is where the search for them may start.
std::optional<size_t> endAfterObject(std::string_view text, size_t objectEnd, size_t from) {
  if (auto close = closingTagAfter(text, objectEnd)) return close;
  size_t j = objectEnd;
  while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
  if (tooltext::startsWith(kClose, text.substr(j))) return std::nullopt;
  from = std::max(from, objectEnd);
  size_t close = text.find(kClose, from), open = text.find(kOpen, from);
  if (open < close) return open;
  if (close != std::string_view::npos) return close + kClose.size();
  return std::nullopt;
}
}  // namespace

std::optional<size_t> ToolCallFrameScanner::frameEnd(std::string_view text,
                                                     std::optional<size_t>* openValue) {
  constexpr std::string_view open = "<tool_call>";
  if (!tooltext::startsWith(text, open)) return std::nullopt;
  size_t i = open.size();
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(i);
  if (rest[0] == '{') {
    auto split = JSONLeadingObjectScanner{'{'}.splitLeadingObject(rest);
    if (!split) return std::nullopt;
    return endAfterObject(text, i + split->object.size(), i + split->object.size());
  }
  constexpr std::string_view functionOpen = QwenXMLPayloadScanner::functionOpen;
  if (tooltext::startsWith(rest, functionOpen)) {
    auto result = QwenXMLPayloadScanner::scan(rest, false, true);
    if (result.kind == QwenXMLPayloadScanner::ScanResult::Kind::needMore) {
      if (openValue && result.openValue) *openValue = i + *result.openValue;
      return std::nullopt;
    }
    // A function frame cannot go on once its payload broke, or once something other than the
    // closing tag follows the payload: it ends there (with a closing tag that directly follows),
    // and the text after it is read anew instead of waiting for a close that never comes.
    size_t end = i + (result.kind == QwenXMLPayloadScanner::ScanResult::Kind::malformed
                          ? result.consumed
                          : result.payload.end);
    if (auto close = closingTagAfter(text, end)) return *close;
    size_t j = end;
    while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
    std::string_view after = text.substr(j);
    if (after.size() < kClose.size() && tooltext::startsWith(kClose, after)) return std::nullopt;
    return end;
  }
  // The text ends inside the function tag: wait.
  if (rest.size() < functionOpen.size() && tooltext::startsWith(functionOpen, rest))
    return std::nullopt;
  size_t at = text.find(kClose, i);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kClose.size();
}

std::optional<size_t> ToolCallFrameScanner::Growing::frameEnd(std::string_view text) {
  constexpr std::string_view open = "<tool_call>";
  constexpr std::string_view functionOpen = QwenXMLPayloadScanner::functionOpen;
  if (payload_ == Payload::unknown) {
    if (!tooltext::startsWith(text, open)) return std::nullopt;
    size_t i = open.size();
    while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
    if (i >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(i);
    // The text ends inside the function tag: wait.
    if (rest[0] != '{' && rest.size() < functionOpen.size() &&
        tooltext::startsWith(functionOpen, rest))
      return std::nullopt;
    payload_ = rest[0] == '{'                             ? Payload::json
               : tooltext::startsWith(rest, functionOpen) ? Payload::function
                                                          : Payload::plain;
    tracked_ = i;
  }
  if (payload_ == Payload::plain) {
    // Anything else ends at the first closing tag: searched once, from where the last search
    // could not yet see a whole one.
    if (objectEnd_) return objectEnd_;
    size_t from =
        std::max(tracked_, searched_ >= kClose.size() ? searched_ - kClose.size() + 1 : 0);
    searched_ = text.size();
    size_t at = text.find(kClose, from);
    if (at == std::string_view::npos) return std::nullopt;
    objectEnd_ = at + kClose.size();
    return objectEnd_;
  }
  if (payload_ == Payload::function) {
    if (openValue_) {
      // Only a parameter's or the function's closer, or a new frame's opening, can move a scan
      // that waits inside a value; without one among the new bytes, the answer stands.
      size_t from =
          std::max(*openValue_, searched_ > kClose.size() ? searched_ - kClose.size() : 0);
      std::string_view fresh = text.substr(from);
      searched_ = text.size();
      if (fresh.find(QwenXMLPayloadScanner::parameterClose) == std::string_view::npos &&
          fresh.find(QwenXMLPayloadScanner::functionClose) == std::string_view::npos &&
          fresh.find(open) == std::string_view::npos &&
          fresh.find(kClose) == std::string_view::npos)
        return std::nullopt;
      openValue_.reset();
    }
    std::optional<size_t> end = ToolCallFrameScanner::frameEnd(text, &openValue_);
    searched_ = text.size();
    return end;
  }
  if (!objectEnd_) {
    std::optional<size_t> close = tracker_.feed(text.substr(tracked_));
    if (close) objectEnd_ = tracked_ + *close;
    tracked_ = text.size();
    if (!objectEnd_) return std::nullopt;
    searched_ = *objectEnd_;
  }
  // Text after the object is searched once for the tags that may end the frame.
  size_t from = searched_ > kClose.size() ? searched_ - kClose.size() : 0;
  searched_ = text.size();
  return endAfterObject(text, *objectEnd_, from);
}

std::optional<size_t> ToolCallFrameScanner::frameEndAtEndOfStream(std::string_view text) {
  constexpr std::string_view open = "<tool_call>";
  if (!tooltext::startsWith(text, open)) return std::nullopt;
  size_t i = open.size();
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  std::string_view rest = text.substr(i);
  if (!tooltext::startsWith(rest, QwenXMLPayloadScanner::functionOpen)) return std::nullopt;
  // A parameter value left open: the frame ends with the first function or frame closer after
  // it (and a frame closer right after a function closer).
  auto result = QwenXMLPayloadScanner::scan(rest, false, true);
  if (result.kind != QwenXMLPayloadScanner::ScanResult::Kind::needMore || !result.openValue)
    return std::nullopt;
  size_t value = i + *result.openValue;
  size_t function = text.find(QwenXMLPayloadScanner::functionClose, value),
         frame = text.find(kClose, value);
  if (function < frame) {
    size_t end = function + QwenXMLPayloadScanner::functionClose.size();
    return closingTagAfter(text, end).value_or(end);
  }
  if (frame == std::string_view::npos) return std::nullopt;
  return frame + kClose.size();
}

std::optional<size_t> StructuralFrameFinder::frameEnd(std::string_view text) {
  // The frame can only end on a ">" (its own or the closing tag's), or, after a closed
  // function payload, on whatever follows it: until one comes the answer stands.
  bool mayEnd = recheck_ || text.find('>', seen_) != std::string_view::npos;
  seen_ = text.size();
  if (!mayEnd) return std::nullopt;
  std::optional<size_t> end = growing_.frameEnd(text);
  size_t gt = text.rfind('>');
  size_t j = gt == std::string_view::npos ? text.size() : gt + 1;
  while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
  recheck_ = !end && gt != std::string_view::npos && tooltext::startsWith(kClose, text.substr(j));
  return end;
}

}  // namespace corlith
