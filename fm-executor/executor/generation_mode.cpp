/*
 * Picks the generation mode from the request's features, and works out for the tool modes whether
 * the model reasons and what its chat template is told.
 */
#include "fm-executor/executor/generation_mode.h"

#include "fm-executor/executor/reasoning_decisions.h"

namespace corlith {

GenerationMode chooseGenerationMode(const GenerationModeInputs& inputs) {
  using Kind = fm::custom::GenerationOptions::ToolCallingMode::Kind;
  // Tested before the schema, so a request with both gets a tool mode.
  if (inputs.hasTools) {
    Kind kind = inputs.toolCallingMode.kind;
    return kind == Kind::required || kind == Kind::disallowed ? GenerationMode::requiredToolCall
                                                              : GenerationMode::allowedTools;
  }
  if (inputs.hasSchema) return GenerationMode::schema;
  // Declared reasoning has no effect on a model without a reasoning configuration, which runs
  // plain.
  if (inputs.hasReasoningConfig)
    return inputs.reasoningDeclared ? GenerationMode::reasoning : GenerationMode::plainThinkingOff;
  return GenerationMode::plain;
}

ToolPathReasoning toolPathReasoning(
    const std::optional<ReasoningConfig>& rc, bool reasoningDeclared,
    const std::optional<fm::custom::ContextOptions::ReasoningLevel>& level) {
  ToolPathReasoning result;
  if (!rc) return result;
  const auto* flag = std::get_if<ReasoningPromptStrategy::TemplateFlag>(&rc->promptStrategy.value);
  // A model that switches reasoning by other means gets neither settings nor template context
  // here.
  if (!flag) return result;
  bool on = reasoningDeclared && thinkingEnabled(level).value_or(flag->defaultOn);
  // Set even when false, because a template whose default is on must be told to stay off.
  // Undeclared reasoning gives false whatever the level says.
  result.templateContext = JSONObject{{flag->key, on}};
  if (on) result.reasoning = rc;
  return result;
}

}  // namespace corlith
