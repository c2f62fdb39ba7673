// Turns of a chat session over the scripted model (greedy output follows a successor table)
// and the tiny oracle-checked Llama: kept caches and their reuse, tool dispatch, refusals,
// cancellation and the stream forms.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/json/json.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/chat_session.h"
#include "runtime/input/chat_session_error.h"
#include "runtime/loading/language_model.h"
#include "runtime/tools/rejected_tool_call.h"
#include "session_support.h"

namespace corlith {
namespace {

using namespace session_test;
using Role = Chat::Message::Role;

JSONObject toolF() {
  return parseJSON(R"({"type":"function","function":{"name":"f","parameters":{"type":"object"}}})")
      .asObject();
}

class ScriptedSession : public ::testing::Test {
 protected:
  test_support::ScratchFolder scratch;
  LoadedModel model = loadScripted(scratch);
};

TEST_F(ScriptedSession, SecondTurnFeedsOnlyWhatIsNew) {
  ChatSession session(model.container, std::nullopt, options());
  auto first = drain(session.streamDetails("hello", Role::user));
  EXPECT_EQ(joinedText(first), "Hi there");
  ASSERT_TRUE(lastInfo(first));
  EXPECT_EQ(lastInfo(first)->promptTokenCount, 1);
  EXPECT_EQ(lastInfo(first)->cachedPromptTokenCount, 0);
  // The prompt, then every generated token fed back ("Hi", "there", "</s>").
  EXPECT_EQ(model.tokensSeen(), 4);
  EXPECT_EQ(session.cacheStatus().processedTokenCount, 4);

  // "hello Hi there </s> more": the cached four tokens are reused, one is fed.
  model.resetCount();
  auto second = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(joinedText(second), "Yes");
  EXPECT_EQ(lastInfo(second)->promptTokenCount, 1);
  EXPECT_EQ(lastInfo(second)->cachedPromptTokenCount, 4);
  EXPECT_EQ(model.tokensSeen(), 3);  // "more", "Yes", "</s>"
  EXPECT_EQ(session.cacheStatus().processedTokenCount, 7);
}

TEST_F(ScriptedSession, DivergingPromptRewindsToTheCommonPrefix) {
  // Without "</s>" after answers, the cached stop token is not in the next prompt.
  auto plain = loadScripted(scratch, false);
  ChatSession session(plain.container, std::nullopt, options());
  EXPECT_EQ(session.respond("hello"), "Hi there");
  plain.resetCount();
  auto second = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(joinedText(second), "Yes");
  EXPECT_EQ(lastInfo(second)->cachedPromptTokenCount, 3);  // "hello Hi there" kept, "</s>" trimmed
  EXPECT_EQ(lastInfo(second)->promptTokenCount, 1);
  EXPECT_EQ(plain.tokensSeen(), 3);
}

TEST_F(ScriptedSession, HistoryAndInstructionsFormTheFirstPrompt) {
  std::vector<Chat::Message> history{Chat::Message::user("hello"),
                                     Chat::Message::assistant("Hi there")};
  ChatSession session(model.container, std::string("Be brief."), history, options());
  EXPECT_EQ(session.cacheStatus().phase, KVCacheStatus::Phase::planned);
  auto events = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(joinedText(events), "Yes");
  // "Be brief. hello Hi there </s> more", all of it fed.
  EXPECT_EQ(lastInfo(events)->promptTokenCount, 7);
  EXPECT_EQ(lastInfo(events)->cachedPromptTokenCount, 0);
}

TEST_F(ScriptedSession, NoMessagesBuildsTheCacheAndEndsAtOnce) {
  ChatSession session(model.container, std::nullopt, options());
  auto events = drain(session.streamDetails(std::vector<Chat::Message>{}));
  EXPECT_TRUE(events.empty());
  auto status = session.cacheStatus();
  EXPECT_EQ(status.phase, KVCacheStatus::Phase::realized);
  EXPECT_EQ(status.processedTokenCount, 0);
  EXPECT_EQ(model.tokensSeen(), 0);
}

TEST_F(ScriptedSession, EmptyPreparedInputFails) {
  ChatSession session(model.container, std::nullopt, options());
  auto e = thrown<ChatSessionError>([&] { session.respond(""); });
  EXPECT_EQ(e.caseName(), "emptyPreparedInput");
  EXPECT_EQ(e.message(), "The chat template produced no uncached tokens for generation.");
  // The session still answers afterwards.
  EXPECT_EQ(session.respond("hello"), "Hi there");
}

TEST_F(ScriptedSession, StreamFormsAndRoles) {
  ChatSession session(model.container, std::nullopt, options());
  std::vector<std::string> pieces;
  for (auto s = session.streamResponse("hello"); auto piece = s.next();) pieces.push_back(*piece);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hi", " there"}));

  // Without a dispatcher a tool call reaches a details stream and not a text one.
  session.clear();
  session.tools = std::vector<ToolSpec>{toolF()};
  EXPECT_EQ(session.respond("weather"), "");
  session.clear();
  auto events = drain(session.streamDetails("weather", Role::user));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].toolCall());
  EXPECT_EQ(events[0].toolCall()->function.name, "f");
  EXPECT_TRUE(events[1].info());
}

