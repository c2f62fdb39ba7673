// The model container and the generation executor: one lock order (executor, then the
// container's mutex), and the executor as what keeps one model's forward passes apart.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "deadlock_guard.h"
#include "factory/fakes.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/model_container.h"

namespace corlith {
namespace {

using namespace std::chrono_literals;
using testing::makeContext;

// A starter that does what the engine does: its MLX work runs on the executor.
AsyncStream<Generation> executorStarter(const ModelContext&, const LMInput&,
                                        const GenerateParameters&,
                                        const std::optional<std::vector<ToolSpec>>&,
                                        const std::shared_ptr<WiredMemoryTicket>&) {
  sharedGenerationExecutor()->sync([] {});
  auto [stream, out] = AsyncStream<Generation>::make();
  out.finish();
  return std::move(stream);
}

TEST(ModelContainerLockOrder, AnExecutorJobMayUseTheContainerWhileAnotherCallerGenerates) {
  std::promise<void> starterEntered;
  auto entered = starterEntered.get_future().share();
  ModelContainer container(makeContext(), [&](auto&&... args) {
    starterEntered.set_value();
    return executorStarter(args...);
  });
  // The bridge's way: input prepared inside an executor job. It waits (bounded) until the other
  // caller's set-up has begun, which, were the mutex held while waiting for the executor, would
  // be while that caller holds the mutex.
  std::promise<void> jobDone;
  auto prepared = jobDone.get_future();
  sharedGenerationExecutor()->async([&] {
    entered.wait_for(300ms);
    container.prepare(UserInput("hi"));
    jobDone.set_value();
  });
  auto generated = std::async(
      std::launch::async, [&] { return container.generate(LMInput(mlx::core::array({1})), {}); });
  waitOrStop(prepared, "the executor job using the container");
  waitOrStop(generated, "generate");
  EXPECT_EQ(entered.wait_for(0s), std::future_status::ready);
  generated.get();
}

// The model's forward passes run on the executor thread, one at a time, for generations
// started from two threads at once.
struct CountingModel : LanguageModel {
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offExecutor{false};
  using LanguageModel::callAsFunction;
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  mlx::core::array callAsFunction(const mlx::core::array& inputs, const KVCacheList&) override {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (!sharedGenerationExecutor()->isCurrent()) offExecutor = true;
    int length = inputs.shape().back();
    auto logits = mlx::core::zeros({1, length, 16}, mlx::core::float32);
    mlx::core::eval(logits);
    ++calls;
    inside.fetch_sub(1);
    return logits;
  }
  KVCacheList newCache(const GenerateParameters*) override { return {}; }
};

TEST(ModelContainerExecutor, ForwardPassesOfTwoGenerationsNeverOverlap) {
  auto model = std::make_shared<CountingModel>();
  ModelContainer container(makeContext(ModelConfiguration::directory("/models/org/model"), model));
  auto run = [&](int first) {
    GenerateParameters p;
    p.maxTokens = 40;
    p.temperature = 0;
    auto stream = container.generate(LMInput(mlx::core::array({first, 2, 3})), p);
    int chunks = 0;
    while (auto event = stream.next()) ++chunks;
    return chunks;
  };
  auto a = std::async(std::launch::async, run, 5);
  auto b = std::async(std::launch::async, run, 7);
  waitOrStop(a, "the first generation");
  waitOrStop(b, "the second generation");
  a.get();
  b.get();
  EXPECT_GE(model->calls.load(), 2 * 40);
  EXPECT_FALSE(model->overlapped.load());
  EXPECT_FALSE(model->offExecutor.load());
}

}  // namespace
}  // namespace corlith
