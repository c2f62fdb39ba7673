// "[TOOL_CALLS]" name, optionally "[CALL_ID]" and an id, then "[ARGS]" and a JSON object.
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class MistralToolCallParser : public ToolCallParser {
 public:
  MistralToolCallParser() = default;

  std::optional<std::string> startTag() const override { return "[TOOL_CALLS]"; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  std::optional<ToolCall> parse(const std::string& content, const std::optional<ToolSpecList>& tools) const override;
};

}  // namespace corlith
