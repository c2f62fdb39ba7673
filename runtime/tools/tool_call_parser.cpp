#include "runtime/tools/tool_call_parser.h"

namespace corlith {

std::vector<ToolCall> ToolCallParser::parseAll(const std::string& content,
                                               const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls;
  if (auto call = parse(content, tools)) calls.push_back(std::move(*call));
  return calls;
}

std::vector<ToolCall> ToolCallParser::parseEOS(const std::string& buffer,
                                               const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls;
  std::optional<std::string> tag = startTag();
  if (!tag || tag->empty()) {
    return parseAll(buffer, tools);
  }
  size_t from = 0;
  while (from <= buffer.size()) {
    size_t at = buffer.find(*tag, from);
    std::string piece = buffer.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!piece.empty())
      for (auto& call : parseAll(piece, tools)) calls.push_back(std::move(call));
    if (at == std::string::npos) break;
    from = at + tag->size();
  }
  return calls;
}

}  // namespace corlith
