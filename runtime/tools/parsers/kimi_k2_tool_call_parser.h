// The Kimi K2 section: "<|tool_calls_section_begin|>", per call "<|tool_call_begin|>"
// functions.NAME:INDEX "<|tool_call_argument_begin|>" {arguments} "<|tool_call_end|>", then
// "<|tool_calls_section_end|>". A section may hold several calls; the arguments are one JSON
// object each, so markers written inside its strings are its text.
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class KimiK2ToolCallParser : public ToolCallParser {
 public:
  KimiK2ToolCallParser() = default;

  std::optional<std::string> startTag() const override { return "<|tool_calls_section_begin|>"; }
  std::optional<std::string> endTag() const override { return "<|tool_calls_section_end|>"; }
  // The first call of the section.
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // Every call of the section, in order.
  std::vector<ToolCall> parseAll(const std::string& content,
                                 const std::optional<ToolSpecList>& tools) const override;
  std::unique_ptr<ToolCallFrameFinder> frameFinder() const override;
  // The calls, the text written between them, and calls that do not read.
  std::vector<ToolCallFramePart> readFrame(const std::string& frame,
                                           const std::optional<ToolSpecList>& tools) const override;
};

}  // namespace corlith
