/*
 * Finds image labels that would turn into special tokens in the prompt and removes them.
 * specialTokenNames encodes the label's prompt text and compares decodings with and without
 * special tokens; removingSpecialTokenLabels applies it to each labelled image of a chat. The
 * images stay, only their labels go, and the original input is left unchanged.
 */
#include "runtime/loading/special_token_labels.h"

#include <unordered_set>

#include "runtime/loading/message_content_log.h"
#include "runtime/loading/user_input.h"

namespace corlith {

namespace {
// Special tokens are what decoding with them skipped drops or changes.
bool holdsSpecialToken(const Tokenizer& tokenizer, const std::vector<int>& ids) {
  return tokenizer.decode(ids, false) != tokenizer.decode(ids, true);
}
}  // namespace

std::optional<std::vector<std::string>> specialTokenNames(const Tokenizer& tokenizer,
                                                          const std::string& label) {
  auto ids = tokenizer.encode(UserInputImage::promptText(label), false);
  if (!holdsSpecialToken(tokenizer, ids)) return std::nullopt;
  std::vector<std::string> names;
  std::unordered_set<int> handled;
  for (int id : ids) {
    // Names each id once, in order of first appearance, however often it repeats.
    if (!handled.insert(id).second) continue;
    if (!holdsSpecialToken(tokenizer, {id})) continue;
    if (auto text = tokenizer.convertIdToToken(id)) {
      names.push_back(*text);
    } else {
      // An id without a text is still reported, for example as "token 7".
      names.push_back("token " + std::to_string(id));
    }
  }
  return names;
}

UserInput UserInput::removingSpecialTokenLabels(const Tokenizer& tokenizer) const {
  const auto* chat = prompt_.asChat();
  // Prompts that aren't chats are returned as an unchanged copy.
  if (!chat) return *this;
  std::vector<Chat::Message> messages = chat->messages;
  for (auto& message : messages) {
    for (auto& image : message.images) {
      if (!image.label) continue;
      auto names = specialTokenNames(tokenizer, *image.label);
      if (!names) continue;
      std::string what;
      for (size_t i = 0; i < names->size(); ++i) {
        if (i) what += ", ";
        what += (*names)[i];
      }
      // The list is empty when the ids change the decoding only in combination; the label is still
      // removed.
      if (names->empty()) what = "a special token";
      messageContentLog().warning(
          "Leaving an image name out of the prompt, because this model's tokenizer reads it as " +
          what);
      image.label.reset();
    }
  }
  // Copies the whole input so that everything besides the prompt carries over.
  UserInput out = *this;
  out.setPrompt(Prompt::chat(std::move(messages)));
  return out;
}

}  // namespace corlith
