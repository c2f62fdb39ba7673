// Model containers: copies and guarded access, input preparation outside the lock, the chat
// template form, and generations started through a fake engine.
#include "runtime/input/model_container.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes.h"
#include "platform/concurrency/cancellation.h"

using namespace corlith;
using namespace corlith::testing;
using namespace std::chrono_literals;

namespace {

// Casts to int32 first so that the element type matches the data<int32_t>() reads below, whatever
// integer type the array had.
std::vector<int> ints(const mx::array& a) {
  auto b = mx::astype(a, mx::int32);
  // MLX evaluates lazily; the values behind data() are there only once the array has been
  // evaluated.
  mx::eval(b);
  // The braces hold two pointers, which can't convert to int, so this picks the iterator-range
  // constructor and not a list of two elements.
  return {b.data<int32_t>(), b.data<int32_t>() + b.size()};
}

// A stream's events as text: chunks as themselves, the final record as "<info>".
std::vector<std::string> drain(AsyncStream<Generation>& stream) {
  std::vector<std::string> out;
  // Stops when next() gives an empty value, so it must not be used on an engine that yields
  // without end.
  while (auto e = stream.next())
    out.push_back(e->chunk() ? *e->chunk() : e->info() ? "<info>" : "?");
  return out;
}

}  // namespace

// The pointer comparisons show that the container hands out the very processor and tokenizer it
// was given, not clones.
TEST(ModelContainer, AccessorsCopyTheContextParts) {
  auto processor = std::make_shared<RecordingProcessor>();
  auto tokenizer = std::make_shared<FakeTokenizer>();
  ModelContainer container(makeContext(ModelConfiguration::directory("/models/org/model"),
                                       std::make_shared<FakeModel>(), processor, tokenizer));
  EXPECT_EQ(container.processor().get(), processor.get());
  EXPECT_EQ(container.tokenizer().get(), tokenizer.get());
  // For a folder the name comes from the last two path components: /models/org/model gives
  // org/model.
  EXPECT_EQ(container.configuration().name(), "org/model");
  EXPECT_EQ(container.modelDirectory(), "/models/org/model");
  // No separate tokenizer source was set, so the model's folder serves for both.
  EXPECT_EQ(container.tokenizerDirectory(), "/models/org/model");
  // The leading 1 shows that the container's encode asks for special tokens.
  EXPECT_EQ(container.encode("hi"), (std::vector<int>{1, 'h', 'i'}));
  EXPECT_EQ(container.decode({1, 'o', 'k'}), "<s>ok");  // special tokens kept
}

TEST(ModelContainer, HubConfigurationHasNoModelDirectory) {
  ModelContainer container(makeContext(ModelConfiguration::hub("org/remote")));
  // Caught by hand because the error's case name and text are checked as well as its type.
  try {
    container.modelDirectory();
    FAIL() << "expected unresolvedModelDirectory";
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_EQ(e.caseName(), "unresolvedModelDirectory");
    EXPECT_EQ(e.text(), "org/remote");
  }
  // The container is unchanged and keeps serving.
  EXPECT_EQ(container.configuration().name(), "org/remote");
}

// The form of perform is chosen by the body's parameters: the whole context, or the model and
// tokenizer, each with or without an extra value.
TEST(ModelContainer, PerformForms) {
  ModelContainer container(makeContext());
  EXPECT_EQ(container.perform([](ModelContext& c) { return c.configuration.name(); }), "org/model");
  auto echoed = container.perform([](LanguageModel& model, const Tokenizer& tokenizer) {
    // encode("a") gives the two ids {1, 'a'}, hence the shape {2}. Reading the result into plain
    // ints inside the body means that the array is evaluated there and no lazy array leaves the
    // container.
    return ints(model.callAsFunction(mx::array(tokenizer.encode("a").data(), {2}, mx::int32), {}));
  });
  EXPECT_EQ(echoed, (std::vector<int>{1, 'a'}));
  // The value is passed before the body but arrives as the body's last argument.
  EXPECT_EQ(container.perform(
                std::string("!"),
                [](ModelContext& c, const std::string& v) { return c.configuration.name() + v; }),
            "org/model!");
  EXPECT_EQ(container.perform(5, [](LanguageModel&, const Tokenizer&, int v) { return v * 2; }),
            10);

  // A body's changes to its copy do not reach the stored context.
  container.perform([](ModelContext& c) { c.configuration = ModelConfiguration::hub("x/y"); });
  EXPECT_EQ(container.configuration().name(), "org/model");
  // update's changes stay.
  container.update([](ModelContext& c) { c.configuration = ModelConfiguration::hub("x/y"); });
  EXPECT_EQ(container.configuration().name(), "x/y");
}

