#include "runtime/tools/parsers/tool_call_frame_scanner.h"

#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/parsers/qwen_xml_payload_scanner.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {
constexpr std::string_view kClose = "</tool_call>";

std::optional<size_t> closingTagAfter(std::string_view text, size_t j) {
  while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
  if (text.substr(j, kClose.size()) == kClose) return j + kClose.size();
  return std::nullopt;
}
}  // namespace

std::optional<size_t> ToolCallFrameScanner::frameEnd(std::string_view text) {
  constexpr std::string_view open = "<tool_call>";
  if (!tooltext::startsWith(text, open)) return std::nullopt;
  size_t i = open.size();
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(i);
  if (rest[0] == '{') {
    auto split = JSONLeadingObjectScanner{'{'}.splitLeadingObject(rest);
    if (!split) return std::nullopt;
    return closingTagAfter(text, i + split->object.size());
  }
  constexpr std::string_view functionOpen = QwenXMLPayloadScanner::functionOpen;
  if (tooltext::startsWith(rest, functionOpen)) {
    auto result = QwenXMLPayloadScanner::scan(rest, false, true);
    if (result.kind == QwenXMLPayloadScanner::ScanResult::Kind::needMore) return std::nullopt;
    // A function frame cannot go on once its payload broke, or once something other than the
    // closing tag follows the payload: it ends there (with a closing tag that directly follows),
    // and the text after it is read anew instead of waiting for a close that never comes.
    size_t end = i + (result.kind == QwenXMLPayloadScanner::ScanResult::Kind::malformed ? result.consumed
                                                                                          : result.payload.end);
    if (auto close = closingTagAfter(text, end)) return *close;
    size_t j = end;
    while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
    std::string_view after = text.substr(j);
    if (after.size() < kClose.size() && tooltext::startsWith(kClose, after)) return std::nullopt;
    return end;
  }
  // The text ends inside the function tag: wait.
  if (rest.size() < functionOpen.size() && tooltext::startsWith(functionOpen, rest)) return std::nullopt;
  size_t at = text.find(kClose, i);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kClose.size();
}

}  // namespace corlith
