// What a caller asks of a model: the prompt in one of three forms, its media, tool
// specifications, extra chat-template variables and media processing options.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json_value.h"
#include "runtime/loading/chat.h"
#include "runtime/loading/tokenizer.h"  // TemplateMessage, ToolSpec, Tokenizer
#include "runtime/loading/user_input_media.h"
#include "runtime/loading/user_input_processing.h"

namespace corlith {

class UserInput {
 public:
  using Image = UserInputImage;
  using Video = UserInputVideo;
  using VideoFrame = UserInputVideoFrame;
  using Audio = UserInputAudio;
  using Processing = UserInputProcessing;

  class Prompt {
   public:
    struct Text {
      std::string text;
    };
    struct Messages {
      std::vector<TemplateMessage> messages;
    };
    struct ChatMessages {
      std::vector<Chat::Message> messages;
    };

    static Prompt text(std::string text) { return Prompt(Text{std::move(text)}); }
    static Prompt messages(std::vector<TemplateMessage> messages) {
      return Prompt(Messages{std::move(messages)});
    }
    static Prompt chat(std::vector<Chat::Message> messages) {
      return Prompt(ChatMessages{std::move(messages)});
    }

    const Text* asText() const { return std::get_if<Text>(&value_); }
    const Messages* asMessages() const { return std::get_if<Messages>(&value_); }
    const ChatMessages* asChat() const { return std::get_if<ChatMessages>(&value_); }

    // A text as itself; template messages as JSON, one per line; a chat as its contents,
    // one per line.
    std::string description() const;

   private:
    explicit Prompt(std::variant<Text, Messages, ChatMessages> v) : value_(std::move(v)) {}
    std::variant<Text, Messages, ChatMessages> value_;
  };

  // A chat of one user message holding the text and the media.
  UserInput(std::string prompt, std::vector<Image> images = {}, std::vector<Video> videos = {},
            std::vector<Audio> audios = {},
            std::optional<std::vector<ToolSpec>> tools = std::nullopt,
            std::optional<JSONObject> additionalContext = std::nullopt);
  UserInput(const char* prompt) : UserInput(std::string(prompt)) {}

  static UserInput fromMessages(std::vector<TemplateMessage> messages,
                                std::vector<Image> images = {}, std::vector<Video> videos = {},
                                std::vector<Audio> audios = {},
                                std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                                std::optional<JSONObject> additionalContext = std::nullopt);

  // A chat prompt's media are gathered from its messages (the given lists are not used);
  // other prompts keep the given lists.
  UserInput(Prompt prompt, std::vector<Image> images = {}, std::vector<Video> videos = {},
            std::vector<Audio> audios = {}, Processing processing = {},
            std::optional<std::vector<ToolSpec>> tools = std::nullopt,
            std::optional<JSONObject> additionalContext = std::nullopt);

  static UserInput fromChat(std::vector<Chat::Message> chat, Processing processing = {},
                            std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                            std::optional<JSONObject> additionalContext = std::nullopt);

  const Prompt& prompt() const { return prompt_; }
  // A chat prompt rebuilds images, videos and audios from its messages, in message order;
  // a text or messages prompt leaves them as they are.
  void setPrompt(Prompt prompt);

  // A copy whose image labels that the tokenizer would read as special tokens are cleared,
  // each with a warning; only chat prompts change.
  UserInput removingSpecialTokenLabels(const Tokenizer& tokenizer) const;

  std::vector<Image> images;
  std::vector<Video> videos;
  std::vector<Audio> audios;
  std::optional<std::vector<ToolSpec>> tools;
  std::optional<JSONObject> additionalContext;
  Processing processing;

 private:
  void gatherMediaFromChat();
  Prompt prompt_;
};

}  // namespace corlith
