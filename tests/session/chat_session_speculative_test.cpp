// Speculative turns of a chat session: the draft model's source, its caches across turns, the
// memory policy, and the cases that decode plainly.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "runtime/generation/speculative_decoding_memory_policy.h"
#include "runtime/input/chat_session.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"
#include "session_support.h"

namespace corlith {
namespace {

using namespace session_test;
using Role = Chat::Message::Role;

ChatSession::Options speculative(SpeculativeDecodingConfig config,
                                 GenerateParameters parameters = greedy()) {
  ChatSession::Options o;
  o.generateParameters = std::move(parameters);
  o.speculativeDecoding = std::move(config);
  return o;
}

bool drafted(const std::vector<Generation>& events) {
  auto* info = lastInfo(events);
  return info && info->speculativeDecodingTelemetry != nullptr;
}

class SpeculativeSession : public ::testing::Test {
 protected:
  test_support::ScratchFolder scratch;
  LoadedModel main = loadScripted(scratch);
  LoadedModel draft = loadScripted(scratch);
};

TEST_F(SpeculativeSession, DraftCachesStartWithTheMainCaches) {
  ChatSession session(main.container, std::nullopt,
                      speculative(SpeculativeDecodingConfig(draft.container, 2)));
  auto first = drain(session.streamDetails("hello", Role::user));
  EXPECT_EQ(joinedText(first), "Hi there");
  EXPECT_TRUE(drafted(first));
  EXPECT_GT(draft.tokensSeen(), 0);

  auto second = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(joinedText(second), "Yes");
  EXPECT_TRUE(drafted(second));
  // The draft caches end a pass one token behind the cached conversation, so no rule reuses
  // them: new main and draft caches take the whole prompt.
  EXPECT_EQ(lastInfo(second)->cachedPromptTokenCount, 0);
  EXPECT_EQ(lastInfo(second)->promptTokenCount, 5);
}

// Gives every prompt whose last message says "hello" a (dummy) prepared image, which the
// scripted model ignores.
class ImageAddingProcessor : public UserInputProcessor {
 public:
  explicit ImageAddingProcessor(std::shared_ptr<const UserInputProcessor> inner)
      : inner_(std::move(inner)) {}
  LMInput prepare(const UserInput& input) const override {
    LMInput prepared = inner_->prepare(input);
    const auto* chat = input.prompt().asChat();
    if (chat && !chat->messages.empty() && chat->messages.back().content == "hello")
      prepared.image = LMInput::ProcessedImage(mlx::core::zeros({1}));
    return prepared;
  }

 private:
  std::shared_ptr<const UserInputProcessor> inner_;
};

TEST_F(SpeculativeSession, MediaDecodesPlainlyAndReusedCachesRestartForSpeculation) {
  ModelContext context = main.container->perform([](ModelContext& c) { return c; });
  context.processor = std::make_shared<ImageAddingProcessor>(context.processor);
  ChatSession session(context, std::nullopt,
                      speculative(SpeculativeDecodingConfig(draft.container, 2)));
  auto first = drain(session.streamDetails("hello", Role::user));
  EXPECT_EQ(joinedText(first), "Hi there");
  EXPECT_FALSE(drafted(first));
  EXPECT_EQ(draft.tokensSeen(), 0);

  // The main caches could be extended, but there are no draft caches yet: both start from the
  // whole prompt together.
  auto second = drain(session.streamDetails("more", Role::user));
  EXPECT_EQ(joinedText(second), "Yes");
  EXPECT_TRUE(drafted(second));
  EXPECT_EQ(lastInfo(second)->cachedPromptTokenCount, 0);
  EXPECT_EQ(lastInfo(second)->promptTokenCount, 5);
  EXPECT_GT(draft.tokensSeen(), 0);
}

TEST_F(SpeculativeSession, DeferredDraftModelLoadsOnce) {
  int loads = 0;
  auto container = draft.container;
  SpeculativeDecodingConfig config(1000, 2, std::nullopt, [&] {
    ++loads;
    return container;
  });
  ChatSession session(main.container, std::nullopt, speculative(config));
  EXPECT_EQ(session.respond("hello"), "Hi there");
  EXPECT_EQ(session.respond("more"), "Yes");
  session.clear();
  EXPECT_EQ(session.respond("hello"), "Hi there");
  EXPECT_EQ(loads, 1);
}

TEST_F(SpeculativeSession, MemoryPolicy) {
  // Fail: the turn ends with the evaluation.
  ChatSession failing(
      main.container, std::nullopt,
      speculative(SpeculativeDecodingConfig(
          draft.container, 2,
          SpeculativeDecodingMemoryPolicy(1, 0, SpeculativeDecodingMemoryAction::fail))));
  auto e = thrown<SpeculativeDecodingMemoryError>([&] { failing.respond("hello"); });
  EXPECT_EQ(e.evaluation().limitBytes, 1);
  EXPECT_EQ(e.evaluation().action, SpeculativeDecodingMemoryAction::fail);
  EXPECT_GT(e.evaluation().mainModelBytes, 0);
  EXPECT_EQ(e.evaluation().draftModelBytes, e.evaluation().mainModelBytes);  // the same model twice

  // Fallback: plain decoding with the same text.
  ChatSession fallback(main.container, std::nullopt,
                       speculative(SpeculativeDecodingConfig(draft.container, 2,
                                                             SpeculativeDecodingMemoryPolicy(1))));
  auto events = drain(fallback.streamDetails("hello", Role::user));
  EXPECT_EQ(joinedText(events), "Hi there");
  EXPECT_FALSE(drafted(events));
  EXPECT_EQ(draft.tokensSeen(), 0);

  // A deferred model over the limit is never loaded.
  int loads = 0;
  auto container = draft.container;
  ChatSession deferred(
      main.container, std::nullopt,
      speculative(SpeculativeDecodingConfig(1 << 20, 2, SpeculativeDecodingMemoryPolicy(1), [&] {
        ++loads;
        return container;
      })));
  EXPECT_EQ(deferred.respond("hello"), "Hi there");
  EXPECT_EQ(loads, 0);
}

}  // namespace
}  // namespace corlith
