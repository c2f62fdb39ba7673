// Qwen 3.5: a function payload or a JSON call object inside "<tool_call>" ... "</tool_call>";
// only declared tools are taken.
#pragma once

#include "runtime/tools/parsers/json_tool_call_parser.h"
#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class Qwen35ToolCallParser : public ToolCallParser {
 public:
  Qwen35ToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : startTag_(startTag),
        endTag_(endTag),
        jsonParser_(std::move(startTag), std::move(endTag), false) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  JSONToolCallParser jsonParser_;
};

}  // namespace corlith
