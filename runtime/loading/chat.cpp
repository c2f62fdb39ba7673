/*
 * Builds chat messages by role and converts roles to and from text. Each factory fixes the role
 * and accepts just the media and metadata it passes on, so audio comes in through the user factory
 * and tool data through the assistant and tool ones. Tool data holds either calls or a result, and
 * an accessor for the other kind returns nothing.
 */
#include "runtime/loading/chat.h"

namespace corlith::Chat {

std::optional<std::vector<ChatToolCall>> Message::Tool::calls() const {
  if (auto* c = std::get_if<Calls>(&value_)) return c->calls;
  return std::nullopt;
}

// Also empty for a result that was built without an id, so use isResult() to tell the two kinds
// apart.
std::optional<std::string> Message::Tool::resultId() const {
  if (auto* r = std::get_if<Result>(&value_)) return r->id;
  return std::nullopt;
}

std::optional<std::string> Message::Tool::resultName() const {
  if (auto* r = std::get_if<Result>(&value_)) return r->name;
  return std::nullopt;
}

Message Message::system(std::string content, std::vector<UserInputImage> images,
                        std::vector<UserInputVideo> videos) {
  return Message(Role::system, std::move(content), std::move(images), std::move(videos));
}

Message Message::assistant(std::string content, std::vector<UserInputImage> images,
                           std::vector<UserInputVideo> videos,
                           std::optional<std::vector<ChatToolCall>> toolCalls) {
  std::optional<Tool> tool;
  if (toolCalls) tool = Tool::withCalls(std::move(*toolCalls));
  // The empty braces fill the audio parameter, so that the tool lands in the last one.
  return Message(Role::assistant, std::move(content), std::move(images), std::move(videos), {},
                 std::move(tool));
}

Message Message::user(std::string content, std::vector<UserInputImage> images,
                      std::vector<UserInputVideo> videos, std::vector<UserInputAudio> audios) {
  return Message(Role::user, std::move(content), std::move(images), std::move(videos),
                 std::move(audios));
}

Message Message::toolMessage(std::string content, std::optional<std::string> id,
                             std::optional<std::string> name) {
  std::optional<Tool> tool;
  // Either value alone is enough: a name without an id still makes a result, whose resultId() is
  // then empty.
  if (id || name) tool = Tool::result(std::move(id), std::move(name));
  return Message(Role::tool, std::move(content), {}, {}, {}, std::move(tool));
}

// The views point at string literals, so they stay valid after the call.
std::string_view roleText(Message::Role role) {
  switch (role) {
    case Message::Role::user:
      return "user";
    case Message::Role::assistant:
      return "assistant";
    case Message::Role::system:
      return "system";
    case Message::Role::tool:
      return "tool";
  }
  // Reached just for a value outside the four enumerators, since each case above returns.
  return "user";
}

// The inverse of roleText; a new role must be added to both for its text to survive a round trip.
std::optional<Message::Role> roleFromText(std::string_view text) {
  if (text == "user") return Message::Role::user;
  if (text == "assistant") return Message::Role::assistant;
  if (text == "system") return Message::Role::system;
  if (text == "tool") return Message::Role::tool;
  return std::nullopt;
}

}  // namespace corlith::Chat
