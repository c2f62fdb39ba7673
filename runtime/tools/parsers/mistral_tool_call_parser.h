// "[TOOL_CALLS]" name, optionally "[CALL_ID]" and an id, then "[ARGS]" and a JSON object. A
// marker repeated with nothing between opens one call.
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class MistralToolCallParser : public ToolCallParser {
 public:
  MistralToolCallParser() = default;

  std::optional<std::string> startTag() const override { return "[TOOL_CALLS]"; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // The held calls, each through its arguments' object, and the text between them.
  std::optional<std::vector<ToolCallEndOfStreamPart>> splitAtEndOfStream(
      const std::string& buffer) const override;
};

}  // namespace corlith
