/*
 * Prepares the tools of a request and sorts the generated text that may call them. The mode picks
 * the usable definitions, which can be turned into tool specs, and a router built with such specs
 * takes the text delta by delta. With a reasoning emitter, a delta is first split into segments
 * and only the non-reasoning ones go on to the tool processor; otherwise it goes there directly.
 * Both stages work on a stream, so deltas must arrive in order.
 */
#include "fm-executor/tool_calling.h"

#include "platform/json/json.h"

namespace corlith {

using ToolDefinition = fm::custom::Transcript::ToolDefinition;
using ToolCallingMode = fm::custom::GenerationOptions::ToolCallingMode;

ToolCallingModeResolution::Error ToolCallingModeResolution::Error::requiredToolsMissing() {
  return Error("ToolCallingModeResolution.Error", "requiredToolsMissing", {},
               "A tool call is required, but the request enables no tools.");
}

std::vector<ToolDefinition> ToolCallingModeResolution::enabledToolDefinitions(
    const ToolCallingMode& mode, const std::vector<ToolDefinition>& definitions) {
  switch (mode.kind) {
    case ToolCallingMode::Kind::disallowed:
      return {};
    case ToolCallingMode::Kind::required:
      // A required call cannot be made without tools, so an empty list is an error here, while the
      // allowed mode simply returns it.
      if (definitions.empty()) throw Error::requiredToolsMissing();
      return definitions;
    case ToolCallingMode::Kind::allowed:
    case ToolCallingMode::Kind::other:
      break;
  }
  return definitions;
}

ToolCallingConversions::ToolCallingConversionError
ToolCallingConversions::ToolCallingConversionError::invalidParameterSchema() {
  return ToolCallingConversionError("ToolCallingConversions.ToolCallingConversionError",
                                    "invalidParameterSchema", {},
                                    "A tool's parameter schema is not a JSON object.");
}

JSONObject ToolCallingConversions::makeToolSpec(const ToolDefinition& definition) {
  // Our reader keeps true and false as booleans, so "additionalProperties": false stays false
  // and a bound such as "minimum": 1 stays a number.
  JSONValue parameters = parseJSON(definition.parameters.encodedJSON());
  if (!parameters.isObject()) throw ToolCallingConversionError::invalidParameterSchema();
  return JSONObject{{"type", "function"},
                    {"function", JSONValue::object({{"name", definition.name},
                                                    {"description", definition.description},
                                                    {"parameters", std::move(parameters)}})}};
}

// Keeps the order of the definitions. One schema that is not an object throws out of the loop, so
// there is no partial list.
ToolSpecList ToolCallingConversions::makeToolSpecs(const std::vector<ToolDefinition>& definitions) {
  ToolSpecList out;
  out.reserve(definitions.size());
  for (const auto& d : definitions) out.push_back(makeToolSpec(d));
  return out;
}

// --- output routing ---------------------------------------------------------------------------

AllowedToolOutputRouter::AllowedToolOutputRouter(
    ToolCallFormat format, ToolSpecList tools,
    std::optional<std::pair<ReasoningConfig, bool>> reasoning)
    : toolProcessor_(
          std::make_shared<ToolCallProcessor>(format, std::move(tools), ToolCallPolicy{})) {
  // Without reasoning settings the emitter stays empty, which is what process and finish test to
  // choose their path.
  if (reasoning) reasoningEmitter_.emplace(reasoning->first, reasoning->second);
}

// Appends one event per output, in order. The payload is dereferenced by kind, so a toolCall
// output must carry its call and a rejectedToolCall output its rejection.
void AllowedToolOutputRouter::route(const std::vector<ToolCallProcessor::Output>& outputs,
                                    std::vector<Event>& into) {
  for (const auto& o : outputs) {
    switch (o.kind) {
      case ToolCallProcessor::Output::Kind::response:
        into.push_back(Event::response(o.text));
        break;
      case ToolCallProcessor::Output::Kind::toolCall:
        into.push_back(Event::call(*o.toolCall));
        break;
      case ToolCallProcessor::Output::Kind::rejectedToolCall:
        into.push_back(Event::rejected(*o.rejection));
        break;
    }
  }
}

void AllowedToolOutputRouter::handle(const std::vector<ReasoningEventEmitter::Segment>& segments,
                                     std::vector<Event>& into) {
  for (const auto& segment : segments) {
    if (segment.kind == ReasoningEventEmitter::Segment::Kind::reasoning) {
      // Reasoning text skips the tool processor, so call markup inside it does not become a tool
      // call.
      into.push_back(Event::reasoning(segment.text));
    } else {
      route(toolProcessor_->processChunkOutputs(segment.text), into);
    }
  }
}

std::vector<AllowedToolOutputRouter::Event> AllowedToolOutputRouter::process(
    const std::string& delta) {
  std::vector<Event> events;
  if (reasoningEmitter_) {
    handle(reasoningEmitter_->process(delta), events);
  } else {
    route(toolProcessor_->processChunkOutputs(delta), events);
  }
  return events;
}

std::vector<AllowedToolOutputRouter::Event> AllowedToolOutputRouter::finish() {
  std::vector<Event> events;
  // The emitter is flushed first: its last segments may be response text, which the tool processor
  // must take before it is told that the stream has ended.
  if (reasoningEmitter_) handle(reasoningEmitter_->finalize(), events);
  route(toolProcessor_->processEOSOutputs(), events);
  return events;
}

}  // namespace corlith
