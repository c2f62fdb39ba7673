/*
 * Feeds fixed inputs to the three decisions that shape a request before generation: which mode it
 * takes, whether a reasoning level asks for thinking, and whether the tool path gets a reasoning
 * phase. The calls take plain values and load no model. The first and last decisions are checked
 * with tables walked by index, so a failure names its row.
 */
#include "fm-executor/executor/generation_mode.h"

#include <gtest/gtest.h>

#include "fm-executor/executor/reasoning_decisions.h"

namespace corlith {
namespace {

using ToolMode = fm::custom::GenerationOptions::ToolCallingMode;
using Level = fm::custom::ContextOptions::ReasoningLevel;

TEST(GenerationModeChoice, FirstCaseThatApplies) {
  struct Case {
    GenerationModeInputs inputs;
    GenerationMode expected;
  };
  // With the first flag set, the tool mode alone decides: the third row expects a tool call
  // although the value that selects schema in the fifth row is set too. Without it, schema wins
  // even under required(). After that, reasoning needs both remaining flags; the last one alone
  // gives plainThinkingOff, the one before it alone gives plain.
  const std::vector<Case> cases = {
      {{true, ToolMode::allowed(), true, true, true}, GenerationMode::allowedTools},
      {{true, ToolMode::other(), false, false, false}, GenerationMode::allowedTools},
      {{true, ToolMode::required(), true, false, false}, GenerationMode::requiredToolCall},
      {{true, ToolMode::disallowed(), false, false, false}, GenerationMode::requiredToolCall},
      {{false, ToolMode::required(), true, true, true}, GenerationMode::schema},
      {{false, ToolMode::allowed(), false, true, true}, GenerationMode::reasoning},
      {{false, ToolMode::allowed(), false, false, true}, GenerationMode::plainThinkingOff},
      {{false, ToolMode::allowed(), false, true, false}, GenerationMode::plain},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(chooseGenerationMode(cases[i].inputs), cases[i].expected) << "case " << i;
}

TEST(ThinkingEnabled, Levels) {
  // No level stays undecided rather than false, so the flag's own default can still apply.
  EXPECT_EQ(thinkingEnabled(std::nullopt), std::nullopt);
  EXPECT_EQ(thinkingEnabled(Level::light()), true);
  EXPECT_EQ(thinkingEnabled(Level::deep()), true);
  EXPECT_EQ(thinkingEnabled(Level::other()), true);
  // The opt-out matches despite surrounding whitespace and mixed case, but the underscore counts:
  // "no think" with a space is an ordinary custom level and turns thinking on.
  EXPECT_EQ(thinkingEnabled(Level::custom(" No_Think \n")), false);
  EXPECT_EQ(thinkingEnabled(Level::custom("no think")), true);
}

ReasoningConfig flagConfig(bool defaultOn) {
  return ReasoningConfig::make("<think>", "</think>",
                               ReasoningPromptStrategy::templateFlag("enable_thinking", defaultOn),
                               false);
}

TEST(ToolPathReasoning, ReasonsOnlyWhenTheRenderedFlagIsOn) {
  struct Case {
    std::optional<ReasoningConfig> rc;
    bool declared;
    std::optional<Level> level;
    std::optional<bool> flag;  // the template context's value; none: no context
    bool reasons;
  };
  // A level overrides the flag's default in either direction, while undeclared reasoning renders
  // the flag false even when a level asks for it. alwaysOnThinking() and missing settings yield
  // neither a template context nor a phase.
  const std::vector<Case> cases = {
      {flagConfig(true), true, std::nullopt, true, true},
      {flagConfig(false), true, Level::light(), true, true},
      // The flag's default is off and no level asks: the prompt has thinking off, so no phase.
      {flagConfig(false), true, std::nullopt, false, false},
      {flagConfig(true), true, Level::custom(" No_Think "), false, false},
      {flagConfig(true), false, Level::light(), false, false},
      {ReasoningConfig::alwaysOnThinking(), true, Level::light(), std::nullopt, false},
      {std::nullopt, true, Level::light(), std::nullopt, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ToolPathReasoning path = toolPathReasoning(c.rc, c.declared, c.level);
    EXPECT_EQ(path.reasoning.has_value(), c.reasons) << "case " << i;
    // Fatal, because the next check dereferences the context whenever the row expects a flag.
    ASSERT_EQ(path.templateContext.has_value(), c.flag.has_value()) << "case " << i;
    if (c.flag) {
      EXPECT_EQ(path.templateContext->find("enable_thinking")->asBool(), *c.flag) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace corlith
