// The function-payload dialect, "<tool_call>" "<function=NAME>" ... "</function>"
// "</tool_call>"; any function name is taken.
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

// Takes its tags at construction and passes them to the scanner on each parse. Since parse is
// const and stores nothing, one object can serve many contents in turn.
class XMLFunctionParser : public ToolCallParser {
 public:
  // Either tag may be none and is then passed on as none.
  XMLFunctionParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

}  // namespace corlith
