// Calls written as Python function calls with keyword arguments, optionally in a list:
// [get_weather(city='Paris', days=3), get_time(zone='UTC')].
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tools/parsers/structured_text_scanner.h"
#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class PythonicToolCallParser : public ToolCallParser {
 public:
  PythonicToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  // The first call of the list.
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // Every call of the list, in order: a list of two calls is two calls, never the first alone.
  std::vector<ToolCall> parseAll(const std::string& content,
                                 const std::optional<ToolSpecList>& tools) const override;
  // Every call of every start-tagged block.
  std::vector<ToolCall> parseEOS(const std::string& buffer,
                                 const std::optional<ToolSpecList>& tools) const override;
  // An end tag inside the list's quoted strings is their text.
  std::unique_ptr<ToolCallFrameFinder> frameFinder() const override;
  // At the end of the stream each start tag's list is read to its "]", its end tag or not.
  std::optional<std::vector<ToolCallEndOfStreamPart>> splitAtEndOfStream(
      const std::string& buffer) const override;

  std::vector<ToolCall> parseMultiple(std::string_view content,
                                      const std::optional<ToolSpecList>& tools) const;

  // Single and double quotes, no escape marker.
  static const StructuredTextScanner& scanner();

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

}  // namespace corlith
