// The framework's tool model in the runtime's terms: which tools a request may use, their tool
// specifications, and the routing of streamed output into reasoning, text and tool calls.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/fm/custom_model/generation_options.h"
#include "platform/fm/custom_model/transcript.h"
#include "runtime/generation/reasoning_event_emitter.h"
#include "runtime/loading/reasoning_config.h"
#include "runtime/tools/tool_call_processor.h"

namespace corlith {

struct ToolCallingModeResolution {
  class Error : public corlith::Error {
   public:
    static Error requiredToolsMissing();

   private:
    using corlith::Error::Error;
  };
  // All for allowed (and any other kind), none for disallowed, all for required (none throws).
  static std::vector<fm::custom::Transcript::ToolDefinition> enabledToolDefinitions(
      const fm::custom::GenerationOptions::ToolCallingMode& mode,
      const std::vector<fm::custom::Transcript::ToolDefinition>& definitions);
};

struct ToolCallingConversions {
  class ToolCallingConversionError : public Error {
   public:
    static ToolCallingConversionError invalidParameterSchema();

   private:
    using Error::Error;
  };
  // {"type": "function", "function": {"name", "description", "parameters"}}.
  static ToolSpecList makeToolSpecs(
      const std::vector<fm::custom::Transcript::ToolDefinition>& definitions);
  static JSONObject makeToolSpec(const fm::custom::Transcript::ToolDefinition& definition);
};

// Routes one allowed-tools generation's text: reasoning apart when the model reasons, the rest
// through the streaming tool-call processor.
class AllowedToolOutputRouter {
 public:
  struct Event {
    enum class Kind { reasoning, response, toolCall, rejectedToolCall };
    Kind kind = Kind::response;
    std::string text;                           // reasoning, response
    std::optional<ToolCall> toolCall;           // toolCall
    std::optional<RejectedToolCall> rejection;  // rejectedToolCall
    bool operator==(const Event&) const = default;
    static Event reasoning(std::string t) { return {Kind::reasoning, std::move(t), {}, {}}; }
    static Event response(std::string t) { return {Kind::response, std::move(t), {}, {}}; }
    static Event call(ToolCall c) { return {Kind::toolCall, {}, std::move(c), {}}; }
    static Event rejected(RejectedToolCall r) {
      return {Kind::rejectedToolCall, {}, {}, std::move(r)};
    }
  };

  // `reasoning`: the model's reasoning settings and whether generation starts inside reasoning.
  AllowedToolOutputRouter(ToolCallFormat format, ToolSpecList tools,
                          std::optional<std::pair<ReasoningConfig, bool>> reasoning);

  std::vector<Event> process(const std::string& delta);
  // Once, after the last delta.
  std::vector<Event> finish();

  const std::optional<ReasoningEventEmitter>& reasoningEmitter() const { return reasoningEmitter_; }

 private:
  void route(const std::vector<ToolCallProcessor::Output>& outputs, std::vector<Event>& into);
  void handle(const std::vector<ReasoningEventEmitter::Segment>& segments,
              std::vector<Event>& into);

  std::optional<ReasoningEventEmitter> reasoningEmitter_;
  std::shared_ptr<ToolCallProcessor> toolProcessor_;
};

}  // namespace corlith
