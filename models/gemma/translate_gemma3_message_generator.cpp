/*
 * Turns user input into chat template messages for translation. The generator looks for a language
 * pair in the additional context; when it finds one, a helper rewrites the conversation turn by
 * turn, and otherwise the default generator handles the input untouched. No state is kept between
 * calls.
 */
#include "models/gemma/translate_gemma3_message_generator.h"

namespace corlith {

namespace {

std::vector<TemplateMessage> translationMessages(const UserInput& input, const std::string& source,
                                                 const std::string& target) {
  const auto& prompt = input.prompt();
  // Ready-made template messages are the caller's own layout.
  if (auto* messages = prompt.asMessages()) return messages->messages;
  std::vector<Chat::Message> chat;
  // A bare text prompt becomes a chat with a single user turn, so the loop below serves both
  // forms.
  if (auto* text = prompt.asText())
    chat.push_back(Chat::Message::user(text->text));
  else
    chat = prompt.asChat()->messages;

  std::vector<TemplateMessage> out;
  for (const auto& message : chat) {
    switch (message.role) {
      case Chat::Message::Role::system:
      case Chat::Message::Role::tool:
        break;
      case Chat::Message::Role::assistant:
        out.push_back({{"role", "assistant"}, {"content", message.content}});
        break;
      case Chat::Message::Role::user: {
        JSONObject part{{"type", "text"},
                        {"source_lang_code", source},
                        {"target_lang_code", target},
                        {"text", message.content}};
        // User content is an array holding one object, whereas assistant content above is a bare
        // string; a template has to accept both shapes.
        out.push_back({{"role", "user"}, {"content", JSONArray{JSONValue(std::move(part))}}});
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<TemplateMessage> TranslateGemma3MessageGenerator::generate(
    const UserInput& input) const {
  if (input.additionalContext) {
    const JSONValue* source = input.additionalContext->find("source_lang_code");
    const JSONValue* target = input.additionalContext->find("target_lang_code");
    // A missing code or a non-string value, such as a number, falls through to the default
    // generator instead of raising an error.
    if (source && target && source->isString() && target->isString())
      return translationMessages(input, source->asString(), target->asString());
  }
  return DefaultMessageGenerator().generate(input);
}

}  // namespace corlith
