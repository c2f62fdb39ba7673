// The plain JSON dialect: {"name": ..., "arguments": {...}}, normally framed by
// "<tool_call>" and "</tool_call>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class JSONToolCallParser : public ToolCallParser {
 public:
  JSONToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag,
                     bool supportsBareJSON)
      : startTag_(std::move(startTag)),
        endTag_(std::move(endTag)),
        supportsBareJSON_(supportsBareJSON) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  bool supportsBareJSON() const override { return supportsBareJSON_; }

  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // A JSON payload (no tags) to a call; also repairs one extra pair of outer braces.
  std::optional<ToolCall> parsePayload(std::string_view payload) const;
  // Exactly one JSON call object: name and arguments at the top level or under "function",
  // an optional "id", arguments as an object or a string holding one.
  static std::optional<ToolCall> parseToolCall(std::string_view utf8);

 private:
  std::optional<ToolCall> parseRedundantOuterBraces(std::string_view text) const;

  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  bool supportsBareJSON_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
};

}  // namespace corlith
