/*
 * Checks how a prompt turns into the role and content entries that a chat template reads, and when
 * an image label is kept out of the prompt. Renderings are compared as JSON text. Labels are
 * dropped on two grounds: marker characters found while the content parts are built, and special
 * tokens found by running the label through a tokenizer. Both log a warning, which the tests read
 * back from a CapturingSink created before the calls it should record. The last test runs label
 * removal and rendering together and expects a messages prompt.
 */
#include "runtime/loading/message_generator.h"

#include <gtest/gtest.h>

#include "fake_tokenizer.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "runtime/loading/special_token_labels.h"

namespace corlith {
namespace {

using Chat::Message;

// Sorting the keys makes the text independent of the order in which a generator sets them, so the
// tests pin the entries and not their order.
std::string json(const TemplateMessage& m) { return writeJSON(JSONValue(m), {.sortKeys = true}); }
std::string json(const std::vector<TemplateMessage>& list) {
  JSONArray a(list.begin(), list.end());
  return writeJSON(JSONValue(std::move(a)), {.sortKeys = true});
}

// Keeps record order and does not empty the sink, so counts grow over successive calls on one
// sink.
std::vector<std::string> warnings(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.category == "MessageContent" && r.level == log::Level::warning) out.push_back(r.message);
  }
  return out;
}

