// Where a "<tool_call>" frame ends, with its JSON payload skipped as one object so that a
// "</tool_call>" inside a string does not close it.
#pragma once

#include <optional>
#include <string_view>

namespace corlith {

struct ToolCallFrameScanner {
  // The byte offset just past the closing "</tool_call>" of the frame that opens `text`, or
  // none when `text` does not open a frame, the payload is incomplete, or something other than
  // white space stands between a JSON payload and the closing tag.
  static std::optional<size_t> frameEnd(std::string_view text);
};

}  // namespace corlith
