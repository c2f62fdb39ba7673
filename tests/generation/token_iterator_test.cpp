// The token iterator over a tiny float32 folder: its limits, the buffer-cache cadence, and the
// streaming loop's stop-token handling and cancellation driven by a real iterator.
#include "runtime/generation/token_iterator.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "generation_test_support.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generation_loop.h"
#include "runtime/tools/token_stream_decoder.h"
#include "tiny_generation_model.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

using test_generation::greedy;
using test_generation::kModel;
using test_generation::promptInput;

std::unique_ptr<TokenIterator> iteratorFor(std::optional<int64_t> maxTokens) {
  auto ref = test_generation::greedyReference(kModel);
  return std::make_unique<TokenIterator>(promptInput(ref.prompt),
                                         test_generation::tinyFloatModel(kModel), std::nullopt,
                                         std::nullopt, greedy(maxTokens), GenerationComponents{});
}

TEST(TokenIteratorLimits, ZeroAndThreeTokens) {
  auto ref = test_generation::greedyReference(kModel);
  auto none = iteratorFor(0);
  EXPECT_GT(none->promptPrefillTime(), 0);  // the prefill ran all the same
  EXPECT_EQ(none->next(), std::nullopt);
  EXPECT_EQ(none->tokenCount(), 0);

  auto three = iteratorFor(3);
  std::vector<int> got;
  while (auto t = three->next()) got.push_back(*t);
  EXPECT_EQ(got,
            std::vector<int>(ref.tokens.begin(), ref.tokens.begin() + 3));  // first: the prefill's
  EXPECT_EQ(three->tokenCount(), 3);
  EXPECT_EQ(three->next(), std::nullopt);
  EXPECT_EQ(three->tokenCount(), 3);
  // One token was queued ahead: the caches hold the prompt and the three returned tokens.
  EXPECT_EQ(three->cacheStorage()->cache()[0]->offset(), 8 + 3);
  mx::synchronize();  // the queued-ahead steps finish before the test ends
}

// The first token is read before the step that feeds it back is queued (queueing would hold the
// caller until the stream is nearly through that step). A caller that stops there keeps caches
// that hold the token all the same: their step runs when they are next used.
TEST(TokenIteratorLimits, FirstTokenComesBeforeItsSuccessorIsQueued) {
  auto ref = test_generation::greedyReference(kModel);
  ASSERT_GE(ref.tokens.size(), 4u);
  auto model = test_generation::tinyFloatModel(kModel);
  KVCacheList caches;
  {
    TokenIterator first(promptInput(ref.prompt), model, std::nullopt, std::nullopt, greedy(8),
                        GenerationComponents{});
    EXPECT_EQ(first.next(), ref.tokens[0]);
    caches = first.cacheStorage()->cache();
    EXPECT_EQ(caches[0]->offset(), 8 + 1);
    for (const auto& cache : caches)
      for (const auto& a : cache->innerState())
        EXPECT_EQ(a.status(), mx::array::Status::unscheduled);
  }
  TokenIterator rest(promptInput({ref.tokens[1]}), model, caches, std::nullopt, greedy(2),
                     GenerationComponents{});
  EXPECT_EQ(rest.next(), ref.tokens[2]);
  EXPECT_EQ(rest.next(), ref.tokens[3]);
  mx::synchronize();
}

// Before the token is read (while the stream computes), never between a token and its caller.
TEST(TokenIteratorLimits, BufferCacheClearedEvery256Tokens) {
  std::vector<int64_t> clearedAt;
  auto iterator = iteratorFor(600);
  auto saved = TokenIterator::bufferCacheClearer();
  TokenIterator::bufferCacheClearer() = [&] { clearedAt.push_back(iterator->tokenCount() + 1); };
  int n = 0;
  while (iterator->next()) ++n;
  TokenIterator::bufferCacheClearer() = saved;
  EXPECT_EQ(n, 600);
  EXPECT_EQ(clearedAt,
            (std::vector<int64_t>{1, 257, 513}));  // the call numbers that returned a token
  mx::synchronize();
}

// Records what the loop pushes; answers the stop token with `terminated` when asked to.
class RecordingDecoder : public TokenStreamDecoder {
 public:
  RecordingDecoder(bool receives, std::vector<int>* pushed)
      : receives_(receives), pushed_(pushed) {}
  bool receivesStopTokens() const override { return receives_; }
  bool push(int token, const TokenStreamEmit& emit) override {
    pushed_->push_back(token);
    return emit(TokenStreamEvent::response("."));
  }
  bool finish(const TokenStreamEmit&) override { return true; }