ChatToolCall call(std::string name, JSONObject arguments, std::optional<std::string> id) {
  JSONObject entry{
      {"type", "function"},
      {"function", JSONObject{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
  // Without an id the key is left out altogether rather than set to null, which the expected text
  // for call "f" relies on.
  if (id) entry.set("id", *id);
  return entry;
}

TEST(ChatMessage, RolesReadOnlyTheirExactTexts) {
  for (auto role : {Message::Role::user, Message::Role::assistant, Message::Role::system,
                    Message::Role::tool}) {
    EXPECT_EQ(Chat::roleFromText(Chat::roleText(role)), role);
  }
  EXPECT_FALSE(Chat::roleFromText("User"));
  EXPECT_FALSE(Chat::roleFromText("developer"));
  EXPECT_FALSE(Chat::roleFromText(""));
}

TEST(MessageGenerator, RendersRoleContentAndToolMetadata) {
  DefaultMessageGenerator generator;
  // An empty list of calls and no list differ: the first renders "tool_calls":[], the second
  // leaves the key out. In the same way a tool message gets "name" and "tool_call_id" only for the
  // values it was given.
  struct Case {
    Message message;
    const char* expected;
  };
  const Case cases[] = {
      {Message::assistant("ok", {}, {}, std::vector<ChatToolCall>{}),
       R"({"content":"ok","role":"assistant","tool_calls":[]})"},
      {Message::assistant("ok"), R"({"content":"ok","role":"assistant"})"},
      {Message::toolMessage("42"), R"({"content":"42","role":"tool"})"},
      {Message::toolMessage("42", std::nullopt, "weather"),
       R"({"content":"42","name":"weather","role":"tool"})"},
      {Message::toolMessage("42", "call_1", "weather"),
       R"({"content":"42","name":"weather","role":"tool","tool_call_id":"call_1"})"},
      {Message::toolMessage("42", "call_1"),
       R"({"content":"42","role":"tool","tool_call_id":"call_1"})"},
      {Message::assistant(
           "", {}, {},
           std::vector{call("f", {}, std::nullopt),
                       call("g", {{"x", 1}, {"y", JSONObject{{"z", nullptr}}}}, "c2")}),
       R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"f"},"type":"function"},)"
       R"({"function":{"arguments":{"x":1,"y":{"z":null}},"name":"g"},"id":"c2","type":"function"}]})"},
      // Tool metadata is read whatever the role, and media add no keys.
      {Message(Message::Role::user, "hi", {UserInputImage::url("/a.png", "A")}, {}, {},
               Message::Tool::result("id9")),
       R"({"content":"hi","role":"user","tool_call_id":"id9"})"},
      {Message::system("be brief"), R"({"content":"be brief","role":"system"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(generator.generate(c.message)), c.expected);

  // The arguments stay a dictionary, not JSON text.
  auto rendered = generator.generate(cases[6].message);
  // Index 6 is the message with the two calls to f and g, so a case added before it moves this
  // index. Entry 1 has arguments; entry 0 has an empty set that must still be an object.
  const auto& args = (*rendered.find("tool_calls"))[1]["function"]["arguments"];
  EXPECT_TRUE(args.isObject());
  EXPECT_TRUE((*rendered.find("tool_calls"))[0]["function"]["arguments"].isObject());
}

TEST(MessageGenerator, MakersFillTheirFields) {
  // With neither id nor name there is no tool metadata at all, though the role is still tool. A
  // name alone is enough to create it, with the id left empty.
  auto tool = Message::toolMessage("r", std::nullopt, std::nullopt);
  EXPECT_EQ(tool.role, Message::Role::tool);
  EXPECT_FALSE(tool.tool);
  auto result = Message::toolMessage("r", std::nullopt, "n");
  ASSERT_TRUE(result.tool);
  EXPECT_TRUE(result.tool->isResult());
  EXPECT_FALSE(result.tool->calls());
  EXPECT_FALSE(result.tool->resultId());
  EXPECT_EQ(result.tool->resultName(), "n");
  auto assistant = Message::assistant("a", {}, {}, std::vector<ChatToolCall>{});
  ASSERT_TRUE(assistant.tool && assistant.tool->calls());
  EXPECT_TRUE(assistant.tool->calls()->empty());
  auto user =
      Message::user("u", {UserInputImage::url("/x.png")}, {}, {UserInputAudio::url("/a.wav")});
  EXPECT_EQ(user.images.size(), 1u);
  EXPECT_EQ(user.audios.size(), 1u);
  EXPECT_FALSE(user.images[0].label);
}

TEST(MessageGenerator, GeneratesFromEachPromptForm) {
  DefaultMessageGenerator generator;
  EXPECT_EQ(json(generator.generate(UserInput(UserInput::Prompt::text("hello")))),
            R"([{"content":"hello","role":"user"}])");
  // Ready-made messages pass through unchanged, even with a key beyond role and content, such as
  // "extra".
  std::vector<TemplateMessage> raw = {{{"role", "system"}, {"content", "s"}, {"extra", 1}},
                                      {{"role", "user"}, {"content", "u"}}};
  EXPECT_EQ(json(generator.generate(UserInput::fromMessages(raw))), json(raw));
  EXPECT_TRUE(generator.generate(UserInput::fromChat({})).empty());
  EXPECT_TRUE(generator.generate(std::vector<Message>{}).empty());
}

TEST(NoSystemMessageGenerator, DropsSystemMessagesOfAChatOnly) {
  NoSystemMessageGenerator generator;
  auto input = UserInput::fromChat({Message::system("s1"), Message::user("u1"),
                                    Message::system("s2"), Message::assistant("a1")});
  EXPECT_EQ(json(generator.generate(input)),
            R"([{"content":"u1","role":"user"},{"content":"a1","role":"assistant"}])");
  // The filter works on chat lists only: a system message given as a raw entry or straight to
  // generate(message) is still rendered.
  std::vector<TemplateMessage> raw = {{{"role", "system"}, {"content", "s"}}};
  EXPECT_EQ(json(generator.generate(UserInput::fromMessages(raw))), json(raw));
  EXPECT_EQ(json(generator.generate(Message::system("direct"))),
            R"({"content":"direct","role":"system"})");
  EXPECT_EQ(json(generator.generate(UserInput(UserInput::Prompt::text("t")))),
            R"([{"content":"t","role":"user"}])");
}

// A generator replacing generate(message) changes every message of generate(messages).
struct ShoutingGenerator : MessageGenerator {
  using MessageGenerator::generate;
  // Overriding one overload hides the base class's others, so the using line is needed for
  // generate(UserInput) to be callable on this type.
  TemplateMessage generate(const Message& message) const override {
    auto out = MessageGenerator::generate(message);
    out.set("content", message.content + "!");
    return out;
  }
};

TEST(MessageGenerator, ListRenderingGoesThroughTheGeneratorsOwnMessageRendering) {
  ShoutingGenerator generator;
  // The list path has to call the virtual generate(message) for each entry; if it rendered
  // messages by itself, the "!" would be missing.
  EXPECT_EQ(json(generator.generate(UserInput("hey"))), R"([{"content":"hey!","role":"user"}])");
}

TEST(ContentParts, OrdersPartsByLayoutAndDropsMarkedLabels) {
  log::CapturingSink sink;
  Message message =
      Message::user("text",
                    {UserInputImage::url("/a.png", "cat"), UserInputImage::url("/b.png", "a|b"),
                     UserInputImage::url("/c.png", ""), UserInputImage::url("/d.png")},
                    {UserInputVideo::url("/v.mp4")}, {UserInputAudio::url("/s.wav")});
  // All four images keep their image part. Only "cat" and the empty label add a text part before
  // it; "a|b" is dropped for its marker and the last image has no label.
  const char* images =
      R"({"text":"[cat]","type":"text"},{"type":"image"},{"type":"image"},{"text":"[]","type":"text"},{"type":"image"},{"type":"image"})";
  EXPECT_EQ(
      json(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenVideosThenText)),
      std::string("[") + images + R"(,{"type":"video"},{"text":"text","type":"text"}])");
  // The two layouts without videos in their names leave the video out, and the audio clip appears
  // in none of the three.
  EXPECT_EQ(json(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenText)),
            std::string("[") + images + R"(,{"text":"text","type":"text"}])");
  EXPECT_EQ(json(MessageGenerator::contentParts(message, MessageContentLayout::textThenImages)),
            std::string(R"([{"text":"text","type":"text"},)") + images + "]");
  auto logged = warnings(sink);
  ASSERT_EQ(logged.size(), 3u);  // one per rendering
  EXPECT_EQ(logged[0],
            "Leaving an image name out of the prompt: it holds `|`, which vision models build "
            "their image placeholders from");

  // Empty content still gives its text part; the first marker from the start is named.
  Message bare = Message::user("", {UserInputImage::url("/a.png", "x]<y")});
  // In "x]<y" the `]` comes first by position and is the one reported, although `<` stands first
  // in the list of marker characters.
  EXPECT_EQ(json(MessageGenerator::contentParts(bare, MessageContentLayout::imagesThenText)),
            R"([{"type":"image"},{"text":"","type":"text"}])");
  EXPECT_EQ(warnings(sink).back(),
            "Leaving an image name out of the prompt: it holds `]`, which vision models build "
            "their image placeholders from");
}

