// How a model marks its reasoning in its text. A minimal record: the chat conventions only
// hold, compare and pass it on; the generation engine gives it meaning.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corlith {

struct ReasoningPromptStrategy {
  // Reasoning switched by a chat-template variable, with its default.
  struct TemplateFlag {
    std::string key;
    bool defaultValue = false;
    bool operator==(const TemplateFlag&) const = default;
  };
  struct AlwaysOn {
    bool operator==(const AlwaysOn&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<TemplateFlag, AlwaysOn, None> value = None{};

  static ReasoningPromptStrategy templateFlag(std::string key, bool defaultValue) {
    return {TemplateFlag{std::move(key), defaultValue}};
  }
  static ReasoningPromptStrategy alwaysOn() { return {AlwaysOn{}}; }
  static ReasoningPromptStrategy none() { return {None{}}; }
  bool operator==(const ReasoningPromptStrategy&) const = default;
};

// Text written around the end delimiter when a reasoning budget runs out.
struct ReasoningBudgetTransition {
  std::string beforeEnd;
  std::string afterEnd;
  bool operator==(const ReasoningBudgetTransition&) const = default;
};

struct ReasoningConfig {
  std::string startDelimiter;
  std::string endDelimiter;
  ReasoningPromptStrategy promptStrategy;
  std::vector<std::string> implicitEndDelimiters;
  std::optional<ReasoningBudgetTransition> budgetTransition;
  bool isSpecialToken = false;

  bool operator==(const ReasoningConfig&) const = default;

  // Reasoning between "<think>" and "</think>", always on.
  static const ReasoningConfig& alwaysOnThinking();
};

}  // namespace corlith
