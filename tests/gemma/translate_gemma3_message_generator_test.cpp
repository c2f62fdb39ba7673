// The translation message generator: user turns as one structured part with both language
// codes, the default generator's output without them.
#include "models/gemma/translate_gemma3_message_generator.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace corlith {
namespace {

using Chat::Message;

// Checks what the translation generator makes of a UserInput by writing its messages as JSON with
// sorted keys and comparing the text, so key order inside a message does not matter. codes()
// builds the context holding the two language codes, and textInput() attaches one to a plain text
// prompt. Text, chat and ready-made messages are covered in turn; where a code is absent or not a
// string, the output must equal that of DefaultMessageGenerator.
std::string json(const std::vector<TemplateMessage>& list) {
  return writeJSON(JSONValue(JSONArray(list.begin(), list.end())), {.sortKeys = true});
}

// Takes JSON values and not strings, so that a test can also pass a code of the wrong type, such
// as 7 or null.
JSONObject codes(JSONValue source, JSONValue target) {
  return {{"source_lang_code", std::move(source)}, {"target_lang_code", std::move(target)}};
}

UserInput textInput(const std::string& text, std::optional<JSONObject> context) {
  return UserInput(UserInput::Prompt::text(text), {}, {}, {}, {}, std::nullopt, std::move(context));
}

TEST(TranslateGemma3MessageGenerator, TextPromptBecomesOneStructuredUserPart) {
  TranslateGemma3MessageGenerator generator;
  auto out = generator.generate(textInput("Hello", codes("en", "de")));
  EXPECT_EQ(json(out),
            R"([{"content":[{"source_lang_code":"en","target_lang_code":"de","text":"Hello",)"
            R"("type":"text"}],"role":"user"}])");
}

TEST(TranslateGemma3MessageGenerator, WithoutBothStringCodesItIsTheDefaultGenerator) {
  TranslateGemma3MessageGenerator generator;
  DefaultMessageGenerator defaults;
  JSONObject onlySource{{"source_lang_code", "en"}};
  JSONObject onlyTarget{{"target_lang_code", "de"}};
  // Six ways to lack a usable pair: no context, an empty one, either code alone, a number as
  // source and null as target.
  for (const auto& context :
       std::vector<std::optional<JSONObject>>{std::nullopt, JSONObject{}, onlySource, onlyTarget,
                                              codes(7, "de"), codes("en", JSONValue())}) {
    for (const auto& input : {textInput("Hello", context),
                              UserInput::fromChat({Message::system("s"), Message::user("u")}, {},
                                                  std::nullopt, context)}) {
      auto out = generator.generate(input);
      EXPECT_EQ(json(out), json(defaults.generate(input)));
      // Here the content is a plain string and not a list of parts. The last message holds "Hello"
      // for the text prompt and "u" for the chat.
      EXPECT_EQ(out.back().find("content")->asString(), input.prompt().asText() ? "Hello" : "u");
    }
  }
}

TEST(TranslateGemma3MessageGenerator, ChatKeepsUserAndAssistantTurnsInOrder) {
  TranslateGemma3MessageGenerator generator;
  // Five messages go in and three come out: the system and tool messages are dropped, each user
  // turn gets the codes, and the assistant turn keeps its plain string.
  auto chat = UserInput::fromChat(
      {Message::system("be exact"), Message::user("one"), Message::assistant("eins"),
       Message::toolMessage("ignored"), Message::user("two")},
      {}, std::nullopt, codes("en", "de"));
  EXPECT_EQ(json(generator.generate(chat)),
            R"([{"content":[{"source_lang_code":"en","target_lang_code":"de","text":"one",)"
            R"("type":"text"}],"role":"user"},{"content":"eins","role":"assistant"},)"
            R"({"content":[{"source_lang_code":"en","target_lang_code":"de","text":"two",)"
            R"("type":"text"}],"role":"user"}])");

  // Codes without messages add nothing: an empty chat stays empty.
  auto empty = UserInput::fromChat({}, {}, std::nullopt, codes("en", "de"));
  EXPECT_TRUE(generator.generate(empty).empty());
}

TEST(TranslateGemma3MessageGenerator, ReadyMadeMessagesComeBackUnchanged) {
  TranslateGemma3MessageGenerator generator;
  // The system message survives here, although the chat path above drops one: ready-made messages
  // are not filtered.
  std::vector<TemplateMessage> ready{{{"role", "user"}, {"content", "Hello"}},
                                     {{"role", "system"}, {"content", "kept"}}};
  auto input = UserInput::fromMessages(ready, {}, {}, {}, std::nullopt, codes("en", "de"));
  EXPECT_EQ(json(generator.generate(input)), json(ready));
  // The message-list paths never add codes.
  EXPECT_EQ(generator.generate(Message::user("hi")).find("content")->asString(), "hi");
}

}  // namespace
}  // namespace corlith
