// The mode for a request that must answer with a call of one of its tools: an optional free
// reasoning phase, then greedy decoding under the tools' structural-tag grammar, buffered and
// sent as one tool-call event. Nothing of the call streams as text.
#pragma once

#include <optional>
#include <vector>

#include "fm-executor/executor/mode_request.h"
#include "fm-executor/response_events.h"
#include "platform/fm/custom_model/transcript.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/reasoning_config.h"

namespace corlith {

// `toolReasoning`: the settings of the reasoning phase; none skips it.
void runRequiredToolCall(const LMInput& input,
                         const std::vector<fm::custom::Transcript::ToolDefinition>& tools,
                         const std::optional<ReasoningConfig>& toolReasoning,
                         const ModeRequest& request, const ModelContext& context,
                         ExecutorChannel& channel);

}  // namespace corlith
