/*
 * Runs one generation in which the model may call tools, and sorts its output into reasoning,
 * answer text, tool calls and refused calls. Tokens go either straight into a protocol decoder or,
 * when the format has none, through the detokenizer into the text router; both fill the same
 * result. Reasoning is sent to the channel while tokens arrive, and the rest waits in the result.
 * The caller then passes that result to the emit functions for tool calls and usage.
 */
#include "fm-executor/executor/allowed_tool_generation.h"

#include "fm-executor/executor/generation_support.h"
#include "fm-executor/executor/reasoning_decisions.h"
#include "fm-executor/sampling_parameters.h"
#include "platform/concurrency/cancellation.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid_string.h"
#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/tools/rejected_tool_call.h"

namespace corlith {

// Reasoning goes into the caller's string instead of the channel, so the events of one token are
// sent together. A protocol error is only logged and decoding goes on.
bool consumeProtocolEvent(const TokenStreamEvent& event, AllowedToolGenerationResult& result,
                          std::string& reasoningText) {
  switch (event.kind) {
    case TokenStreamEvent::Kind::reasoning:
      reasoningText += event.text;
      return true;
    case TokenStreamEvent::Kind::response:
      result.responseText += event.text;
      return true;
    case TokenStreamEvent::Kind::toolCall:
      result.toolCalls.push_back(*event.toolCall);
      return true;
    case TokenStreamEvent::Kind::protocolError:
      executorProtocolLogger().error(event.text);
      return true;
    case TokenStreamEvent::Kind::rejectedToolCall:
      result.rejectedToolCalls.push_back(*event.rejection);
      return true;
    case TokenStreamEvent::Kind::stop:
      return false;
  }
  return true;
}

std::vector<std::string> consumeAllowedEvents(
    const std::vector<AllowedToolOutputRouter::Event>& events,
    AllowedToolGenerationResult& result) {
  using Kind = AllowedToolOutputRouter::Event::Kind;
  // Handed back because this function has no channel; the caller decides whether to send the
  // pieces at once or join them.
  std::vector<std::string> reasoning;
  for (const auto& event : events) {
    switch (event.kind) {
      case Kind::reasoning:
        reasoning.push_back(event.text);
        break;
      case Kind::response:
        result.responseText += event.text;
        break;
      case Kind::toolCall:
        result.toolCalls.push_back(*event.toolCall);
        break;
      case Kind::rejectedToolCall:
        result.rejectedToolCalls.push_back(*event.rejection);
        break;
    }
  }
  return reasoning;
}

AllowedToolGenerationResult runAllowedToolGeneration(
    const LMInput& input, const ToolSpecList& toolSpecs,
    const std::optional<AllowedToolReasoning>& reasoning, const ModeRequest& request,
    const ModelContext& context, ExecutorChannel& channel) {
  GenerateParameters parameters =
      makeParameters(request.tokenLimit(), request.temperature, request.samplingConfiguration);
  std::optional<std::pair<ReasoningConfig, bool>> routerReasoning;
  if (reasoning) routerReasoning.emplace(reasoning->config, reasoning->primedInside);
  // Without reasoning settings the router may have no reasoning emitter, hence the null tests
  // before each use of it below.
  AllowedToolOutputRouter router(toolCallFormat(context), toolSpecs, routerReasoning);
  std::unique_ptr<TokenStreamDecoder> decoder = protocolDecoder(context, toolSpecs);
  NaiveStreamingDetokenizer detokenizer(context.tokenizer);
  AllowedToolGenerationResult result;
  auto task = generateProtocolTokens(input, std::nullopt, std::nullopt, parameters,
                                     generationModel(context), decoder.get());

  // Waits for the generation loop to end before throwing, so no generation is left running behind
  // the caller's back while it still holds the raw `decoder` pointer it was given.
  auto cancelIfAsked = [&] {
    if (!isTaskCancelled()) return;
    stopGeneration(task);
    throw CancellationError();
  };
  // Checks for cancellation again after sending, so a request cancelled during the send does not
  // wait for the next token.
  auto report = [&](const std::string& text) {
    emitReasoningText(text, request.reasoningEntryID, channel);
    cancelIfAsked();
  };

  bool stoppedEarly = false;
  while (auto element = task.stream.next()) {
    cancelIfAsked();
    // A completion record carries no token, so it must be handled before the token is read; a
    // later record overwrites an earlier one.
    if (const auto* completion = element->info()) {
      result.completionInfo = *completion;
      continue;
    }
    int token = static_cast<int>(*element->token());
    if (decoder) {
      // Tested before the token is pushed, so it counts by the state the token arrives in: the
      // token that leads into reasoning is not counted, the one that leads out is.
      if (decoder->isInsideReasoning()) ++result.reasoningTokenCount;
      std::string reasoningText;
      bool keepGoing = true;
      bool more = decoder->push(token, [&](const TokenStreamEvent& event) {
        // Remembers a stop event separately, so that the loop ends on it whatever `push` itself
        // returns.
        if (!consumeProtocolEvent(event, result, reasoningText)) keepGoing = false;
        return keepGoing;
      });
      // Sent before the stop test, or reasoning decoded from the last token would be lost.
      if (!reasoningText.empty()) report(reasoningText);
      if (!more || !keepGoing) {
        stopGeneration(task);
        // `stopGeneration` has already waited for the loop, so the wait after the loop is skipped.
        stoppedEarly = true;
        break;
      }
    } else {
      if (router.reasoningEmitter() && router.reasoningEmitter()->isInsideReasoning())
        ++result.reasoningTokenCount;
      detokenizer.append(token);
      // A token may yield no text yet, for instance in the middle of a multi-byte character; the
      // router then sees nothing until a later token completes it.
      if (auto text = detokenizer.next())
        for (const std::string& piece : consumeAllowedEvents(router.process(*text), result))
          report(piece);
    }
  }
  if (!stoppedEarly) task.completion.wait();

  std::string finalReasoning;
  if (decoder) {
    result.endedInsideReasoning = decoder->isInsideReasoning();
    // Flushes what the decoder still holds back; this can add answer text and calls as well as
    // reasoning.
    decoder->finish([&](const TokenStreamEvent& event) {
      return consumeProtocolEvent(event, result, finalReasoning);
    });
  } else {
    for (const std::string& piece : consumeAllowedEvents(router.finish(), result))
      finalReasoning += piece;
    result.endedInsideReasoning =
        router.reasoningEmitter() && router.reasoningEmitter()->isInsideReasoning();
  }
  if (!finalReasoning.empty()) emitReasoningText(finalReasoning, request.reasoningEntryID, channel);
  // Tested only now, so a refused call does not cut the generation short. The throw discards the
  // whole result, including accepted calls and answer text.
  if (!result.rejectedToolCalls.empty())
    throw RejectedToolCallError(result.rejectedToolCalls.front());
  return result;
}

void emitAllowedToolCalls(const std::vector<ToolCall>& calls, const std::string& toolCallsEntryID,
                          ExecutorChannel& channel) {
  for (const ToolCall& call : calls) {
    std::string text =
        writeJSON(JSONValue(call.function.arguments), JSONWriteOptions{.escapeSlash = true});
    // An empty ID counts as missing, so the event never goes out under an empty one.
    std::string id = call.id && !call.id->empty() ? *call.id : makeUUIDString();
    emitToolCall(id, call.function.name, text, toolCallsEntryID, channel);
  }
}

void emitAllowedUsage(const AllowedToolGenerationResult& result, const std::string& entryID,
                      ExecutorChannel& channel) {
  if (!result.completionInfo) return;
  emitUsage(makeUsage(*result.completionInfo, result.reasoningTokenCount), entryID, channel);
}

}  // namespace corlith
