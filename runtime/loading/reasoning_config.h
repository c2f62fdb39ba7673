// How a model family marks its reasoning in its text: the delimiters, further markers that end
// a reasoning block, how the chat template switches reasoning on or off, and the text a
// thinking budget forces when it runs out. Plain data; the reasoning emitter and the thinking
// budget give it meaning.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace corlith {

// The chat template cannot switch off the model's reasoning.
class ReasoningError : public Error {
 public:
  static ReasoningError cannotDisableReasoning();
  bool operator==(const ReasoningError&) const { return true; }

 private:
  using Error::Error;
};

struct ReasoningPromptStrategy {
  // A Boolean template variable `key` switches reasoning; `defaultOn` when the caller has no wish.
  struct TemplateFlag {
    std::string key;
    bool defaultOn = false;
    bool operator==(const TemplateFlag&) const = default;
  };
  struct AlwaysOn {
    bool operator==(const AlwaysOn&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<TemplateFlag, AlwaysOn, None> value = None{};

  static ReasoningPromptStrategy templateFlag(std::string key, bool defaultOn) {
    return {TemplateFlag{std::move(key), defaultOn}};
  }
  static ReasoningPromptStrategy alwaysOn() { return {AlwaysOn{}}; }
  static ReasoningPromptStrategy none() { return {None{}}; }
  bool operator==(const ReasoningPromptStrategy&) const = default;

  // Extra chat-template variables for the caller's wish (absent: no preference). A template
  // flag always answers its one variable; the other strategies answer nothing and refuse
  // "off" with ReasoningError::cannotDisableReasoning().
  std::optional<std::map<std::string, bool>> additionalContext(
      std::optional<bool> thinkingEnabled) const;
};

// Text forced just before and just after the end delimiter when a thinking budget runs out.
struct ReasoningBudgetTransition {
  std::string beforeEndDelimiter;
  std::string afterEndDelimiter;
  bool operator==(const ReasoningBudgetTransition&) const = default;

  // Only the end delimiter itself.
  static ReasoningBudgetTransition immediate() { return {}; }
};

// Fields in declaration order; `make` takes them in the order callers usually think of them.
struct ReasoningConfig {
  std::string startDelimiter;  // empty: the output never opens reasoning itself
  std::string endDelimiter;
  ReasoningPromptStrategy promptStrategy;
  // Markers that end a reasoning block and belong to the answer after it (not swallowed).
  std::vector<std::string> implicitEndDelimiters;
  std::optional<ReasoningBudgetTransition> budgetTransition;
  // The delimiters are single special tokens. Carried and compared only.
  bool isSpecialToken = false;

  bool operator==(const ReasoningConfig&) const = default;

  static ReasoningConfig make(
      std::string startDelimiter, std::string endDelimiter, ReasoningPromptStrategy promptStrategy,
      bool isSpecialToken, std::vector<std::string> implicitEndDelimiters = {},
      std::optional<ReasoningBudgetTransition> budgetTransition = std::nullopt);

  // "<think>" … "</think>", always on.
  static const ReasoningConfig& alwaysOnThinking();
  // "<think>" … "</think>" under the template flag "enable_thinking" (on by default).
  static const ReasoningConfig& thinkTagsWithEnableThinking();
};

namespace QwenReasoningProtocol {
// Think tags under "enable_thinking", ended also by "<tool_call>"; no budget transition.
const ReasoningConfig& tagged();
// As `tagged`, with the Qwen 3 transition for thinking budgets.
const ReasoningConfig& qwen3();
}  // namespace QwenReasoningProtocol

namespace ReasoningHeuristics {
// Whether a model name or id looks like a reasoning model ("qwen3", "deepseek-r1",
// "r1-distill", any case).
bool isLikelyReasoningModel(const std::string& name);
}  // namespace ReasoningHeuristics

}  // namespace corlith
