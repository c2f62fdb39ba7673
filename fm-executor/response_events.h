// Writing one request's results into the framework's channel. Each operation first hands the
// matching event to the task-local generation observer, when one is bound, then sends the
// channel event and returns once it was taken. Text and tool-argument events carry no segment
// id and a token count of 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fm-executor/mlx_language_model.h"
#include "runtime/generation/generation_events.h"

namespace corlith {

using ExecutorChannel = fm::custom::LanguageModelExecutorGenerationChannel;

struct UsageRecord {
  ExecutorChannel::Usage::Input input;
  ExecutorChannel::Usage::Output output;
  bool operator==(const UsageRecord&) const = default;
};

// input = prompt + cached prompt tokens (cached = cached prompt tokens); output = generated
// tokens, reasoning = the smaller of generated tokens and `reasoningTokenCount`.
UsageRecord makeUsage(const GenerateCompletionInfo& info, int64_t reasoningTokenCount);

// A metadata update of the entry (observer `updateMetadata`, then `Event.response`).
void emitMetadata(ExecutorChannel::Metadata metadata, const std::optional<std::string>& entryID,
                  ExecutorChannel& channel);
// Response text (observer `appendText` with destination response).
void emitResponseText(const std::string& text, const std::string& entryID,
                      ExecutorChannel& channel);
// Reasoning text (observer `appendText` with destination reasoning, then `Event.reasoning`).
void emitReasoningText(const std::string& text, const std::string& entryID,
                       ExecutorChannel& channel);
// One tool call with its whole arguments text (observer `toolCall`, then `Event.toolCalls`).
void emitToolCall(const std::string& id, const std::string& name, const std::string& argumentsJSON,
                  const std::string& entryID, ExecutorChannel& channel);
// Usage with an empty metadata map (observer `updateUsage`, then `Event.response`).
void emitUsage(const UsageRecord& usage, const std::string& entryID, ExecutorChannel& channel);

}  // namespace corlith
