#include "runtime/tools/parsers/tool_call_frame_scanner.h"

#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<size_t> ToolCallFrameScanner::frameEnd(std::string_view text) {
  constexpr std::string_view open = "<tool_call>", close = "</tool_call>";
  if (!tooltext::startsWith(text, open)) return std::nullopt;
  size_t i = open.size();
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i < text.size() && text[i] == '{') {
    auto split = JSONLeadingObjectScanner{'{'}.splitLeadingObject(text.substr(i));
    if (!split) return std::nullopt;
    size_t j = i + split->object.size();
    while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
    if (text.substr(j, close.size()) == close) return j + close.size();
    return std::nullopt;
  }
  // Other payloads (function payloads included) end at the first closing tag.
  size_t at = text.find(close, i);
  if (at == std::string_view::npos) return std::nullopt;
  return at + close.size();
}

}  // namespace corlith
