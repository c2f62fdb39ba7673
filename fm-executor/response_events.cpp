/*
 * Turns the pieces of one generation into channel events and its token counts into a usage record.
 * In the emit functions the channel send is the last step, so an observer knows of an event before
 * the channel's reader does. They keep no state between calls, so events reach the channel in the
 * order the caller emits them.
 */
#include "fm-executor/response_events.h"

#include <algorithm>

namespace corlith {

using Event = ExecutorChannel::Event;
using GenerationEvent = MLXLanguageModel::Executor::GenerationEvent;
using Executor = MLXLanguageModel::Executor;

UsageRecord makeUsage(const GenerateCompletionInfo& info, int64_t reasoningTokenCount) {
  UsageRecord u;
  // The prompt count is taken as leaving out cached tokens, so 20 prompt and 100 cached tokens
  // give a total of 120.
  u.input.totalTokenCount = info.promptTokenCount + info.cachedPromptTokenCount;
  u.input.cachedTokenCount = info.cachedPromptTokenCount;
  u.output.totalTokenCount = info.generationTokenCount;
  // Capped so the reasoning share cannot exceed the output total: 50 generated tokens with a count
  // of 60 record 50.
  u.output.reasoningTokenCount = std::min(info.generationTokenCount, reasoningTokenCount);
  return u;
}

void emitMetadata(ExecutorChannel::Metadata metadata, const std::optional<std::string>& entryID,
                  ExecutorChannel& channel) {
  // Must come before the send, which moves `metadata` away.
  Executor::notifyObserver({GenerationEvent::UpdateMetadata{metadata, entryID}});
  // A missing entry ID reaches the channel as an empty string, while the observer gets the empty
  // optional.
  channel.send(Event::response(entryID.value_or(""),
                               ExecutorChannel::Response::updateMetadata(std::move(metadata))));
}

void emitResponseText(const std::string& text, const std::string& entryID,
                      ExecutorChannel& channel) {
  Executor::notifyObserver(
      {GenerationEvent::AppendText{text, entryID, Executor::Destination::response}});
  channel.send(
      Event::response(entryID, ExecutorChannel::Response::appendText(text, std::nullopt, 1)));
}

void emitReasoningText(const std::string& text, const std::string& entryID,
                       ExecutorChannel& channel) {
  Executor::notifyObserver(
      {GenerationEvent::AppendText{text, entryID, Executor::Destination::reasoning}});
  channel.send(
      Event::reasoning(entryID, ExecutorChannel::Reasoning::appendText(text, std::nullopt, 1)));
}

void emitToolCall(const std::string& id, const std::string& name, const std::string& argumentsJSON,
                  const std::string& entryID, ExecutorChannel& channel) {
  Executor::notifyObserver({GenerationEvent::ToolCall{id, name, argumentsJSON}});
  channel.send(Event::toolCalls(
      entryID,
      ExecutorChannel::ToolCalls::toolCall(
          id, name, ExecutorChannel::ToolCalls::ToolCall::appendArguments(argumentsJSON, 1))));
}

void emitUsage(const UsageRecord& usage, const std::string& entryID, ExecutorChannel& channel) {
  Executor::notifyObserver({GenerationEvent::UpdateUsage{usage.input, usage.output, entryID}});
  channel.send(Event::response(
      entryID, ExecutorChannel::Response::updateUsage(usage.input, usage.output, {})));
}

}  // namespace corlith
