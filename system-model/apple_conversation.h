// One request line of the private protocol, from the request checks to its closing line, and
// the one-entry conversation cache that keeps a warm session between turns.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/fm/language_model_session.h"
#include "platform/json/json_value.h"

namespace corlith {

struct AppleCachedSession {
  std::string sessionID;
  // Sorted-keys JSON of the request's messages followed by the assistant's reply.
  std::string historyJSON;
  std::shared_ptr<fm::LanguageModelSession> session;
};

namespace AppleConversation {

using Emit = std::function<void(const JSONObject&)>;

// Handles one request line (without its terminator); every outcome ends in output lines,
// nothing is thrown. Runs on the line loop's thread, one request at a time.
void respond(const std::string& line, const Emit& emit);

// The (code, message) pair of a failure.
std::pair<std::string, std::string> error(const std::exception& e);

// The warm conversation; only the line loop's thread touches it.
std::optional<AppleCachedSession>& cached();

}  // namespace AppleConversation
}  // namespace corlith