// A unique_ptr can't be copied, so this compiles only if the value is moved all the way into the
// body.
TEST(ModelContainer, NonSendableValueReachesTheBodyExactlyOnce) {
  ModelContainer container(makeContext());
  int calls = 0;
  auto result = container.performNonSendable(std::make_unique<int>(41),
                                             [&](ModelContext&, std::unique_ptr<int> v) {
                                               ++calls;
                                               return *v + 1;
                                             });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(calls, 1);
}

// The second perform is the real check: it could not run if the exception had left the lock held.
TEST(ModelContainer, FailingBodyLeavesTheContainerUsable) {
  ModelContainer container(makeContext());
  // The explicit int is needed because a body that only throws would otherwise be deduced to
  // return void.
  EXPECT_THROW(container.perform([](ModelContext&) -> int { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_EQ(container.perform([](ModelContext& c) { return c.configuration.name(); }), "org/model");
}

// Two promises order the threads: `entered` tells the test that the processor is at work, and
// `release` lets it go on. In between, a perform on another thread has to finish.
TEST(ModelContainer, PrepareRunsTheProcessorOutsideTheLock) {
  auto processor = std::make_shared<RecordingProcessor>();
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  processor->hook = [&] {
    // A promise can be set just once, so this hook allows a single prepare call.
    entered.set_value();
    releaseFuture.wait();
  };
  ModelContainer container(makeContext(ModelConfiguration::directory("/m/a/b"),
                                       std::make_shared<FakeModel>(), processor));
  // The async policy matters: a deferred call would not start until get(), and the wait on
  // `entered` would not end.
  auto prepared =
      std::async(std::launch::async, [&] { return container.prepare(UserInput("hello")); });
  // Without this wait perform could run before prepare had begun, and the test would pass without
  // showing anything.
  entered.get_future().wait();
  // While the processor works, guarded operations still get the lock.
  auto guarded = std::async(std::launch::async,
                            [&] { return container.perform([](ModelContext&) { return 7; }); });
  // Ten seconds is an upper limit for a stuck lock; a passing run goes on as soon as the result is
  // ready.
  ASSERT_EQ(guarded.wait_for(10s), std::future_status::ready)
      << "prepare held the container's lock";
  EXPECT_EQ(guarded.get(), 7);
  // Has to come before prepared.get(), since prepare can't return while the hook is waiting.
  release.set_value();
  EXPECT_EQ(ints(prepared.get().text.tokens), (std::vector<int>{1, 2, 3}));
  // An ASSERT, so that element 0 is not read from an empty list.
  ASSERT_EQ(processor->received().size(), 1u);
  EXPECT_EQ(processor->received()[0].prompt().description(), "hello");
}

TEST(ModelContainer, ApplyChatTemplate) {
  ModelContainer container(makeContext());
  // The nested braces make a list of one message with two key-value pairs.
  auto tokens = container.applyChatTemplate({{{"role", "user"}, {"content", "hi"}}});
  // Any FakeTokenizer can decode these ids, as the mapping holds no state. Special tokens are kept
  // here, so a leading "<s>" would show up; none is expected.
  EXPECT_EQ(FakeTokenizer().decode(tokens, false), "user: hi\n");

  ModelContainer plain(makeContext(ModelConfiguration::directory("/m/a/b"),
                                   std::make_shared<FakeModel>(),
                                   std::make_shared<RecordingProcessor>(),
                                   std::make_shared<FakeTokenizer>(/*hasChatTemplate=*/false)));
  // The tokenizer's own error has to reach the caller with its type and case name intact.
  try {
    plain.applyChatTemplate({{{"role", "user"}, {"content", "hi"}}});
    FAIL() << "expected missingChatTemplate";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.caseName(), "missingChatTemplate");
  }
}

// --- generations ----------------------------------------------------------------------------

namespace {

// What a fake engine saw and did.
struct EngineLog {
  // Guards `events`, since starters may add to the log from different threads.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard g(mutex);
    events.push_back(std::move(e));
  }
  // Copies under the lock, so the comparison works on a list that no longer changes.
  std::vector<std::string> snapshot() {
    std::lock_guard g(mutex);
    return events;
  }
};

// An engine whose loop yields `count` chunks ("0", "1", ...) and the final record; with
// count < 0 it yields chunks until stopped. Like the real engine, the stream's consumer going
// away cancels the loop's task. It reports on `finished` whether it was cancelled.
GenerationStarter loopStarter(int count, std::shared_ptr<std::promise<bool>> finished,
                              std::shared_ptr<StopSource> stopOut = nullptr) {
  // Captures by value: the returned starter outlives this call, and the shared pointers keep the
  // promise and stop source alive for the detached thread.
  return
      [=](const ModelContext&, const LMInput&, const GenerateParameters&,
          const std::optional<std::vector<ToolSpec>>&, const std::shared_ptr<WiredMemoryTicket>&) {
        auto [stream, out] = AsyncStream<Generation>::make();
        // Made anew for each generation, so stopping one does not touch another.
        auto stop = std::make_shared<StopSource>();
        // Only a cancelled termination asks for a stop. An ordinary finish arrives with another
        // reason and leaves the source untouched, which ConsumingToTheEndCancelsNothing relies on.
        out.setOnTermination([stop](StreamTermination how) {
          if (how == StreamTermination::cancelled) stop->request_stop();
        });
        // `out = out` makes a named copy because C++17 does not let a lambda capture a structured
        // binding directly.
        std::thread([=, out = out, token = stop->get_token()] {
          for (int i = 0; count < 0 || i < count; ++i) {
            // Looked at before each chunk, so a stopped loop ends without the info record.
            if (token.stop_requested()) {
              out.finish();
              // The promise can be set once, so one `finished` serves one generation; a starter
              // used twice needs another design.
              finished->set_value(true);
              return;
            }
            out.yield(Generation::chunk(std::to_string(i)));
            // Slows the endless form down so that it doesn't spin while it waits to be stopped.
            if (count < 0) std::this_thread::sleep_for(1ms);
          }
          out.yield(Generation::info(GenerateCompletionInfo{}));
          out.finish();
          // After a full run this is false unless a stop was asked for in the meantime.
          finished->set_value(token.stop_requested());
        }).detach();
        // Replaces the source the test passed in with this generation's own, before generate can
        // return, so the test can ask it later whether a stop was requested.
        if (stopOut) *stopOut = *stop;
        // A structured binding is not moved implicitly on return, hence the std::move.
        return std::move(stream);
      };
}

}  // namespace

// This starter finishes its stream during set-up and starts no thread, so the log is complete by
// the time generate returns.
TEST(ModelContainerGenerate, HandsTheEngineTheContextInputAndSettings) {
  EngineLog log;
  auto starter = [&](const ModelContext& context, const LMInput& input,
                     const GenerateParameters& parameters,
                     const std::optional<std::vector<ToolSpec>>& tools,
                     const std::shared_ptr<WiredMemoryTicket>&) {
    auto [stream, out] = AsyncStream<Generation>::make();
    log.add(context.configuration.name());
    log.add(std::to_string(ints(input.text.tokens).size()));
    // -1 would mark a limit that was not passed on.
    log.add(std::to_string(parameters.maxTokens.value_or(-1)));
    log.add(tools ? std::to_string(tools->size()) : "no tools");
    out.finish();
    return std::move(stream);
  };
  ModelContainer container(makeContext(), starter);
  GenerateParameters parameters;
  parameters.maxTokens = 9;
  // The nullptr is the wired memory ticket. generate takes it before the tools, while the starter
  // receives the tools first.
  auto stream = container.generate(LMInput(mx::array({5, 6, 7, 8})), parameters, nullptr,
                                   std::vector<ToolSpec>{ToolSpec{{"name", "t"}}});
  EXPECT_TRUE(drain(stream).empty());
  // In order: the configuration's name, four prompt tokens, the limit of 9 and one tool.
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"org/model", "4", "9", "1"}));
}

