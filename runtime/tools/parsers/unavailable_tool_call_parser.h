// Stands in for a dialect whose parser is not built yet: it knows the dialect's tags, so the
// processor still frames (and rejects) its calls, but it reads no call.
#pragma once

#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class UnavailableToolCallParser : public ToolCallParser {
 public:
  UnavailableToolCallParser(ToolCallFormat format, std::optional<std::string> startTag,
                            std::optional<std::string> endTag, bool supportsBareJSON = false)
      : format_(format), startTag_(std::move(startTag)), endTag_(std::move(endTag)),
        supportsBareJSON_(supportsBareJSON) {}

  ToolCallFormat format() const { return format_; }
  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  bool supportsBareJSON() const override { return supportsBareJSON_; }
  std::optional<ToolCall> parse(const std::string&, const std::optional<ToolSpecList>&) const override {
    return std::nullopt;
  }

 private:
  ToolCallFormat format_;
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  bool supportsBareJSON_;
};

}  // namespace corlith
