// The mode that answers every request no other mode takes: the engine's text chunks stream as
// response text, then one usage event. A refused tool call ends the request with its error.
#pragma once

#include "fm-executor/executor/mode_request.h"
#include "fm-executor/response_events.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"

namespace corlith {

void runPlainGeneration(const LMInput& input, const ModeRequest& request,
                        const ModelContext& context, ExecutorChannel& channel);

}  // namespace corlith
