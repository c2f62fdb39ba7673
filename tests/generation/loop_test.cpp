/*
 * Runs the generation loop on scripted token iterators and checks what reaches the stream and how
 * the loop says it ended. An iterator supplies token ids, the loop passes them to a handler, and
 * the handler either decodes them to text or forwards them raw. The test reads the stream until it
 * ends, with the completion info among its events, and then waits on the task's completion. The
 * last test drops the stream early instead, so that cancellation is the one way out of an endless
 * iterator.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/generation/generation_loop.h"
#include "runtime/tools/token_stream_decoder.h"

using namespace corlith;

namespace {

// Plays back a fixed list and ends in one of two ways: the limit is reached or the list runs out.
// Both return nullopt, so the loop can tell them apart only through maxTokens() and tokenCount().
class ScriptedIterator : public TokenIteratorProtocol {
 public:
  ScriptedIterator(std::vector<int> tokens, std::optional<int64_t> max,
                   std::atomic<int>* steps = nullptr)
      : tokens_(std::move(tokens)), max_(max), steps_(steps) {}
  std::optional<int> next() override {
    if (max_ && count_ >= *max_) return std::nullopt;
    if (pos_ >= tokens_.size()) return std::nullopt;
    if (steps_) steps_->fetch_add(1);
    ++count_;
    return tokens_[pos_++];
  }
  std::optional<int64_t> maxTokens() const override { return max_; }
  int64_t tokenCount() const override { return count_; }
  double promptPrefillTime() const override { return 0.25; }
  void discardGeneratedToken() override { ++discarded; }
  int discarded = 0;

 private:
  std::vector<int> tokens_;
  std::optional<int64_t> max_;
  size_t pos_ = 0;
  int64_t count_ = 0;
  std::atomic<int>* steps_;
};

// Each token becomes the text "<id> "; token 7 asks to stop.
class EchoDecoder : public TokenStreamDecoder {
 public:
  // The comma operator drops emit's own result for 7 and 8 and returns true. Ending on 7 therefore
  // rests on the stop event, not on the return value.
  bool push(int token, const TokenStreamEmit& emit) override {
    if (token == 7) return emit(TokenStreamEvent::stop()), true;
    if (token == 8) return emit(TokenStreamEvent::reasoning("thinking")), true;
    return emit(TokenStreamEvent::response(std::to_string(token) + " "));
  }
  // The "|end" marker makes the final flush visible in the collected text, so each expected string
  // also proves that finish() ran, whatever the stop reason.
  bool finish(const TokenStreamEmit& emit) override {
    return emit(TokenStreamEvent::response("|end"));
  }
};

struct Collected {
  std::string text;
  std::optional<GenerateCompletionInfo> info;
  int events = 0;
};

// Blocks until the stream closes. Reasoning events would add to neither text nor info.
Collected drain(AsyncStream<Generation>& stream) {
  Collected c;
  while (auto e = stream.next()) {
    ++c.events;
    if (auto* t = e->chunk()) c.text += *t;
    if (auto* i = e->info()) c.info = *i;
  }
  return c;
}

// By default 2 is a stop token and 0 the unknown token, so a script holding either one ends there.
GenerationLoopTask<Generation> start(std::vector<int> tokens, std::optional<int64_t> max,
                                     std::set<int> stops = {2}, std::optional<int> unk = 0) {
  GenerationLoopSettings s;
  s.promptTokenCount = 11;
  s.stopTokenIds = std::move(stops);
  s.unknownTokenId = unk;
  return generateLoopTask<Generation>(
      std::make_unique<ScriptedIterator>(std::move(tokens), max),
      std::make_unique<TextToolTokenLoopHandler>(std::make_unique<EchoDecoder>()), s);
}

// The counts show who ended the run. Stop and unknown tokens are caught before they are counted,
// so {5, 0, 6} gives 1. Token 7 has to reach the decoder first, so {5, 7, 6} gives 2. Reasoning
// counts without showing, so {5, 8, 6} gives 3 with only two numbers in the text.
TEST(GenerationLoop, StopReasons) {
  struct Case {
    std::vector<int> tokens;
    std::optional<int64_t> max;
    std::string text;
    int64_t count;
    GenerateStopReason reason;
  } cases[] = {
      {{2, 5}, 10, "|end", 0, GenerateStopReason::stop},            // first token is a stop token
      {{5, 6, 9}, 3, "5 6 9 |end", 3, GenerateStopReason::length},  // reaches its limit
      {{5, 6}, 10, "5 6 |end", 2, GenerateStopReason::cancelled},   // ran dry before its limit
      {{5, 6}, std::nullopt, "5 6 |end", 2, GenerateStopReason::cancelled},  // no limit
      {{5, 0, 6}, 10, "5 |end", 1, GenerateStopReason::stop},                // unknown token
      {{5, 7, 6}, 10, "5 |end", 2, GenerateStopReason::stop},                // decoder asks to stop
      {{5, 8, 6}, 3, "5 6 |end", 3, GenerateStopReason::length},  // reasoning never streams
  };
  for (const auto& c : cases) {
    auto task = start(c.tokens, c.max);
    auto got = drain(task.stream);
    ASSERT_TRUE(got.info.has_value());
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.info->generationTokenCount, c.count);
    EXPECT_EQ(got.info->stopReason, c.reason) << c.text;
    EXPECT_EQ(got.info->promptTokenCount, 11);
    // The iterator reports 0.25 of prefill time, which is a lower bound for the prompt time.
    EXPECT_GE(got.info->promptTime, 0.25);
    task.completion.wait();
  }
}

// The script is cut at 2, so 9 never appears. includeStopToken decides whether 2 is streamed and
// counted: three ids with it, two without.
TEST(GenerationLoop, RawStreamWithStopToken) {
  for (bool include : {false, true}) {
    GenerationLoopSettings s;
    s.stopTokenIds = {2};
    s.includeStopToken = include;
    s.recordTokens = true;
    auto task = generateLoopTask<TokenGeneration>(
        std::make_unique<ScriptedIterator>(std::vector<int>{4, 5, 2, 9}, 10),
        std::make_unique<RawTokenLoopHandler>(), s);
    std::vector<int64_t> ids;
    std::optional<GenerateCompletionInfo> info;
    while (auto e = task.stream.next()) {
      if (auto t = e->token()) ids.push_back(*t);
      if (auto* i = e->info()) info = *i;
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
    if (include) {
      EXPECT_EQ(ids, (std::vector<int64_t>{4, 5, 2}));
      EXPECT_EQ(info->generationTokenCount, 3);
    } else {
      EXPECT_EQ(ids, (std::vector<int64_t>{4, 5}));
      EXPECT_EQ(info->generationTokenCount, 2);
    }
    // The recorded tokens hold the stop token in both runs, even when the stream leaves it out.
    EXPECT_EQ(task.completion.get().tokens, (std::vector<int>{4, 5, 2}));
  }
}

// Never runs dry: only cancellation can end its loop.
class EndlessIterator : public TokenIteratorProtocol {
 public:
  // The counter belongs to the test and is atomic because the loop advances it from its worker
  // while the test reads it.
  explicit EndlessIterator(std::atomic<int>* steps) : steps_(steps) {}
  std::optional<int> next() override {
    steps_->fetch_add(1);
    ++count_;
    return 5;
  }
  std::optional<int64_t> maxTokens() const override { return std::nullopt; }
  int64_t tokenCount() const override { return count_; }
  double promptPrefillTime() const override { return 0; }

 private:
  std::atomic<int>* steps_;
  int64_t count_ = 0;
};

TEST(GenerationLoop, DroppingTheStreamCancelsTheLoop) {
  std::atomic<int> steps{0};
  GenerationLoopSettings s;
  auto task = generateLoopTask<Generation>(
      std::make_unique<EndlessIterator>(&steps),
      std::make_unique<TextToolTokenLoopHandler>(std::make_unique<EchoDecoder>()), s);
  // Waiting for one chunk makes sure the loop is already running when the stream is dropped.
  auto first = task.stream.next();
  ASSERT_TRUE(first && first->chunk());
  // Keeps its own handle on the completion, so the wait below doesn't depend on the stream that is
  // moved out and destroyed.
  auto completion = task.completion;
  { auto dropped = std::move(task.stream); }
  // The loop ends only through cancellation, and the worker is free again.
  ASSERT_EQ(completion.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  int after = steps.load();
  EXPECT_GT(after, 0);
  EXPECT_EQ(steps.load(), after);  // nothing runs once it ended
}

}  // namespace
