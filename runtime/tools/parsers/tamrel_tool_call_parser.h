// The strict tamrel markup: one "<tamrel:invoke name=...>" per "<tamrel:function_calls>"
// block, with "<tamrel:parameter name=...>" value "</tamrel:parameter>" elements. Only
// declared functions are taken, and the parameters must satisfy the function's schema
// (required names, refused extras, value kinds); any violation refuses the whole call.
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class TAMRELToolCallParser : public ToolCallParser {
 public:
  TAMRELToolCallParser() = default;

  std::optional<std::string> startTag() const override { return "<tamrel:function_calls>"; }
  std::optional<std::string> endTag() const override { return "</tamrel:function_calls>"; }
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // Every block of the text, in order; text between blocks is ignored.
  std::vector<ToolCall> parseEOS(const std::string& buffer,
                                 const std::optional<ToolSpecList>& tools) const override;
};

}  // namespace corlith
