/*
 * Builds a user input from a plain string, template messages or chat messages, and keeps its
 * public media lists in step with a chat prompt. Both out-of-line constructors and setPrompt end
 * in gatherMediaFromChat, which rebuilds the lists from the messages when the prompt is a chat and
 * otherwise leaves them alone. Changes made directly to those lists therefore last only until the
 * next chat prompt is set.
 */
#include "runtime/loading/user_input.h"

#include "platform/json/json.h"

namespace corlith {

std::string UserInput::Prompt::description() const {
  std::string out;
  if (auto* t = asText()) return t->text;
  // Separators go before every entry but the first, so an empty list gives an empty string and no
  // newline trails.
  if (auto* m = asMessages()) {
    for (size_t i = 0; i < m->messages.size(); ++i) {
      if (i) out += '\n';
      out += writeJSON(JSONValue(m->messages[i]));
    }
    return out;
  }
  // With text and messages ruled out above, the variant can only hold a chat, so asChat() needs no
  // null check. Only the contents are joined: messages "a" and "b" give "a\nb", without media.
  const auto& chat = asChat()->messages;
  for (size_t i = 0; i < chat.size(); ++i) {
    if (i) out += '\n';
    out += chat[i].content;
  }
  return out;
}

// Prompt has no default constructor, so prompt_ starts as an empty text until the body replaces
// it. The media travel inside the single message, and setPrompt copies them back out into the
// public lists.
UserInput::UserInput(std::string prompt, std::vector<Image> images, std::vector<Video> videos,
                     std::vector<Audio> audios, std::optional<std::vector<ToolSpec>> tools,
                     std::optional<JSONObject> additionalContext)
    : tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      prompt_(Prompt::text({})) {
  setPrompt(Prompt::chat({Chat::Message::user(std::move(prompt), std::move(images),
                                              std::move(videos), std::move(audios))}));
}

UserInput UserInput::fromMessages(std::vector<TemplateMessage> messages, std::vector<Image> images,
                                  std::vector<Video> videos, std::vector<Audio> audios,
                                  std::optional<std::vector<ToolSpec>> tools,
                                  std::optional<JSONObject> additionalContext) {
  return UserInput(Prompt::messages(std::move(messages)), std::move(images), std::move(videos),
                   std::move(audios), Processing{}, std::move(tools), std::move(additionalContext));
}

UserInput::UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos,
                     std::vector<Audio> audios, Processing processing,
                     std::optional<std::vector<ToolSpec>> tools,
                     std::optional<JSONObject> additionalContext)
    : images(std::move(images)),
      videos(std::move(videos)),
      audios(std::move(audios)),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      processing(std::move(processing)),
      prompt_(std::move(prompt)) {
  // Must run after every member is set, since it reads prompt_ and may overwrite the lists just
  // stored.
  gatherMediaFromChat();
}

UserInput UserInput::fromChat(std::vector<Chat::Message> chat, Processing processing,
                              std::optional<std::vector<ToolSpec>> tools,
                              std::optional<JSONObject> additionalContext) {
  // Empty lists are enough here, because the constructor fills them from the messages.
  return UserInput(Prompt::chat(std::move(chat)), {}, {}, {}, std::move(processing),
                   std::move(tools), std::move(additionalContext));
}

void UserInput::setPrompt(Prompt prompt) {
  prompt_ = std::move(prompt);
  gatherMediaFromChat();
}

void UserInput::gatherMediaFromChat() {
  const auto* chat = prompt_.asChat();
  if (!chat) return;
  // Clearing first keeps a second chat prompt from adding to the media of the first. The entries
  // are copied, so the messages keep their own: two messages with 2 and 1 images give a list of 3.
  images.clear();
  videos.clear();
  audios.clear();
  for (const auto& message : chat->messages) {
    images.insert(images.end(), message.images.begin(), message.images.end());
    videos.insert(videos.end(), message.videos.begin(), message.videos.end());
    audios.insert(audios.end(), message.audios.begin(), message.audios.end());
  }
}

}  // namespace corlith