TEST(ModelContainerGenerate, FailedSetUpIsThrownAndFreesTheLock) {
  // The return type is spelled out because a body that only throws would be deduced to return
  // void.
  auto starter = [](const ModelContext&, const LMInput&, const GenerateParameters&,
                    const std::optional<std::vector<ToolSpec>>&,
                    const std::shared_ptr<WiredMemoryTicket>&) -> AsyncStream<Generation> {
    throw ModelConfiguration::DirectoryError::unresolvedModelDirectory("plan");  // any set-up error
  };
  ModelContainer container(makeContext(), starter);
  try {
    container.generate(LMInput(mx::array({1})), GenerateParameters());
    FAIL() << "expected the set-up error";
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_EQ(e.text(), "plan");
  }
  // Could not run if the failed set-up had kept the lock.
  EXPECT_EQ(container.perform([](ModelContext&) { return 1; }), 1);
}

// With a count of -1 the loop has no end of its own, so `finished` is set only if dropping the
// stream stops it.
TEST(ModelContainerGenerate, DroppingTheStreamCancelsTheTask) {
  auto finished = std::make_shared<std::promise<bool>>();
  auto cancelled = finished->get_future();
  ModelContainer container(makeContext(), loopStarter(-1, finished));
  {
    auto stream = container.generate(LMInput(mx::array({1})), GenerateParameters());
    // Reading one chunk first proves that the loop was running when the stream went away.
    auto first = stream.next();
    ASSERT_TRUE(first && first->chunk());
    EXPECT_EQ(*first->chunk(), "0");
  }  // dropped before its end
  // Waits until the loop's thread notices the stop; true means that it left through the stop
  // branch.
  EXPECT_TRUE(cancelled.get());
}

