// Where a "<tool_call>" frame really ends: a JSON payload is skipped as one object and a
// function payload by the function-payload scanner, so a "</tool_call>" written inside a
// string or a parameter value does not close the frame.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/tool_call_parser.h"

namespace corlith {

struct ToolCallFrameScanner {
  // The byte offset just past the closing "</tool_call>" of the frame that opens `text`, or
  // none when `text` does not open a frame, the payload is incomplete, or something other than
  // white space stands between a JSON payload and the closing tag. A function payload that
  // broke, or is followed by anything but the closing tag, ends its frame where it stopped.
  static std::optional<size_t> frameEnd(std::string_view text) { return frameEnd(text, nullptr); }
  // At the end of the stream: a function payload whose parameter value never closed ends
  // with the first closing tag after that value.
  static std::optional<size_t> frameEndAtEndOfStream(std::string_view text);

  // The same answer for a frame that only grows between calls, each byte of a JSON or plain
  // payload looked at once (a function payload is read again). A new frame needs a new one.
  class Growing {
   public:
    std::optional<size_t> frameEnd(std::string_view text);

   private:
    enum class Payload { unknown, json, function, plain };
    Payload payload_ = Payload::unknown;
    size_t tracked_ = 0;
    std::optional<size_t> objectEnd_;  // of a JSON payload; of a plain frame, its end
    JSONLeadingObjectScanner::Tracker tracker_;
    // A function payload waiting inside a parameter value: where the value begins, and how far
    // the text has been searched for what may close it.
    std::optional<size_t> openValue_;
    size_t searched_ = 0;
  };

 private:
  // With `openValue`, set to where a parameter value begins when the frame waits inside it.
  static std::optional<size_t> frameEnd(std::string_view text, std::optional<size_t>* openValue);
};

// The frame finder of the dialects framed by "<tool_call>" and "</tool_call>".
class StructuralFrameFinder final : public ToolCallFrameFinder {
 public:
  std::optional<size_t> frameEnd(std::string_view text) override;
  std::optional<size_t> frameEndAtEndOfStream(std::string_view text) override {
    return ToolCallFrameScanner::frameEndAtEndOfStream(text);
  }

 private:
  ToolCallFrameScanner::Growing growing_;
  size_t seen_ = 0;
  bool recheck_ = false;
};

}  // namespace corlith
