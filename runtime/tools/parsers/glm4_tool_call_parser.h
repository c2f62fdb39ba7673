// "<tool_call>" name, then "<arg_key>"k"</arg_key>" "<arg_value>"v"</arg_value>" pairs,
// "</tool_call>".
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class GLM4ToolCallParser : public ToolCallParser {
 public:
  GLM4ToolCallParser() = default;

  std::optional<std::string> startTag() const override { return "<tool_call>"; }
  std::optional<std::string> endTag() const override { return "</tool_call>"; }
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // As the default, except that a call cut off inside a pair (no closing tag, a pair left
  // open) is no call: its last argument would be lost.
  std::vector<ToolCall> parseEOS(const std::string& buffer,
                                 const std::optional<ToolSpecList>& tools) const override;
};

}  // namespace corlith