TEST(ModelContainerGenerate, ConsumingToTheEndCancelsNothing) {
  auto finished = std::make_shared<std::promise<bool>>();
  auto stop = std::make_shared<StopSource>();
  ModelContainer container(makeContext(), loopStarter(3, finished, stop));
  {
    auto stream = container.generate(LMInput(mx::array({1})), GenerateParameters());
    EXPECT_EQ(drain(stream), (std::vector<std::string>{"0", "1", "2", "<info>"}));
  }
  // The loop sets the promise after it finishes the stream, so drain can return first; get() waits
  // for the thread to catch up.
  EXPECT_FALSE(finished->get_future().get());
  // Checked after the stream's scope has closed, so this also covers destroying a stream that was
  // read to its end.
  EXPECT_FALSE(stop->stop_requested());
}

// The first set-up is held open while a second caller arrives. If the lock did not cover the whole
// set-up, "2 set-up" would land between the two entries of the first.
TEST(ModelContainerGenerate, SecondSetUpWaitsForTheFirstPrefill) {
  EngineLog log;
  std::promise<void> firstEntered;
  std::atomic<int> calls{0};
  auto starter = [&](const ModelContext&, const LMInput& input, const GenerateParameters&,
                     const std::optional<std::vector<ToolSpec>>&,
                     const std::shared_ptr<WiredMemoryTicket>&) {
    auto [stream, out] = AsyncStream<Generation>::make();
    // The first prompt token, 1 or 2, names the caller in the log.
    std::string name = std::to_string(ints(input.text.tokens)[0]);
    log.add(name + " set-up");
    // fetch_add returns the old value, so only the first set-up takes the slow branch.
    if (calls.fetch_add(1) == 0) {
      firstEntered.set_value();
      std::this_thread::sleep_for(50ms);  // room for the second caller to overtake, were it able
    }
    log.add(name + " prefilled");
    out.yield(Generation::chunk(name));
    out.finish();
    return std::move(stream);
  };
  ModelContainer container(makeContext(), starter);
  auto first = std::async(std::launch::async,
                          [&] { return container.generate(LMInput(mx::array({1})), {}); });
  // The second caller starts only when the first is inside its set-up, which fixes who comes
  // first.
  firstEntered.get_future().wait();
  auto second = std::async(std::launch::async,
                           [&] { return container.generate(LMInput(mx::array({2})), {}); });
  auto s1 = first.get();
  auto s2 = second.get();
  EXPECT_EQ(log.snapshot(),
            (std::vector<std::string>{"1 set-up", "1 prefilled", "2 set-up", "2 prefilled"}));
  // Both streams were finished during set-up, yet the chunk yielded before that is still there to
  // read.
  EXPECT_EQ(drain(s1), (std::vector<std::string>{"1"}));
  EXPECT_EQ(drain(s2), (std::vector<std::string>{"2"}));
}
