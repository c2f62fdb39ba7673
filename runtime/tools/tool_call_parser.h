// The interface every text tool-call dialect parser implements.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/tools/tool_call.h"

namespace corlith {

class ToolCallParser {
 public:
  virtual ~ToolCallParser() = default;

  // The markers that open and close a call; absent when the dialect has none.
  virtual std::optional<std::string> startTag() const = 0;
  virtual std::optional<std::string> endTag() const = 0;
  // Whether a JSON object written without any tag may be a call.
  virtual bool supportsBareJSON() const { return false; }

  // One call's text (tags included or not) to at most one call. Never throws.
  virtual std::optional<ToolCall> parse(const std::string& content,
                                        const std::optional<ToolSpecList>& tools) const = 0;
  // Every call of one complete call text, in order; the default gives what parse gives.
  // Dialects that may write several calls in one frame override it.
  virtual std::vector<ToolCall> parseAll(const std::string& content, const std::optional<ToolSpecList>& tools) const;
  // For a frame whose end tag never came: the text of its last call when that call was cut
  // off before its own closing marker, none when every call in it is whole. Dialects that may
  // write several calls in one frame override it.
  virtual std::optional<std::string> cutLastCall(const std::string& frame) const {
    (void)frame;
    return std::nullopt;
  }
  // Everything still buffered at the end of the output, to every call in it, in order.
  // The default splits at each start tag and reads each non-empty piece with parseAll.
  virtual std::vector<ToolCall> parseEOS(const std::string& buffer,
                                         const std::optional<ToolSpecList>& tools) const;
};

}  // namespace corlith
