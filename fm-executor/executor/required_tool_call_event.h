// The one tool-call event of a required tool call, made from the guided loop's buffered output.
#pragma once

#include <string>

#include "fm-executor/response_events.h"

namespace corlith {

// Unwraps the markers and reads {"name": <string>, "arguments": <object or array>}; sends one
// tool-call event under a fresh id and returns true. Output that does not read so sends nothing
// (the diagnostic sink records what was parsed). Never throws.
bool emitRequiredToolCallEvent(const std::string& outputBuffer, const std::string& toolCallsEntryID,
                               ExecutorChannel& channel);

}  // namespace corlith
