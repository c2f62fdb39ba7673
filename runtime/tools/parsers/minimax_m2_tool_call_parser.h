// "<minimax:tool_call>" then invokes: "<invoke name=" NAME ">" with parameters
// "<parameter name=" KEY ">" value "</parameter>", "</invoke>"; "</minimax:tool_call>".
// A block may hold several invokes.
#pragma once

#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class MiniMaxM2ToolCallParser : public ToolCallParser {
 public:
  MiniMaxM2ToolCallParser() = default;

  std::optional<std::string> startTag() const override { return "<minimax:tool_call>"; }
  std::optional<std::string> endTag() const override { return "</minimax:tool_call>"; }
  // The first invoke of the block.
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // Every invoke of the block, in order.
  std::vector<ToolCall> parseAll(const std::string& content,
                                 const std::optional<ToolSpecList>& tools) const override;
  // A block the stream left open is read as it stands: its whole invokes, a cut last one.
  std::unique_ptr<ToolCallFrameFinder> frameFinder() const override;
  // The invokes, the text written between them, and invokes that do not read.
  std::vector<ToolCallFramePart> readFrame(const std::string& frame,
                                           const std::optional<ToolSpecList>& tools) const override;
};

}  // namespace corlith
