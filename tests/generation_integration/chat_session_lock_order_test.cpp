// The chat session and the generation executor: the second lock order. A turn holds its
// session's lock while it waits for the executor (session, then executor), so a job on the
// executor never waits for a session: every session call made there is refused at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "deadlock_guard.h"
#include "factory/fakes.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/chat_session.h"
#include "runtime/input/chat_session_error.h"
#include "runtime/input/model_container.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

using testing::makeContext;

// Logits that make token 7 the greedy choice; no caches.
struct SevenModel : LanguageModel {
  using LanguageModel::callAsFunction;
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  mlx::core::array callAsFunction(const mlx::core::array& inputs, const KVCacheList&) override {
    std::vector<float> row(16, 0.0f);
    row[7] = 1.0f;
    auto logits = mlx::core::broadcast_to(mlx::core::array(row.data(), {1, 1, 16}),
                                          {1, inputs.shape().back(), 16});
    mlx::core::eval(logits);
    return logits;
  }
  KVCacheList newCache(const GenerateParameters*) override { return {}; }
};

ChatSession::Options greedy(int maxTokens) {
  ChatSession::Options o;
  o.generateParameters.temperature = 0;
  o.generateParameters.maxTokens = maxTokens;
  return o;
}

// The error a session call gives, as its case name ("" when it returned).
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ChatSessionError& e) {
    return e.caseName();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

TEST(ChatSessionLockOrder, AnExecutorJobThatUsesTheSessionWhileATurnWaitsIsRefusedNotDeadlocked) {
  auto processor = std::make_shared<testing::RecordingProcessor>();
  auto container = std::make_shared<ModelContainer>(
      makeContext(ModelConfiguration::directory("/models/org/model"),
                  std::make_shared<SevenModel>(), processor));
  ChatSession session(container, std::nullopt, greedy(3));
  // Inside the turn, with the session held and before it next waits for the executor, a job
  // that uses the session starts on the executor.
  std::promise<std::string> jobResult;
  auto job = jobResult.get_future();
  processor->hook = [&, posted = false]() mutable {
    if (posted) return;
    posted = true;
    std::promise<void> started;
    sharedGenerationExecutor()->async([&, &started = started] {
      started.set_value();
      jobResult.set_value(refusal([&] { session.synchronize(); }));
    });
    started.get_future().wait();
  };
  auto turn = std::async(std::launch::async, [&] { return session.respond("hi"); });
  waitOrStop(turn, "the turn");
  waitOrStop(job, "the executor job using the session");
  EXPECT_EQ(job.get(), "usedOnGenerationExecutor");
  EXPECT_EQ(turn.get(), std::string(3, '\x07'));
}

TEST(ChatSessionLockOrder, EverySessionCallFromTheExecutorIsRefused) {
  auto container = std::make_shared<ModelContainer>(makeContext(
      ModelConfiguration::directory("/models/org/model"), std::make_shared<SevenModel>()));
  ChatSession session(container, std::nullopt, greedy(2));
  ASSERT_EQ(session.respond("hi"), std::string(2, '\x07'));
  const test_support::ScratchFolder scratch;
  const std::filesystem::path saved = scratch / "lock-order.safetensors";
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"respond", [&] { session.respond("again"); }},
      {"cacheStatus", [&] { session.cacheStatus(); }},
      {"clear", [&] { session.clear(); }},
      {"synchronize", [&] { session.synchronize(); }},
      {"kvCacheRuntimeReport", [&] { session.kvCacheRuntimeReport(); }},
      {"saveCache", [&] { session.saveCache(saved); }},
  };
  for (const Case& c : cases) {
    auto result = std::async(std::launch::async, [&] {
      return sharedGenerationExecutor()->sync([&] { return refusal(c.call); });
    });
    waitOrStop(result, c.name);
    EXPECT_EQ(result.get(), "usedOnGenerationExecutor") << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(saved));
  // Off the executor the session still works.
  EXPECT_EQ(session.respond("more"), std::string(2, '\x07'));
}

}  // namespace
}  // namespace corlith
