/*
 * Reduces a user input to chat messages, renders each as one set of keys and values, and adds tool
 * metadata last. The instance overloads call one another virtually, so a subclass that replaces
 * the list or single-message step also changes what the input overload returns. contentParts is a
 * separate static helper for content given as a list of parts, where the default rendering sets
 * plain text.
 */
#include "runtime/loading/message_generator.h"

#include "runtime/loading/message_content_log.h"

namespace corlith {

std::vector<TemplateMessage> MessageGenerator::generate(const UserInput& input) const {
  const auto& prompt = input.prompt();
  if (auto* text = prompt.asText()) return generate(std::vector{Chat::Message::user(text->text)});
  if (auto* messages = prompt.asMessages()) return messages->messages;
  // Must stay last: asChat() is dereferenced unchecked, relying on the two returns above having
  // taken the other forms.
  return generate(prompt.asChat()->messages);
}

std::vector<TemplateMessage> MessageGenerator::generate(
    const std::vector<Chat::Message>& messages) const {
  std::vector<TemplateMessage> out;
  out.reserve(messages.size());
  for (const auto& message : messages) out.push_back(generate(message));
  return out;
}

TemplateMessage MessageGenerator::generate(const Chat::Message& message) const {
  TemplateMessage out;
  out.set("role", std::string(Chat::roleText(message.role)));
  out.set("content", message.content);
  addToolMetadata(out, message);
  return out;
}

void MessageGenerator::addToolMetadata(TemplateMessage& templateMessage,
                                       const Chat::Message& message) {
  if (!message.tool) return;
  const auto& tool = *message.tool;
  // A message carries either a result or calls. The return in this branch keeps calls() from being
  // dereferenced for a result.
  if (tool.isResult()) {
    if (auto id = tool.resultId()) templateMessage.set("tool_call_id", *id);
    if (auto name = tool.resultName()) templateMessage.set("name", *name);
    return;
  }
  templateMessage.set("tool_calls", JSONArray(*tool.calls()));
}

std::vector<TemplateMessage> MessageGenerator::contentParts(const Chat::Message& message,
                                                            MessageContentLayout layout) {
  TemplateMessage textPart{{"type", "text"}, {"text", message.content}};
  std::vector<TemplateMessage> imageParts;
  for (const auto& image : message.images) {
    if (image.label) {
      // Only the label is dropped; the image part below is still added, so there is one image part
      // per image. Two images with only the first labelled give text, image, image.
      if (auto marker = image.labelMarkerCharacter()) {
        messageContentLog().warning(
            std::string("Leaving an image name out of the prompt: it holds `") + *marker +
            "`, which vision models build their image placeholders from");
      } else {
        imageParts.push_back(
            {{"type", "text"}, {"text", UserInputImage::promptText(*image.label)}});
      }
    }
    imageParts.push_back({{"type", "image"}});
  }
  std::vector<TemplateMessage> out;
  switch (layout) {
    case MessageContentLayout::imagesThenVideosThenText:
      out = std::move(imageParts);
      for (size_t i = 0; i < message.videos.size(); ++i) out.push_back({{"type", "video"}});
      out.push_back(std::move(textPart));
      break;
    case MessageContentLayout::imagesThenText:
      out = std::move(imageParts);
      out.push_back(std::move(textPart));
      break;
    case MessageContentLayout::textThenImages:
      out.push_back(std::move(textPart));
      out.insert(out.end(), imageParts.begin(), imageParts.end());
      break;
  }
  return out;
}

std::vector<TemplateMessage> NoSystemMessageGenerator::generate(
    const std::vector<Chat::Message>& messages) const {
  // Messages are rendered by the default generator, so a subclass's own generate(message) is not
  // used here. A list of only system messages gives an empty result.
  DefaultMessageGenerator defaults;
  std::vector<TemplateMessage> out;
  for (const auto& message : messages) {
    if (message.role == Chat::Message::Role::system) continue;
    out.push_back(defaults.generate(message));
  }
  return out;
}

}  // namespace corlith
