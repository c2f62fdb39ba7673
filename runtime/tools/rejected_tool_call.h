// A tool call the runtime refused: why, in which dialect, what could be read of it, and a
// bounded preview of the raw text (head and tail, cut at character boundaries).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json_value.h"
#include "runtime/tools/tool_call_format.h"

namespace corlith {

class RejectedToolCall {
 public:
  enum class Reason {
    malformedSyntax,
    incompleteOutput,
    missingToolName,
    undeclaredTool,
    invalidArguments,
    resourceLimitExceeded,
  };
  static constexpr std::array<Reason, 6> kAllReasons = {
      Reason::malformedSyntax, Reason::incompleteOutput, Reason::missingToolName,
      Reason::undeclaredTool,  Reason::invalidArguments, Reason::resourceLimitExceeded};
  static std::string_view rawValue(Reason reason);
  static std::optional<Reason> reasonFromRawValue(std::string_view raw);

  static constexpr int defaultPreviewByteLimit = 32768;

  struct Preview {
    std::string text;
    size_t byteCount = 0;  // of the whole input
    bool truncated = false;
  };
  // The whole text when it fits; otherwise the longest prefix of whole characters within half
  // the limit (rounded down) followed directly by the longest suffix within the rest.
  static Preview makePreview(std::string_view text, int byteLimit);

  RejectedToolCall(Reason reason, ToolCallFormat format, std::optional<std::string> toolName,
                   std::optional<std::string> callID, std::string_view rawText,
                   std::optional<std::string> detail,
                   int previewByteLimit = defaultPreviewByteLimit);

  Reason reason() const { return reason_; }
  ToolCallFormat format() const { return format_; }
  const std::optional<std::string>& toolName() const { return toolName_; }
  const std::optional<std::string>& callID() const { return callID_; }
  const std::string& rawTextPreview() const { return rawTextPreview_; }
  size_t rawTextByteCount() const { return rawTextByteCount_; }
  bool isPreviewTruncated() const { return isPreviewTruncated_; }
  const std::optional<std::string>& detail() const { return detail_; }

  // Keys "reason", "format", "toolName", "callID", "rawTextPreview", "rawTextByteCount",
  // "isPreviewTruncated", "detail"; the optional three only when present. Decoding takes every
  // field as written and throws JSONError::dataCorrupted on a missing or wrong-typed key.
  JSONValue toJSON() const;
  static RejectedToolCall fromJSON(const JSONValue& value);

  bool operator==(const RejectedToolCall& other) const;
  size_t hash() const;

 private:
  RejectedToolCall() = default;

  Reason reason_ = Reason::malformedSyntax;
  ToolCallFormat format_ = ToolCallFormat::json;
  std::optional<std::string> toolName_;
  std::optional<std::string> callID_;
  std::string rawTextPreview_;
  size_t rawTextByteCount_ = 0;
  bool isPreviewTruncated_ = false;
  std::optional<std::string> detail_;
};

// For callers that want a rejected call to be fatal.
class RejectedToolCallError : public Error {
 public:
  explicit RejectedToolCallError(RejectedToolCall rejection);
  const RejectedToolCall& rejection() const { return rejection_; }
  std::string rendering() const override { return message(); }
  bool operator==(const RejectedToolCallError& other) const {
    return rejection_ == other.rejection_;
  }

 private:
  RejectedToolCall rejection_;
};

}  // namespace corlith