TEST_F(ScriptedSession, ToolDispatchRunsASecondPass) {
  std::vector<ToolCall> dispatched;
  auto o = options();
  o.tools = std::vector<ToolSpec>{toolF()};
  o.toolDispatch = [&](const ToolCall& call) {
    dispatched.push_back(call);
    return std::string("sunny");
  };
  ChatSession session(model.container, std::nullopt, o);
  auto events = drain(session.streamDetails("weather", Role::user));
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].function.name, "f");
  EXPECT_EQ(JSONValue(dispatched[0].function.arguments), JSONValue(JSONObject{{"path", "/tmp/x"}}));
  for (const auto& e : events) EXPECT_FALSE(e.toolCall());  // taken by the dispatcher
  EXPECT_EQ(joinedText(events), "great");

  // The conversation holds the call, the result and the answer: "TOOLS weather </s> sunny
  // great </s>" is cached and only "more" is fed.
  auto next = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(joinedText(next), "Yes");
  EXPECT_EQ(lastInfo(next)->cachedPromptTokenCount, 6);
  EXPECT_EQ(lastInfo(next)->promptTokenCount, 1);
}

TEST_F(ScriptedSession, DispatcherWithoutToolsKeepsThemOutOfTheTemplate) {
  int calls = 0;
  auto o = options();
  o.toolDispatch = [&](const ToolCall&) {
    ++calls;
    return std::string("sunny");
  };
  ChatSession session(model.container, std::nullopt, o);
  // No "TOOLS" word: the template got no tools.
  auto events = drain(session.streamDetails("hello", Role::user));
  EXPECT_EQ(lastInfo(events)->promptTokenCount, 1);
  EXPECT_EQ(joinedText(events), "Hi there");
  // The decoder's tool list is empty, so a call names an undeclared tool and is refused.
  auto e = thrown<RejectedToolCallError>([&] { session.respond("weather"); });
  EXPECT_EQ(e.rejection().reason(), RejectedToolCall::Reason::undeclaredTool);
  EXPECT_EQ(calls, 0);
}

TEST_F(ScriptedSession, SettingsAreCopiedWhenATurnStarts) {
  ChatSession session(model.container, std::nullopt, options());
  auto stream = session.streamDetails("hello", Role::user);
  session.instructions = "Be brief.";
  session.generateParameters.maxTokens = 1;
  auto events = drain(std::move(stream));
  EXPECT_EQ(lastInfo(events)->promptTokenCount, 1);
  EXPECT_EQ(joinedText(events), "Hi there");
  // The next turn sees both changes.
  session.clear();
  auto later = drain(session.streamDetails("hello", Role::user));
  EXPECT_EQ(lastInfo(later)->promptTokenCount, 3);
  EXPECT_EQ(joinedText(later), "Hi");
}

TEST_F(ScriptedSession, ToolDispatchWithoutAConversation) {
  // Caches from outside: the follow-up prompt is the call message and its result alone.
  auto cache = sharedGenerationExecutor()->sync([&] {
    return model.container->perform([](ModelContext& c) { return c.model->newCache(nullptr); });
  });
  auto o = options();
  o.tools = std::vector<ToolSpec>{toolF()};
  int calls = 0;
  o.toolDispatch = [&](const ToolCall&) {
    ++calls;
    return std::string("sunny");
  };
  ChatSession session(model.container, std::nullopt, cache, std::nullopt, o);
  EXPECT_EQ(session.respond("weather"), "great");
  EXPECT_EQ(calls, 1);
}

TEST_F(ScriptedSession, ToolDispatcherCallingBackGetsAnError) {
  std::string reentered, cleared, streamed;
  auto o = options();
  o.tools = std::vector<ToolSpec>{toolF()};
  ChatSession session(model.container, std::nullopt, o);
  session.toolDispatch = [&](const ToolCall&) {
    try {
      session.respond("hello");
    } catch (const ChatSessionError& e) {
      reentered = e.caseName();
    }
    try {
      session.clear();
    } catch (const ChatSessionError& e) {
      cleared = e.message();
    }
    try {
      auto s = session.streamResponse("hello");
      s.next();
    } catch (const ChatSessionError& e) {
      streamed = e.caseName();
    }
    return std::string("sunny");
  };
  EXPECT_EQ(session.respond("weather"), "great");
  EXPECT_EQ(reentered, "reentrantToolDispatch");
  EXPECT_EQ(streamed, "reentrantToolDispatch");
  EXPECT_EQ(cleared, ChatSessionError::reentrantToolDispatch().message());
}

