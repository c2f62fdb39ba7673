// Which of the five generation modes answers a request, and how the tool modes treat a model
// that reasons: the reasoning settings they run with and the chat-template flag they render.
#pragma once

#include <optional>

#include "platform/fm/custom_model/generation_options.h"
#include "platform/json/json_value.h"
#include "runtime/loading/reasoning_config.h"

namespace corlith {

enum class GenerationMode {
  allowedTools,
  requiredToolCall,
  schema,
  reasoning,
  plainThinkingOff,  // plain, with the model's thinking switched off through its template
  plain,
};

struct GenerationModeInputs {
  bool hasTools = false;
  fm::custom::GenerationOptions::ToolCallingMode toolCallingMode;
  bool hasSchema = false;
  bool reasoningDeclared = false;
  bool hasReasoningConfig = false;
};

// The first case that applies: tools (required, or allowed for every other kind), a schema,
// reasoning when declared, plain with thinking off when not declared, plain.
GenerationMode chooseGenerationMode(const GenerationModeInputs& inputs);

struct ToolPathReasoning {
  // The settings the tool modes reason with; none runs them without a reasoning phase.
  std::optional<ReasoningConfig> reasoning;
  // {flag: value} for a model whose template switches thinking; none otherwise.
  std::optional<JSONObject> templateContext;
};

// A template-flag model renders its flag as false without `.reasoning`, else as the level's
// answer or the flag's default. The tool modes reason only when that rendered flag is true: a
// prompt rendered with thinking off never opens a reasoning block, and a reasoning phase run on
// it would stream the whole answer as text and lose a required call.
ToolPathReasoning toolPathReasoning(
    const std::optional<ReasoningConfig>& rc, bool reasoningDeclared,
    const std::optional<fm::custom::ContextOptions::ReasoningLevel>& level);

}  // namespace corlith