TEST(SpecialTokenLabels, NamesTheSpecialTokensOfABracketedLabel) {
  // A token also named in the second list is reported by id instead of name: "<hidden>", third in
  // the first list, comes out as "token 1002".
  testing::FakeTokenizer tokenizer({"[IMG]", "<image>", "<hidden>"}, {"<hidden>"});
  EXPECT_FALSE(specialTokenNames(tokenizer, "cat"));
  // The label is checked in the brackets it gets in the prompt, so "IMG" is read as "[IMG]".
  // Below, "<image>" occurs twice but is listed once.
  EXPECT_EQ(specialTokenNames(tokenizer, "IMG"), std::vector<std::string>{"[IMG]"});
  EXPECT_EQ(specialTokenNames(tokenizer, "<image> and <image><hidden>"),
            (std::vector<std::string>{"<image>", "token 1002"}));
}

TEST(SpecialTokenLabels, ClearsOnlyChatLabelsTheTokenizerReadsAsSpecial) {
  testing::FakeTokenizer tokenizer({"[IMG]", "<image>", "<hidden>"}, {"<hidden>"});
  log::CapturingSink sink;
  auto input = UserInput::fromChat(
      {Message::user("one",
                     {UserInputImage::url("/a.png", "IMG"), UserInputImage::url("/b.png", "dog")}),
       Message::user("two",
                     {UserInputImage::url("/c.png"), UserInputImage::url("/d.png", "<hidden>")})},
      UserInputProcessing{.minPixels = 7}, std::vector<ToolSpec>{{{"name", "t"}}},
      JSONObject{{"k", true}});
  auto cleaned = input.removingSpecialTokenLabels(tokenizer);
  const auto& messages = cleaned.prompt().asChat()->messages;
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(messages[0].images.size(), 2u);
  EXPECT_FALSE(messages[0].images[0].label);
  EXPECT_EQ(messages[0].images[1].label, "dog");
  EXPECT_FALSE(messages[1].images[0].label);
  EXPECT_FALSE(messages[1].images[1].label);
  // Labels live in two places, the chat messages and the input's flat image list, and both must be
  // cleared. Index 3 of the flat list is the second image of the second message.
  ASSERT_EQ(cleaned.images.size(), 4u);
  EXPECT_FALSE(cleaned.images[0].label);
  EXPECT_EQ(cleaned.images[1].label, "dog");
  EXPECT_EQ(std::get<std::filesystem::path>(cleaned.images[3].source), "/d.png");
  EXPECT_EQ(cleaned.processing.minPixels, 7);
  ASSERT_TRUE(cleaned.tools && cleaned.additionalContext);
  EXPECT_EQ(cleaned.tools->size(), 1u);
  // One warning for each dropped label, not one for each place it was cleared from.
  EXPECT_EQ(warnings(sink),
            (std::vector<std::string>{"Leaving an image name out of the prompt, because this "
                                      "model's tokenizer reads it as [IMG]",
                                      "Leaving an image name out of the prompt, because this "
                                      "model's tokenizer reads it as token 1002"}));
  // The original keeps its labels.
  EXPECT_EQ(input.images[0].label, "IMG");

  // Text and messages prompts come back as they were.
  auto messagesInput = UserInput::fromMessages({{{"role", "user"}, {"content", "x"}}},
                                               {UserInputImage::url("/a.png", "IMG")});
  auto same = messagesInput.removingSpecialTokenLabels(tokenizer);
  ASSERT_TRUE(same.prompt().asMessages());
  EXPECT_EQ(same.images[0].label, "IMG");
  EXPECT_EQ(warnings(sink).size(), 2u);
}