TEST_F(ScriptedSession, RejectedToolCalls) {
  ChatSession session(model.container, std::nullopt, options());
  // Text forms fail on a refused call.
  auto e = thrown<RejectedToolCallError>([&] { session.respond("reject"); });
  EXPECT_EQ(e.rejection().reason(), RejectedToolCall::Reason::malformedSyntax);

  // Details without a dispatcher deliver it, and the turn completes unrecorded.
  session.clear();
  auto events = drain(session.streamDetails("reject", Role::user));
  bool sawRejection = false;
  for (const auto& ev : events) sawRejection = sawRejection || ev.rejectedToolCall();
  EXPECT_TRUE(sawRejection);
  EXPECT_EQ(joinedText(events), "Sure ");  // the space before the refused call

  // With a dispatcher even a details stream ends with the error; the caches are kept.
  session.clear();
  session.toolDispatch = [](const ToolCall&) { return std::string("unused"); };
  auto stream = session.streamDetails("reject", Role::user);
  EXPECT_THROW(drain(std::move(stream)), RejectedToolCallError);
  EXPECT_EQ(session.cacheStatus().phase, KVCacheStatus::Phase::realized);
}

TEST_F(ScriptedSession, AbandoningTheStreamCancelsTheTurn) {
  ChatSession session(model.container, std::nullopt, options(greedy(1000000)));
  {
    auto stream = session.streamResponse("long");
    EXPECT_EQ(stream.next(), std::optional<std::string>("la"));
  }
  session.synchronize();
  // Nothing of the abandoned turn was recorded: the next prompt is "hello" alone, fed whole.
  auto events = drain(session.streamDetails("hello", Role::user));
  EXPECT_EQ(joinedText(events), "Hi there");
  EXPECT_EQ(lastInfo(events)->promptTokenCount, 1);
  EXPECT_EQ(lastInfo(events)->cachedPromptTokenCount, 0);
}

TEST_F(ScriptedSession, KVCacheSettingsChangeBetweenTurns) {
  ChatSession session(model.container, std::nullopt, options());
  EXPECT_EQ(session.respond("hello"), "Hi there");
  KVCacheConfiguration bounded;
  bounded.capacity = KVCacheConfiguration::Capacity(64, 4);
  session.generateParameters.kvCache = bounded;
  // With a conversation the caches are rebuilt and everything is fed again.
  auto events = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(joinedText(events), "Yes");
  EXPECT_EQ(lastInfo(events)->cachedPromptTokenCount, 0);
  EXPECT_EQ(lastInfo(events)->promptTokenCount, 5);
  EXPECT_EQ(session.cacheStatus().requestedConfiguration, bounded);

  // Caches from outside cannot be rebuilt: the turn fails.
  auto cache = sharedGenerationExecutor()->sync([&] {
    return model.container->perform([](ModelContext& c) { return c.model->newCache(nullptr); });
  });
  ChatSession outside(model.container, std::nullopt, cache, std::nullopt, options());
  outside.generateParameters.kvCache = bounded;
  auto e = thrown<ChatSessionError>([&] { outside.respond("hello"); });
  EXPECT_EQ(e.caseName(), "kvCacheConfigurationChanged");
  EXPECT_FALSE(e.previous());
  EXPECT_EQ(e.requested(), bounded);
}

TEST_F(ScriptedSession, OutsideCachesFeedEachPassOnTop) {
  auto cache = sharedGenerationExecutor()->sync([&] {
    return model.container->perform([](ModelContext& c) { return c.model->newCache(nullptr); });
  });
  ChatSession session(model.container, std::nullopt, cache, std::nullopt, options());
  EXPECT_EQ(session.respond("hello"), "Hi there");
  auto events = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(lastInfo(events)->promptTokenCount, 1);  // only the new message is rendered
  EXPECT_EQ(lastInfo(events)->cachedPromptTokenCount, 0);
  EXPECT_EQ(session.cacheStatus().processedTokenCount, 7);
}

// The tiny Llama: attention over the kept caches must give what a fresh prefill gives.
TEST(TinyLlamaSession, ReusedCacheMatchesAFreshGeneration) {
  test_support::ScratchFolder scratch;
  auto model = loadTinyLlama(scratch);
  ChatSession session(model.container, std::nullopt, options(greedy(6)));
  std::string first = session.respond("w10 w20 w30");
  EXPECT_FALSE(first.empty());
  model.resetCount();
  auto second = drain(session.streamDetails("w40 w50", Role::user));
  const GenerateCompletionInfo* info = lastInfo(second);
  ASSERT_TRUE(info);
  EXPECT_GT(info->cachedPromptTokenCount, 5);
  int64_t stopFed = info->stopReason == GenerateStopReason::stop ? 1 : 0;
  EXPECT_EQ(model.tokensSeen(), info->promptTokenCount + info->generationTokenCount + stopFed);

  std::vector<Chat::Message> history{Chat::Message::user("w10 w20 w30"),
                                     Chat::Message::assistant(first)};
  ChatSession fresh(model.container, std::nullopt, history, options(greedy(6)));
  auto reference = drain(fresh.streamDetails("w40 w50", Role::user));
  EXPECT_EQ(joinedText(second), joinedText(reference));
  EXPECT_EQ(lastInfo(reference)->cachedPromptTokenCount, 0);
  EXPECT_EQ(lastInfo(reference)->promptTokenCount,
            info->promptTokenCount + info->cachedPromptTokenCount);
}

}  // namespace
}  // namespace corlith
