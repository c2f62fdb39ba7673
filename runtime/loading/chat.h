// The runtime's chat message record: role, text, attached media and tool metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_value.h"
#include "runtime/loading/user_input_media.h"

namespace corlith {

// A tool call in the chat-template form: {"type": "function", "function": {"name": ...,
// "arguments": {...}}, "id": ...}, "id" only when the call has one.
using ChatToolCall = JSONValue;

namespace Chat {

struct Message {
  enum class Role { user, assistant, system, tool };

  // Tool calls an assistant message made, or the identity of the call whose result a tool
  // message carries.
  class Tool {
   public:
    static Tool withCalls(std::vector<ChatToolCall> calls) { return Tool(Calls{std::move(calls)}); }
    static Tool result(std::optional<std::string> id,
                       std::optional<std::string> name = std::nullopt) {
      return Tool(Result{std::move(id), std::move(name)});
    }
    // The calls; absent for a result.
    std::optional<std::vector<ChatToolCall>> calls() const;
    bool isResult() const { return std::holds_alternative<Result>(value_); }
    // The result's call id and tool name; absent for calls.
    std::optional<std::string> resultId() const;
    std::optional<std::string> resultName() const;

   private:
    struct Calls {
      std::vector<ChatToolCall> calls;
    };
    struct Result {
      std::optional<std::string> id;
      std::optional<std::string> name;
    };
    explicit Tool(std::variant<Calls, Result> v) : value_(std::move(v)) {}
    std::variant<Calls, Result> value_;
  };

  Message(Role role, std::string content, std::vector<UserInputImage> images = {},
          std::vector<UserInputVideo> videos = {}, std::vector<UserInputAudio> audios = {},
          std::optional<Tool> tool = std::nullopt)
      : role(role),
        content(std::move(content)),
        images(std::move(images)),
        videos(std::move(videos)),
        audios(std::move(audios)),
        tool(std::move(tool)) {}

  static Message system(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {});
  // A given list, also an empty one, becomes the message's calls.
  static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                           std::vector<UserInputVideo> videos = {},
                           std::optional<std::vector<ChatToolCall>> toolCalls = std::nullopt);
  static Message user(std::string content, std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {},
                      std::vector<UserInputAudio> audios = {});
  // A tool-role message; its tool is a result when the id or the name is given.
  static Message toolMessage(std::string content, std::optional<std::string> id = std::nullopt,
                             std::optional<std::string> name = std::nullopt);

  Role role;
  std::string content;
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  std::vector<UserInputAudio> audios;
  std::optional<Tool> tool;
};

// "user", "assistant", "system", "tool".
std::string_view roleText(Message::Role role);
// Exactly those four texts, case-sensitive; anything else is no role.
std::optional<Message::Role> roleFromText(std::string_view text);

}  // namespace Chat

// The order of a multimodal message's content parts.
enum class MessageContentLayout { imagesThenVideosThenText, imagesThenText, textThenImages };

}  // namespace corlith
