// "<minimax:tool_call>" then invokes: "<invoke name=" NAME ">" with parameters
// "<parameter name=" KEY ">" value "</parameter>", "</invoke>"; "</minimax:tool_call>".
// A block may hold several invokes.
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class MiniMaxM2ToolCallParser : public ToolCallParser {
 public:
  MiniMaxM2ToolCallParser() = default;

  std::optional<std::string> startTag() const override { return "<minimax:tool_call>"; }
  std::optional<std::string> endTag() const override { return "</minimax:tool_call>"; }
  // The first invoke of the block.
  std::optional<ToolCall> parse(const std::string& content, const std::optional<ToolSpecList>& tools) const override;
  // Every invoke of the block, in order.
  std::vector<ToolCall> parseAll(const std::string& content, const std::optional<ToolSpecList>& tools) const override;
  std::optional<std::string> cutLastCall(const std::string& frame) const override;
};

}  // namespace corlith