 private:
  bool receives_;
  std::vector<int>* pushed_;
};

// Keeps the completion record the loop hands to the stream, even when nobody reads it.
template <typename Base>
class RecordingHandler : public Base {
 public:
  template <typename... A>
  RecordingHandler(std::shared_ptr<std::optional<GenerateCompletionInfo>> info, A&&... a)
      : Base(std::forward<A>(a)...), info_(std::move(info)) {}
  auto completionEvent(GenerateCompletionInfo info)
      -> decltype(Base::completionEvent(info)) override {
    *info_ = info;
    return Base::completionEvent(info);
  }

 private:
  std::shared_ptr<std::optional<GenerateCompletionInfo>> info_;
};

TEST(GenerationLoopWithIterator, StopTokenTable) {
  auto ref = test_generation::greedyReference(kModel);
  const auto& g = ref.tokens;  // g[3] first appears at position 3
  auto executor = sharedGenerationExecutor();
  struct Case {
    bool raw, include, receives, asUnknown;
    int64_t count;
    std::vector<int> delivered;  // pushed to the decoder / yielded as token events
  } cases[] = {
      {false, false, false, false, 3, {g[0], g[1], g[2]}},
      {false, false, true, true, 3, {g[0], g[1], g[2]}},
      {false, false, true, false, 3, {g[0], g[1], g[2], g[3]}},
      {false, true, false, false, 4, {g[0], g[1], g[2]}},
      {false, true, true, false, 4, {g[0], g[1], g[2], g[3]}},
      {true, false, false, false, 3, {g[0], g[1], g[2]}},
      {true, false, true, false, 3, {g[0], g[1], g[2], g[3]}},
      {true, true, false, false, 4, {g[0], g[1], g[2], g[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "raw " << c.raw << " include " << c.include << " receives "
                                      << c.receives << " unknown " << c.asUnknown);
    auto iterator = executor->sync([] { return iteratorFor(20); });
    GenerationLoopSettings s;
    s.promptTokenCount = 8;
    if (c.asUnknown)
      s.unknownTokenId = g[3];
    else
      s.stopTokenIds = {g[3]};
    s.includeStopToken = c.include;
    s.executor = executor;
    auto info = std::make_shared<std::optional<GenerateCompletionInfo>>();
    std::vector<int> delivered;
    if (c.raw) {
      auto task =
          generateLoopTask<TokenGeneration>(std::move(iterator),
                                            std::make_unique<RecordingHandler<RawTokenLoopHandler>>(
                                                info, std::set<int>{}, c.receives),
                                            s);
      while (auto e = task.stream.next())
        if (auto t = e->token()) delivered.push_back(static_cast<int>(*t));
      task.completion.wait();
    } else {
      auto task = generateLoopTask<Generation>(
          std::move(iterator),
          std::make_unique<RecordingHandler<TextToolTokenLoopHandler>>(
              info, std::make_unique<RecordingDecoder>(c.receives, &delivered)),
          s);
      while (task.stream.next()) {
      }
      task.completion.wait();
    }
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->stopReason, GenerateStopReason::stop);
    EXPECT_EQ((*info)->generationTokenCount, c.count);
    EXPECT_EQ(delivered, c.delivered);
  }
}

TEST(GenerationLoopWithIterator, DroppingTheStreamCancelsAndFreesTheWorker) {
  auto executor = sharedGenerationExecutor();
  auto iterator = executor->sync([] { return iteratorFor(std::nullopt); });  // never ends by itself
  auto info = std::make_shared<std::optional<GenerateCompletionInfo>>();
  std::vector<int> delivered;
  GenerationLoopSettings s;
  s.executor = executor;
  auto task =
      generateLoopTask<Generation>(std::move(iterator),
                                   std::make_unique<RecordingHandler<TextToolTokenLoopHandler>>(
                                       info, std::make_unique<RecordingDecoder>(false, &delivered)),
                                   s);
  auto first = task.stream.next();
  ASSERT_TRUE(first && first->chunk());
  auto completion = task.completion;
  { auto dropped = std::move(task.stream); }
  completion.wait();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->stopReason, GenerateStopReason::cancelled);
  EXPECT_GE((*info)->generationTokenCount, 1);
  // The worker takes the next job.
  EXPECT_EQ(executor->sync([] { return 42; }), 42);
}

}  // namespace
}  // namespace corlith
