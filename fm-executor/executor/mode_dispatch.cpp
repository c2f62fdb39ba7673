/*
 * Chooses one generation mode from the request's tools, schema and reasoning settings and prepares
 * the prompt that mode needs. Modes that need tools or template variables render the chat messages
 * again, while the plain and schema modes use the base prompt already prepared. The modes write
 * their events to the channel, except for the allowed-tools run, whose result comes back here and
 * is reported afterwards. That report may itself start a schema generation.
 */
#include "fm-executor/executor/mode_dispatch.h"

#include "fm-executor/executor/allowed_tool_generation.h"
#include "fm-executor/executor/generation_mode.h"
#include "fm-executor/executor/generation_support.h"
#include "fm-executor/executor/plain_generation.h"
#include "fm-executor/executor/reasoning_decisions.h"
#include "fm-executor/executor/reasoning_generation.h"
#include "fm-executor/executor/required_tool_call.h"
#include "fm-executor/executor/schema_generation.h"
#include "fm-executor/tool_calling.h"
#include "platform/fm/custom_model/language_model_error.h"
#include "platform/json/json.h"
#include "runtime/loading/user_input.h"

namespace corlith {

const char* const kReasoningMustBeDeclared =
    "This model always reasons; .reasoning must be declared at MLXLanguageModel init to receive "
    "its output.";
const char* const kReasoningCannotBeDisabled =
    "This model always reasons; reasoning cannot be disabled via reasoningLevel.";

// Shared by the dispatch here and the earlier check in request handling, so both refusals have the
// same error type and capability and differ only in text.
void throwAlwaysReasons(const std::string& text) {
  throw fm::custom::LanguageModelError::unsupportedCapability(
      {fm::custom::LanguageModelCapabilities::Capability::reasoning, text, {}});
}

namespace {
using Kind = fm::custom::GenerationOptions::ToolCallingMode::Kind;

LMInput prepareInput(const ModeDispatchInputs& inputs, const ModelContext& context,
                     std::optional<ToolSpecList> tools, std::optional<JSONObject> templateContext) {
  // Renders from the messages again because tools and template variables take part in the chat
  // template and cannot be added to a tokenized prompt. The empty argument leaves the additional
  // images or other inputs unset.
  UserInput input =
      UserInput::fromChat(inputs.messages, {}, std::move(tools), std::move(templateContext));
  return prepareOnExecutor(context, input);
}

// The template variables of a thinking choice, the refusal text for a model that cannot stop.
std::optional<JSONObject> thinkingContext(const ReasoningConfig& rc, std::optional<bool> thinking,
                                          const char* refusal) {
  // An absent map means the strategy has no variables to pass, which is kept distinct from an
  // empty context. A ReasoningError means the requested thinking choice cannot be expressed, and
  // becomes the capability error with the caller's text.
  std::optional<std::map<std::string, bool>> variables;
  try {
    variables = rc.promptStrategy.additionalContext(thinking);
  } catch (const ReasoningError&) {
    throwAlwaysReasons(refusal);
  }
  if (!variables) return std::nullopt;
  JSONObject context;
  for (const auto& [key, value] : *variables) context.set(key, value);
  return context;
}

void reportAllowedResult(const AllowedToolGenerationResult& result,
                         const ModeDispatchInputs& inputs, const ModeRequest& request,
                         const ModelContext& context, ExecutorChannel& channel) {
  // The order of these checks decides the answer. A result cut off inside reasoning is reported as
  // incomplete before its tool calls or text are looked at, so neither is emitted.
  if (result.endedInsideReasoning) {
    emitMetadata(JSONObject{{"incompleteOutput", true}}, request.responseEntryID, channel);
    emitAllowedUsage(result, request.responseEntryID, channel);
    return;
  }
  if (!result.toolCalls.empty()) {
    emitAllowedToolCalls(result.toolCalls, request.toolCallsEntryID, channel);
    emitAllowedUsage(result, request.responseEntryID, channel);
    return;
  }
  // With a schema and no tool call, the free text is not used as the answer: a second generation
  // starts from the base prompt, under the same response entry.
  if (inputs.schemaJSON) {
    runSchemaGeneration(*inputs.schemaJSON, inputs.baseInput, request, context, channel);
    return;
  }
  emitResponseText(result.responseText, request.responseEntryID, channel);
  emitAllowedUsage(result, request.responseEntryID, channel);
}
}  // namespace

void runGenerationMode(const ModeDispatchInputs& inputs, const ModeRequest& request,
                       const ModelContext& context, ExecutorChannel& channel) {
  const std::optional<ReasoningConfig>& rc = inputs.resolvedConfiguration.reasoningConfig;
  // The fields are filled by position: tools present, tool-calling mode, schema present, reasoning
  // declared, reasoning configured. The cases below dereference the schema and the reasoning
  // configuration, so the chosen mode has to agree with these flags.
  GenerationMode mode = chooseGenerationMode({!inputs.tools.empty(), inputs.toolCallingMode,
                                              inputs.schemaJSON.has_value(),
                                              inputs.reasoningDeclared, rc.has_value()});
  switch (mode) {
    case GenerationMode::allowedTools:
    case GenerationMode::requiredToolCall: {
      ToolPathReasoning path =
          toolPathReasoning(rc, inputs.reasoningDeclared, inputs.reasoningLevel);
      ToolSpecList specs = ToolCallingConversions::makeToolSpecs(inputs.tools);
      LMInput prepared = prepareInput(inputs, context, specs, path.templateContext);
      if (mode == GenerationMode::requiredToolCall) {
        runRequiredToolCall(prepared, inputs.tools, path.reasoning, request, context, channel);
        return;
      }
      // Whether the prompt ends inside reasoning is read from the prepared prompt, not the base
      // one, because the tools and template variables can change how it ends.
      std::optional<AllowedToolReasoning> reasoning;
      if (path.reasoning)
        reasoning = AllowedToolReasoning{
            *path.reasoning, reasoningPrimedInside(prepared, *path.reasoning, *context.tokenizer)};
      AllowedToolGenerationResult result =
          runAllowedToolGeneration(prepared, specs, reasoning, request, context, channel);
      reportAllowedResult(result, inputs, request, context, channel);
      return;
    }
    case GenerationMode::schema:
      runSchemaGeneration(*inputs.schemaJSON, inputs.baseInput, request, context, channel);
      return;
    case GenerationMode::reasoning: {
      // The level may be absent, which passes on as no preference rather than as false. The
      // refusal text here concerns an explicit request to switch thinking off.
      std::optional<JSONObject> templateContext =
          thinkingContext(*rc, thinkingEnabled(inputs.reasoningLevel), kReasoningCannotBeDisabled);
      LMInput prepared = prepareInput(inputs, context, std::nullopt, templateContext);
      bool primed = reasoningPrimedInside(prepared, *rc, *context.tokenizer);
      runReasoning(prepared, *rc, primed, request, context, channel);
      return;
    }
    case GenerationMode::plainThinkingOff: {
      // Passes false whatever level the request gave; a model that cannot comply is refused with
      // the text about declaring reasoning.
      std::optional<JSONObject> templateContext =
          thinkingContext(*rc, false, kReasoningMustBeDeclared);
      runPlainGeneration(prepareInput(inputs, context, std::nullopt, templateContext), request,
                         context, channel);
      return;
    }
    case GenerationMode::plain:
      runPlainGeneration(inputs.baseInput, request, context, channel);
      return;
  }
}

}  // namespace corlith
