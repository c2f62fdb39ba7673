// The processor's view of the text recovery scanner: it stands in front of the processor and
// rescues calls written as plain text or in another dialect. A generation has at most one,
// and only when its tool list declares at least one name.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/tools/rejected_tool_call.h"
#include "runtime/tools/tool_call.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_policy.h"

namespace corlith {

class TextToolCallRecoveryScanner {
 public:
  struct Output {
    enum class Kind { text, protectedText, toolCall, rejected };
    Kind kind = Kind::text;
    std::string text;  // the text, or the raw text of a call or rejection
    std::optional<ToolCall> call;
    RejectedToolCall::Reason reason = RejectedToolCall::Reason::malformedSyntax;
    std::optional<std::string> toolName;
  };

  virtual ~TextToolCallRecoveryScanner() = default;

  // None without a tool list or without a declared name.
  static std::unique_ptr<TextToolCallRecoveryScanner> make(
      ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
      const std::optional<ToolSpecList>& tools,
      const std::optional<std::set<std::string>>& allowedToolNames,
      size_t maximumBufferedByteCount);

  // True when the chunk is ordinary text the processor may take as it is.
  virtual bool consumeIfPassThrough(const std::string& chunk) = 0;
  virtual std::vector<Output> process(const std::string& chunk) = 0;
  virtual std::vector<Output> finish() = 0;
  // Second readings of payloads the format's own parser could not read.
  virtual std::optional<ToolCall> recoverCompletePayload(const std::string& payload,
                                                         bool atEOS) = 0;
  virtual std::vector<ToolCall> recoverEOSPayloads(const std::string& text) = 0;
  // The recovery events written since the last call, one per rescued call, in order.
  virtual std::vector<ToolCallRecoveryEvent> takeEvents() = 0;
};

}  // namespace corlith