TEST(SpecialTokenLabels, ACombinationOfIdsIsReportedAsASpecialToken) {
  // Each id alone decodes the same both ways; only the pair differs.
  struct PairTokenizer : testing::FakeTokenizer {
    PairTokenizer() : FakeTokenizer({}) {}
    // Decodes the full text in both modes and cuts "@@" only when special tokens are skipped.
    // "a@@b" then gives "a@@b" against "ab", while a single "@" gives the same text both ways.
    std::string decode(const std::vector<int>& ids, bool skip) const override {
      auto text = FakeTokenizer::decode(ids, false);
      if (skip) {
        auto at = text.find("@@");
        if (at != std::string::npos) text.erase(at, 2);
      }
      return text;
    }
  };
  PairTokenizer tokenizer;
  log::CapturingSink sink;
  auto names = specialTokenNames(tokenizer, "a@@b");
  // An empty list is not the same as no value: no value means the label reads as ordinary text, an
  // empty list that it holds something special which no single id accounts for. Code using the
  // result must test for the value, not for names in it.
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  auto cleaned = UserInput::fromChat({Message::user("x", {UserInputImage::url("/a.png", "a@@b")})})
                     .removingSpecialTokenLabels(tokenizer);
  EXPECT_FALSE(cleaned.images[0].label);
  EXPECT_EQ(warnings(sink),
            std::vector<std::string>{"Leaving an image name out of the prompt, because this "
                                     "model's tokenizer reads it as a special token"});
}

}  // namespace
}  // namespace corlith

#include "runtime/loading/message_generator_input.h"

namespace corlith {
namespace {

TEST(MessageGeneratorInput, WrappedProcessorAlwaysSeesAMessagesPrompt) {
  DefaultMessageGenerator generator;
  testing::FakeTokenizer tokenizer({"[IMG]"});
  auto text = renderedWithMessageGenerator(UserInput(UserInput::Prompt::text("hi")), generator);
  ASSERT_TRUE(text.prompt().asMessages());
  EXPECT_EQ(json(text.prompt().asMessages()->messages), R"([{"content":"hi","role":"user"}])");

  std::vector<TemplateMessage> raw = {{{"role", "system"}, {"content", "s"}}};
  NoSystemMessageGenerator noSystem;
  // Raw messages are kept as they are even by a generator that drops system messages from chats.
  auto passed = renderedWithMessageGenerator(UserInput::fromMessages(raw), noSystem, &tokenizer);
  EXPECT_EQ(json(passed.prompt().asMessages()->messages), json(raw));

  auto chat = UserInput::fromChat(
      {Message::system("s"), Message::user("look", {UserInputImage::url("/a.png", "IMG")})},
      UserInputProcessing{.maxPixels = 9});
  {
    log::CapturingSink sink;
    // Without a tokenizer the label cannot be checked, so it stays and nothing is logged.
    auto untouched = renderedWithMessageGenerator(chat, noSystem);
    EXPECT_EQ(untouched.images[0].label, "IMG");
    EXPECT_TRUE(warnings(sink).empty());
  }
  log::CapturingSink sink;
  auto cleaned = renderedWithMessageGenerator(chat, noSystem, &tokenizer);
  EXPECT_EQ(json(cleaned.prompt().asMessages()->messages), R"([{"content":"look","role":"user"}])");
  // The rendered prompt holds plain role and content, so the image has to travel in the input's
  // own list.
  ASSERT_EQ(cleaned.images.size(), 1u);
  EXPECT_FALSE(cleaned.images[0].label);
  EXPECT_EQ(cleaned.processing.maxPixels, 9);
  EXPECT_EQ(warnings(sink).size(), 1u);
}

}  // namespace
}  // namespace corlith
