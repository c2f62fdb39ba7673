// Calls written as a bare JSON object, optionally after "<|python_tag|>", or failing that in
// pythonic call syntax. No tags: the processor finds these calls as bare JSON.
#pragma once

#include <string_view>

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

// The marker Llama 3.1 writes before an inline call.
inline constexpr std::string_view kLlama3PythonTag = "<|python_tag|>";

class Llama3ToolCallParser : public ToolCallParser {
 public:
  Llama3ToolCallParser() = default;

  std::optional<std::string> startTag() const override { return std::nullopt; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  bool supportsBareJSON() const override { return true; }

  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // Also takes a JSON array of call objects.
  std::vector<ToolCall> parseEOS(const std::string& buffer,
                                 const std::optional<ToolSpecList>& tools) const override;
};

}  // namespace corlith
