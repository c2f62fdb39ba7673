// The mode for a model that reasons and a request without tools or schema: reasoning and
// response text stream under their two entries as the model produces them; an answer cut off
// inside reasoning is marked incomplete; usage counts the reasoning tokens.
#pragma once

#include "fm-executor/executor/mode_request.h"
#include "fm-executor/response_events.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/reasoning_config.h"

namespace corlith {

void runReasoning(const LMInput& input, const ReasoningConfig& reasoningConfig, bool primedInside,
                  const ModeRequest& request, const ModelContext& context,
                  ExecutorChannel& channel);

}  // namespace corlith
