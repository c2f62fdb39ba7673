// Input processors: the message-generator wrapper and the stand-in.
#include "runtime/loading/user_input_processor.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "runtime/loading/user_input_error.h"

using namespace corlith;
using namespace corlith::testing;

namespace {

// A prompt in another form gives an empty list, so a wrong form shows up as a failed size check
// and not as a null dereference.
std::vector<TemplateMessage> messagesOf(const UserInput& input) {
  const auto* m = input.prompt().asMessages();
  return m ? m->messages : std::vector<TemplateMessage>{};
}

// Content that is missing or not a string reads as "", so comparing it with real text fails
// without a crash.
std::string content(const TemplateMessage& m) {
  const JSONValue* c = m.find("content");
  return c && c->isString() ? c->asString() : "";
}

}  // namespace

TEST(MessageGeneratorUserInputProcessor, WrappedProcessorAlwaysGetsAMessagesPrompt) {
  auto inner = std::make_shared<RecordingProcessor>();
  MessageGeneratorUserInputProcessor processor(inner, std::make_shared<DefaultMessageGenerator>());

  // Plain text is the first of two prompt forms tried here. "hello" must arrive as one message
  // with the role "user".
  UserInput text("hello");
  text.tools = std::vector<ToolSpec>{ToolSpec{{"name", "t"}}};
  processor.prepare(text);

  // A chat already has its messages, so both must arrive in the order given, system before user.
  auto chat = UserInput::fromChat({Chat::Message::system("be brief"), Chat::Message::user("hi")});
  processor.prepare(chat);

  auto received = inner->received();
  // The sizes are asserted and not merely expected, because the indexing below would run past the
  // end of a shorter list.
  ASSERT_EQ(received.size(), 2u);
  auto first = messagesOf(received[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].find("role")->asString(), "user");
  EXPECT_EQ(content(first[0]), "hello");
  ASSERT_TRUE(received[0].tools);  // tools carried over
  EXPECT_EQ(received[0].tools->size(), 1u);

  auto second = messagesOf(received[1]);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].find("role")->asString(), "system");
  EXPECT_EQ(second[1].find("role")->asString(), "user");
}

TEST(MessageGeneratorUserInputProcessor, WrappedErrorsPassThrough) {
  // The inner processor refuses everything. The tokenizer is passed as well, so the wrapper runs
  // with label clearing switched on and must still let the inner error out unchanged.
  MessageGeneratorUserInputProcessor processor(std::make_shared<StandInUserInputProcessor>(),
                                               std::make_shared<DefaultMessageGenerator>(),
                                               std::make_shared<FakeTokenizer>());
  try {
    processor.prepare(UserInput("x"));
    FAIL();
  } catch (const UserInputError& e) {
    EXPECT_EQ(e.caseName(), "notImplemented");
    EXPECT_EQ(e.message(), "This functionality is not implemented.");
  }
}

TEST(MessageGeneratorUserInputProcessor, LabelsAreClearedOnlyWithATokenizer) {
  auto chat = UserInput::fromChat({Chat::Message::user(
      "look", {UserInputImage::url("/a.png", "<s>"), UserInputImage::url("/b.png", "cat")})});
  // Both wrappers share this recorder, so the order of the prepare calls below decides which
  // result is which: received[0] is from plain and received[1] from cleaning.
  auto inner = std::make_shared<RecordingProcessor>();
  MessageGeneratorUserInputProcessor plain(inner, std::make_shared<DefaultMessageGenerator>());
  MessageGeneratorUserInputProcessor cleaning(inner, std::make_shared<DefaultMessageGenerator>(),
                                              std::make_shared<FakeTokenizer>());
  plain.prepare(chat);
  // The same chat object goes in a second time. It still has to carry both labels, or the
  // comparison between the wrappers would mean nothing.
  cleaning.prepare(chat);
  auto received = inner->received();
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(received[0].images.size(), 2u);
  EXPECT_EQ(received[0].images[0].label, "<s>");
  ASSERT_EQ(received[1].images.size(), 2u);
  EXPECT_EQ(received[1].images[0].label,
            std::nullopt);  // the tokenizer reads it as a special token
  // An ordinary word keeps its label, so clearing is decided image by image and not for the whole
  // input.
  EXPECT_EQ(received[1].images[1].label, "cat");
  EXPECT_NE(received[1].prompt().asMessages(), nullptr);
}

TEST(StandInUserInputProcessor, RefusesEveryInput) {
  StandInUserInputProcessor processor;
  // One plain text and one chat, since the refusal must not depend on the form of the prompt.
  for (const UserInput& input : {UserInput("x"), UserInput::fromChat({Chat::Message::user("y")})}) {
    try {
      processor.prepare(input);
      FAIL();
    } catch (const UserInputError& e) {
      EXPECT_EQ(e.caseName(), "notImplemented");
    }
  }
}
