// The request's chat messages and tools, turned into the framework's transcript plus the
// prompt text of the new turn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/fm/transcript.h"
#include "platform/json/json_value.h"
#include "system-model/host_tool.h"

namespace corlith::AppleTranscript {

// The prompt text when the conversation does not end with a user message.
inline constexpr const char* kContinuePrompt = "Continue using the tool results.";

struct Built {
  fm::Transcript transcript;
  std::string prompt;
};

// Throws BridgeInput::invalid for message-format errors; passes on the JSON reader's error for
// tool-call arguments that are not JSON text.
Built build(const JSONArray& messages, const std::vector<std::shared_ptr<HostTool>>& tools);

}  // namespace corlith::AppleTranscript
