// Where a "<tool_call>" frame really ends: a JSON payload is skipped as one object and a
// function payload by the function-payload scanner, so a "</tool_call>" written inside a
// string or a parameter value does not close the frame.
#pragma once

#include <optional>
#include <string_view>

namespace corlith {

struct ToolCallFrameScanner {
  // The byte offset just past the closing "</tool_call>" of the frame that opens `text`, or
  // none when `text` does not open a frame, the payload is incomplete, or something other than
  // white space stands between a JSON payload and the closing tag. A function payload that
  // broke, or is followed by anything but the closing tag, ends its frame where it stopped.
  static std::optional<size_t> frameEnd(std::string_view text);
};

}  // namespace corlith
