/*
 * Builds the reasoning settings other code reads and turns a caller's on/off wish into
 * chat-template variables. Presets are function-local statics assembled through make on first use
 * and handed out by const reference, so callers share one immutable instance. A strategy held in a
 * preset then answers additionalContext, which either yields a variable, yields nothing or throws.
 * The name heuristic stands apart and touches no configuration.
 */
#include "runtime/loading/reasoning_config.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corlith {

ReasoningError ReasoningError::cannotDisableReasoning() {
  // No wording of its own: callers that show it to a person supply one.
  return ReasoningError("ReasoningError", "cannotDisableReasoning", {}, "cannotDisableReasoning");
}

std::optional<std::map<std::string, bool>> ReasoningPromptStrategy::additionalContext(
    std::optional<bool> thinkingEnabled) const {
  // With a flag that defaults to on, an absent wish gives {key: true} and an explicit false gives
  // {key: false}.
  if (const auto* flag = std::get_if<TemplateFlag>(&value))
    return std::map<std::string, bool>{{flag->key, thinkingEnabled.value_or(flag->defaultOn)}};
  // An empty optional does not compare equal to false, so having no preference passes through;
  // testing with ! instead would throw for it too.
  if (thinkingEnabled == false) throw ReasoningError::cannotDisableReasoning();
  return std::nullopt;
}

ReasoningConfig ReasoningConfig::make(std::string startDelimiter, std::string endDelimiter,
                                      ReasoningPromptStrategy promptStrategy, bool isSpecialToken,
                                      std::vector<std::string> implicitEndDelimiters,
                                      std::optional<ReasoningBudgetTransition> budgetTransition) {
  // Aggregate initialisation goes by declaration order, which differs from the parameter order:
  // isSpecialToken is the fourth parameter but the last field. Reordering the struct's fields
  // means reordering this list.
  return ReasoningConfig{std::move(startDelimiter),   std::move(endDelimiter),
                         std::move(promptStrategy),   std::move(implicitEndDelimiters),
                         std::move(budgetTransition), isSpecialToken};
}

const ReasoningConfig& ReasoningConfig::alwaysOnThinking() {
  static const ReasoningConfig preset =
      make("<think>", "</think>", ReasoningPromptStrategy::alwaysOn(), false);
  return preset;
}

const ReasoningConfig& ReasoningConfig::thinkTagsWithEnableThinking() {
  static const ReasoningConfig preset = make(
      "<think>", "</think>", ReasoningPromptStrategy::templateFlag("enable_thinking", true), true);
  return preset;
}

namespace QwenReasoningProtocol {

const ReasoningConfig& tagged() {
  static const ReasoningConfig preset = ReasoningConfig::make(
      "<think>", "</think>", ReasoningPromptStrategy::templateFlag("enable_thinking", true), true,
      {"<tool_call>"});
  return preset;
}

const ReasoningConfig& qwen3() {
  // The forced text is encoded into token ids: every byte matters.
  static const ReasoningConfig preset = ReasoningConfig::make(
      "<think>", "</think>", ReasoningPromptStrategy::templateFlag("enable_thinking", true), true,
      {"<tool_call>"},
      ReasoningBudgetTransition{"\n\n Considering the limited time by the user, I have to give the "
                                "solution based on the thinking "
                                "directly now.\n",
                                "\n\n"});
  return preset;
}

}  // namespace QwenReasoningProtocol

namespace ReasoningHeuristics {

bool isLikelyReasoningModel(const std::string& name) {
  static const std::array<const char*, 3> markers{"qwen3", "deepseek-r1", "r1-distill"};
  std::string lower = name;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Markers match anywhere in the name, so "Org/Qwen3-8B" is found through "qwen3", while an empty
  // name matches none.
  return std::any_of(markers.begin(), markers.end(),
                     [&](const char* m) { return lower.find(m) != std::string::npos; });
}

}  // namespace ReasoningHeuristics

}  // namespace corlith
