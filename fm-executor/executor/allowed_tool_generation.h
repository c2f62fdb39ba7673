// The mode for a request that lets the model call tools: reasoning streams at once; answer text,
// tool calls and refused calls are collected and reported by the caller once generation ends. A
// model whose tool format has a token protocol is decoded by it; every other model through the
// text router (reasoning splitter and tool-call processor).
#pragma once

#include <optional>
#include <vector>

#include "fm-executor/executor/mode_request.h"
#include "fm-executor/response_events.h"
#include "fm-executor/tool_calling.h"
#include "runtime/generation/generation_events.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"
#include "runtime/tools/token_stream_decoder.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

struct AllowedToolGenerationResult {
  std::string responseText;
  std::vector<ToolCall> toolCalls;
  std::vector<RejectedToolCall> rejectedToolCalls;
  std::optional<GenerateCompletionInfo> completionInfo;  // the last one seen
  int64_t reasoningTokenCount = 0;
  bool endedInsideReasoning = false;
};

struct AllowedToolReasoning {
  ReasoningConfig config;
  bool primedInside = false;
};

// Throws RejectedToolCallError with the first refused call, after all reasoning was sent.
AllowedToolGenerationResult runAllowedToolGeneration(
    const LMInput& input, const ToolSpecList& toolSpecs,
    const std::optional<AllowedToolReasoning>& reasoning, const ModeRequest& request,
    const ModelContext& context, ExecutorChannel& channel);

// One protocol decoder event into the result (reasoning into the step's text); false on stop.
bool consumeProtocolEvent(const TokenStreamEvent& event, AllowedToolGenerationResult& result,
                          std::string& reasoningText);
// Router events into the result; the reasoning texts found, in order.
std::vector<std::string> consumeAllowedEvents(
    const std::vector<AllowedToolOutputRouter::Event>& events, AllowedToolGenerationResult& result);

// One tool-call event per call, in order, under the call's own id or a fresh UUID; the arguments
// as compact JSON text.
void emitAllowedToolCalls(const std::vector<ToolCall>& calls, const std::string& toolCallsEntryID,
                          ExecutorChannel& channel);

// One usage event from the completion record and the reasoning count; none without a record.
void emitAllowedUsage(const AllowedToolGenerationResult& result, const std::string& entryID,
                      ExecutorChannel& channel);

}  // namespace corlith
