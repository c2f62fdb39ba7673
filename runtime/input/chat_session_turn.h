// One turn of a chat session: prompt building, cache reuse, plain or speculative decoding,
// tool dispatch and recording. Internal to the session (chat_session.cpp starts it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generation_events.h"
#include "runtime/input/chat_session_speculative_decoding.h"
#include "runtime/input/chat_session_state.h"
#include "runtime/loading/chat.h"
#include "runtime/loading/serial_access/serial_access_container.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processing.h"

namespace corlith {

class ModelContainer;

// The session's settings as a turn copied them, and the containers it uses by reference.
struct ChatSessionTurnSettings {
  std::shared_ptr<ModelContainer> model;
  std::optional<std::string> instructions;
  UserInputProcessing processing;
  GenerateParameters generateParameters;
  GenerationComponents components;
  std::optional<JSONObject> additionalContext;
  std::optional<std::vector<ToolSpec>> tools;
  std::function<std::string(const ToolCall&)> toolDispatch;
  std::optional<SpeculativeDecodingConfig> speculativeDecoding;
  std::shared_ptr<SerialAccessContainer<ChatSessionCache>> cache;
  std::shared_ptr<SerialAccessContainer<std::shared_ptr<ModelContainer>>> loadedDraftModel;
};

// Hands one event to the reader through the caller's transform. False when a value was put
// and the reader is gone; true otherwise (also when the transform dropped the event).
using ChatSessionDelivery = std::function<bool(const Generation&)>;

// Runs the turn on `session` (the value under the cache lock, which the caller holds). Calls
// `finish` when the turn completes; throws the turn's error otherwise. Checks the current
// task's cancellation (platform/concurrency/cancellation.h).
void runChatSessionTurn(const ChatSessionTurnSettings& settings,
                        std::vector<Chat::Message> messages, bool failOnRejectedToolCall,
                        const ChatSessionDelivery& deliver, const std::function<void()>& finish,
                        ChatSessionCache& session);

// Whether this thread is inside a tool dispatch of the session that owns `cache`.
bool isDispatchingToolsFor(const void* cache);

}  // namespace corlith
