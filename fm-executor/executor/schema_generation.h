// The mode for a request with a schema and no tools: greedy decoding under the schema's
// grammar, the text streamed as it is produced, then usage, or the incomplete-output marker
// when the limit came before the value was complete. The request's sampling plays no part.
#pragma once

#include <string>

#include "fm-executor/executor/mode_request.h"
#include "fm-executor/response_events.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"

namespace corlith {

void runSchemaGeneration(const std::string& schemaJSON, const LMInput& input,
                         const ModeRequest& request, const ModelContext& context,
                         ExecutorChannel& channel);

}  // namespace corlith
