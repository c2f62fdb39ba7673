/*
 * Builds the think-tag preset on the first call and returns that same object afterwards.
 */
#include "runtime/input/reasoning_config.h"

namespace corlith {

const ReasoningConfig& ReasoningConfig::alwaysOnThinking() {
  static const ReasoningConfig preset{
      "<think>", "</think>", ReasoningPromptStrategy::alwaysOn(), {}, std::nullopt, false};
  return preset;
}

}  // namespace corlith
