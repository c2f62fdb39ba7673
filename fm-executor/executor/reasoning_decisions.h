// Three small decisions the generation modes take about a model that reasons: whether the caller
// asked for thinking, whether the rendered prompt already leaves the model inside a reasoning
// block, and how a refused tool call is logged where it cannot become an error.
#pragma once

#include <optional>

#include "platform/fm/custom_model/generation_options.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/reasoning_config.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/tools/rejected_tool_call.h"

namespace corlith {

namespace log {
class Logger;
}

// None: no preference. A custom level of "no_think" (any case, blank around it) switches thinking
// off; every other level switches it on.
std::optional<bool> thinkingEnabled(
    const std::optional<fm::custom::ContextOptions::ReasoningLevel>& level);

// Decodes the prompt's last 64 tokens with special tokens kept and asks whether they leave an
// opened reasoning block.
bool reasoningPrimedInside(const LMInput& input, const ReasoningConfig& config,
                           const Tokenizer& tokenizer);

// The executor's logger for token-protocol and tool-call troubles.
const log::Logger& executorProtocolLogger();

// "rejected tool call: reason=<raw> tool=<name or <unknown>>" at error level.
void logRejectedToolCall(const RejectedToolCall& rejection);

}  // namespace corlith
