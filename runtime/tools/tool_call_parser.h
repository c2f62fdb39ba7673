// The interface every text tool-call dialect parser implements.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tools/tool_call.h"

namespace corlith {

// Finds where a call frame ends in a text that opens with the frame's start tag and only grows
// between calls, looking at each new byte a bounded number of times. One finder per frame.
class ToolCallFrameFinder {
 public:
  virtual ~ToolCallFrameFinder() = default;
  // The offset just past the frame, or none while it is open.
  virtual std::optional<size_t> frameEnd(std::string_view text) = 0;
  // At the end of the stream, where a frame that never closed still ends, so that the text
  // after it is shown; none when the whole text belongs to the frame.
  virtual std::optional<size_t> frameEndAtEndOfStream(std::string_view text) {
    (void)text;
    return std::nullopt;
  }
};

// A finder that ends a frame at its first end tag; with `endsAtEndOfStream`, a frame the
// stream left open holds everything that came.
std::unique_ptr<ToolCallFrameFinder> endTagFrameFinder(std::optional<std::string> endTag,
                                                       bool endsAtEndOfStream);

// What a closed frame holds, in order: its calls, text written between them, call texts that
// do not read, and a call text cut off by the end of the stream.
struct ToolCallFramePart {
  enum class Kind { call, text, unreadable, incomplete };
  Kind kind = Kind::call;
  std::optional<ToolCall> call;
  std::string text;
};

// The calls among a frame's parts, in order.
std::vector<ToolCall> callsOf(std::vector<ToolCallFramePart> parts);

// What the text held at the end of the stream holds, for a dialect whose calls may lack a
// closing marker: text, complete call payloads (read by the parser's parseAll) and a payload
// cut off by the end of the stream.
struct ToolCallEndOfStreamPart {
  enum class Kind { text, payload, incomplete };
  Kind kind = Kind::text;
  std::string text;
};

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
  virtual std::vector<ToolCall> parseAll(const std::string& content,
                                         const std::optional<ToolSpecList>& tools) const;
  // The finder of a frame's end; the default ends it at the first end tag (none without one).
  virtual std::unique_ptr<ToolCallFrameFinder> frameFinder() const;
  // The parts of one closed frame; the default gives the calls of parseAll, or nothing.
  virtual std::vector<ToolCallFramePart> readFrame(const std::string& frame,
                                                   const std::optional<ToolSpecList>& tools) const;
  // The dialect's own reading of the text held at the end of the stream, or none when the
  // processor's generic reading serves.
  virtual std::optional<std::vector<ToolCallEndOfStreamPart>> splitAtEndOfStream(
      const std::string& buffer) const {
    (void)buffer;
    return std::nullopt;
  }
  // Everything still buffered at the end of the output, to every call in it, in order.
  // The default splits at each start tag and reads each non-empty piece with parseAll.
  virtual std::vector<ToolCall> parseEOS(const std::string& buffer,
                                         const std::optional<ToolSpecList>& tools) const;
};

}  // namespace corlith
