// Runs the one generation mode that answers a request, while the request has the model to itself:
// sets it up (tool specifications, the template flag that switches thinking, whether the
// prompt already leaves the model inside reasoning) and reports the allowed-tools answer, which
// comes back whole instead of streamed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fm-executor/executor/mode_request.h"
#include "fm-executor/response_events.h"
#include "platform/fm/custom_model/generation_options.h"
#include "platform/fm/custom_model/transcript.h"
#include "runtime/loading/chat.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"

namespace corlith {

struct ModeDispatchInputs {
  const std::vector<Chat::Message>& messages;
  const std::vector<fm::custom::Transcript::ToolDefinition>& tools;  // after the tool-calling mode
  fm::custom::GenerationOptions::ToolCallingMode toolCallingMode;
  const std::optional<std::string>& schemaJSON;
  bool reasoningDeclared = false;
  std::optional<fm::custom::ContextOptions::ReasoningLevel> reasoningLevel;
  const LMInput& baseInput;
  const ModelConfiguration& resolvedConfiguration;
};

void runGenerationMode(const ModeDispatchInputs& inputs, const ModeRequest& request,
                       const ModelContext& context, ExecutorChannel& channel);

// "This model always reasons; …" as the framework's unsupported-capability error.
[[noreturn]] void throwAlwaysReasons(const std::string& text);
extern const char* const kReasoningMustBeDeclared;
extern const char* const kReasoningCannotBeDisabled;

}  // namespace corlith
