/*
 * Checks that speculative decoding changes the cost of generation and not its result. The main
 * model's plain greedy tokens are the reference; the same prompt then goes through
 * SpeculativeTokenIterator with drafts that agree always, partly or rarely, and the output, the
 * telemetry and the cache positions are compared. Further tests cover the token limit, refused
 * arguments and caches, the streaming loop, the text entry point and models whose prefill returns
 * logits. The models are shared through modelPair(), so each test relies on the iterator making or
 * receiving its own caches.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/generation/generation_loop.h"
#include "runtime/generation/speculative_decoding_error.h"
#include "runtime/generation/speculative_generate.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"
#include "speculative/speculative_test_support.h"
#include "speculative/support/model_pair.h"

// gcc 12 reports the prepared result's variant as maybe uninitialised where a fake model
// returns logits through PrepareResult::logits; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace corlith;
using namespace corlith::test_speculative;
namespace mx = mlx::core;

namespace {

// Temperature 0 makes each token the most likely one, so two runs can be compared token by token.
// Without a limit nothing here ends the generation.
GenerateParameters greedy(std::optional<int64_t> maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

// An unknown name falls through to the shallow draft.
std::shared_ptr<LanguageModel> draftNamed(const std::string& name) {
  if (name == "twin") return modelPair().twinDraft;
  if (name == "near") return modelPair().nearDraft;
  return modelPair().shallowDraft;
}

}  // namespace

TEST(SpeculativeIterator, GreedyOutputEqualsPlainGreedyDecoding) {
  const int64_t limit = 24;
  const int64_t promptLength = static_cast<int64_t>(prompt().size());
  bool sawRejection = false, sawAcceptance = false, sawDroppedStep = false;
  // Without a processor (one sampler call per round) and with a repetition penalty (one
  // position at a time; it also gives these tiny models varied output).
  for (bool penalty : {false, true}) {
    GenerateParameters parameters = greedy(limit);
    if (penalty) {
      parameters.repetitionPenalty = 1.5f;
      parameters.repetitionContextSize = 16;
    }
    const auto expected = plainTokens(parameters);
    // Fewer tokens would mean an early stop, and the counts below are all worked out from the full
    // limit.
    ASSERT_EQ(expected.size(), static_cast<size_t>(limit));
    for (std::string draft : {"shallow", "near", "twin"}) {
      for (int64_t n : {1, 2, 4}) {
        SCOPED_TRACE(draft + " draft, " + std::to_string(n) + " per round, penalty " +
                     std::to_string(penalty));
        SpeculativeTokenIterator it(LMInput(promptArray()), modelPair().main, draftNamed(draft),
                                    std::nullopt, std::nullopt, std::nullopt, parameters, n);
        // Telemetry exists only once a round has run; construction and prefill alone leave it
        // null.
        EXPECT_EQ(it.speculativeDecodingTelemetry(), nullptr);
        EXPECT_EQ(drain(it), expected);
        it.finalizeGeneration();
        auto t = it.speculativeDecodingTelemetry();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->emittedTokenCount, limit);
        // The main model checks all of a round's drafts in a single call.
        EXPECT_EQ(t->targetModelCallCount, t->roundCount);
        // Greedy rounds without a processor queue the next round's first draft step early and
        // drop it (one more draft call) when a draft is rejected.
        EXPECT_GE(t->draftModelCallCount, t->draftTokenCount);
        EXPECT_LE(t->draftModelCallCount, t->draftTokenCount + t->roundCount);
        // With a twin no draft is rejected, and with a penalty no step is queued early, so in both
        // cases no draft call is wasted.
        if (draft == "twin" || penalty) {
          EXPECT_EQ(t->draftModelCallCount, t->draftTokenCount);
        }
        if (t->draftModelCallCount > t->draftTokenCount) sawDroppedStep = true;
        // The main model scores every draft and one position more: a round of 4 drafts verifies 5
        // tokens.
        EXPECT_EQ(t->targetVerifiedTokenCount, t->draftTokenCount + t->roundCount);
        // Less than the product when a round near the limit asks for fewer than n drafts.
        EXPECT_LE(t->draftTokenCount, n * t->roundCount);
        EXPECT_LE(t->acceptedDraftTokenCount, t->draftTokenCount);
        // Each round settles its accepted drafts plus one main-model token.
        EXPECT_GE(t->acceptedDraftTokenCount + t->roundCount, limit);
        if (draft == "twin") {
          EXPECT_EQ(t->acceptedDraftTokenCount, t->draftTokenCount);
        }
        if (t->acceptedDraftTokenCount < t->draftTokenCount) sawRejection = true;
        if (draft == "near" && t->acceptedDraftTokenCount > 0) sawAcceptance = true;
        // The caches end at the last handed-out token they processed.
        int64_t mainCount = it.mainCacheStorage()->processedTokenCount();
        // With 12 prompt tokens and a limit of 24 the main cache ends at 35 or 36, depending on
        // whether the last token was itself fed to the model or only sampled.
        EXPECT_GE(mainCount, promptLength + limit - 1);
        EXPECT_LE(mainCount, promptLength + limit);
        int64_t draftCount = it.draftCacheStorage()->processedTokenCount();
        // The draft may lag one token behind the main cache, since it does not process the last
        // draft of a fully accepted round, but it must not be ahead.
        EXPECT_GE(draftCount, promptLength + limit - 2);
        EXPECT_LE(draftCount, mainCount);
      }
    }
  }
  // The near draft agrees and disagrees, so every acceptance path ran.
  EXPECT_TRUE(sawRejection);
  // Only the near draft sets this flag, as the twin's acceptances would prove nothing about mixed
  // rounds. Without these three checks the sweep could pass without reaching the rejection paths.
  EXPECT_TRUE(sawAcceptance);
  EXPECT_TRUE(sawDroppedStep);
}

TEST(SpeculativeIterator, LimitsAndTrimsAtTheEnd) {
  const auto expected = plainTokens(greedy(3));
  // A twin draft accepts everything: one round of 3 drafts settles 4 tokens, 3 are handed out.
  SpeculativeTokenIterator it(LMInput(promptArray()), modelPair().main, modelPair().twinDraft,
                              std::nullopt, std::nullopt, std::nullopt, greedy(3), 4);
  EXPECT_EQ(drain(it), expected);
  // An iterator that has ended stays ended, although the round settled a fourth token that was not
  // handed out.
  EXPECT_FALSE(it.next().has_value());
  auto t = it.speculativeDecodingTelemetry();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->roundCount, 1);
  EXPECT_EQ(t->draftTokenCount, 3);  // only as many as remain under the limit
  EXPECT_EQ(t->acceptedDraftTokenCount, 3);
  it.finalizeGeneration();
  const int64_t promptLength = static_cast<int64_t>(prompt().size());
  // The three tokens handed out are the three accepted drafts, all of which went through the main
  // model: 12 + 3 = 15. The fourth token was only sampled, so it is in no cache.
  EXPECT_EQ(it.mainCacheStorage()->processedTokenCount(), promptLength + 3);
  // The draft never processed its own last draft.
  EXPECT_EQ(it.draftCacheStorage()->processedTokenCount(), promptLength + 2);

  SpeculativeTokenIterator none(LMInput(promptArray()), modelPair().main, modelPair().twinDraft,
                                std::nullopt, std::nullopt, std::nullopt, greedy(0), 2);
  // A limit of 0 ends before the first round, so there is no token and no telemetry either.
  EXPECT_FALSE(none.next().has_value());
  EXPECT_EQ(none.speculativeDecodingTelemetry(), nullptr);
}

// Both zero and a negative count must be refused in the constructor, with the received number in
// the message.
TEST(SpeculativeIterator, RefusesADraftCountBelowOne) {
  for (int64_t n : {0, -3}) {
    try {
      SpeculativeTokenIterator it(LMInput(promptArray()), modelPair().main,
                                  modelPair().shallowDraft, std::nullopt, std::nullopt,
                                  std::nullopt, greedy(8), n);
      FAIL() << "accepted " << n;
    } catch (const SpeculativeDecodingError& e) {
      EXPECT_EQ(e.caseName(), "invalidDraftTokenCount");
      EXPECT_EQ(e.message(),
                "Speculative decoding needs at least 1 draft token per round; received " +
                    std::to_string(n) + ".");
    }
  }
  // The entry point refuses before any stream exists.
  GenerationModel target{modelPair().main, nullptr, nullptr};
  // The null configuration and tokenizer of the target do not matter, because the count is checked
  // first.
  EXPECT_THROW(generateTokens(LMInput(promptArray()), std::nullopt, std::nullopt, greedy(4), target,
                              modelPair().shallowDraft, std::nullopt, 0),
               SpeculativeDecodingError);
}

TEST(SpeculativeIterator, RefusesCachesItCannotRollBack) {
  // A reused main cache that holds more than the draft cache.
  KVCacheList mainCache = modelPair().main->newCache(nullptr);
  // This puts the 12 prompt tokens into the main cache while the draft cache starts empty. A
  // rollback trims both caches together, so they have to start at the same position.
  auto warm = modelPair().main->callAsFunction(mx::reshape(promptArray(), {1, -1}), mainCache);
  mx::eval(warm);
  try {
    SpeculativeTokenIterator it(LMInput(promptArray()), modelPair().main, modelPair().shallowDraft,
                                mainCache, std::nullopt, std::nullopt, greedy(4), 2);
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(), "Speculative caches must represent the same processed-token position.");
  }
  // Both caches are empty here, so the positions match and the refusal comes from the kind of
  // cache alone. Rejected drafts are removed by trimming, which this cache does not support.
  KVCacheList untrimmable{std::make_shared<ArraysCache>(2)};
  try {
    SpeculativeTokenIterator it(LMInput(promptArray()), modelPair().main, modelPair().shallowDraft,
                                std::nullopt, untrimmable, std::nullopt, greedy(4), 2);
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(), "Speculative decoding requires trimmable KV caches.");
  }
}

TEST(SpeculativeIterator, StreamsThroughTheLoopWithTelemetry) {
  auto executor = sharedGenerationExecutor();
  const auto expected = plainTokens(greedy(10));
  // The iterator is built on the executor that later runs the loop, so the prefill and the rounds
  // happen in the same place.
  auto iterator = executor->sync([&] {
    return std::make_unique<SpeculativeTokenIterator>(LMInput(promptArray()), modelPair().main,
                                                      modelPair().shallowDraft, std::nullopt,
                                                      std::nullopt, std::nullopt, greedy(10), 2);
  });
  GenerationLoopSettings settings;
  settings.promptTokenCount = static_cast<int64_t>(prompt().size());
  settings.executor = executor;
  auto task = generateLoopTask<TokenGeneration>(std::move(iterator),
                                                std::make_unique<RawTokenLoopHandler>(), settings);
  std::vector<int> tokens;
  std::optional<GenerateCompletionInfo> info;
  // The stream is read to its end before the completion is waited for. Tokens and the closing info
  // arrive as events of one stream, so each event is tested for both.
  while (auto e = task.stream.next()) {
    if (auto t = e->token()) tokens.push_back(static_cast<int>(*t));
    if (auto* i = e->info()) info = *i;
  }
  // A failure inside the loop would surface here rather than in the stream.
  EXPECT_NO_THROW(task.completion.get());
  EXPECT_EQ(tokens, expected);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->stopReason, GenerateStopReason::length);
  ASSERT_NE(info->speculativeDecodingTelemetry, nullptr);
  EXPECT_EQ(info->speculativeDecodingTelemetry->emittedTokenCount, 10);
  // Draft counts are reported through the telemetry object, and this separate field stays unset.
  EXPECT_FALSE(info->proposedDraftTokens.has_value());
}

TEST(SpeculativeTelemetry, CountsRoundsAndNeverGoesNegative) {
  SpeculativeDecodingTelemetry t;
  // Discarding with nothing recorded must leave the count at 0 and not at -1, otherwise the one
  // token recorded later would give 0.
  t.discardGeneratedToken();
  EXPECT_EQ(t.emittedTokenCount, 0);
  t.recordRound(4, 2, 5);
  t.recordRound(3, 3, 4, 1);
  t.recordGeneratedToken();
  // Two rounds give 4 + 3 = 7 drafts, 2 + 3 = 5 accepted, 2 main calls and 5 + 4 = 9 verified
  // tokens. The first round names no draft calls and counts one per draft, the second names 1, so
  // the draft calls are 4 + 1 = 5.
  EXPECT_EQ(t, (SpeculativeDecodingTelemetry{2, 7, 5, 2, 5, 9, 1}));
}

namespace {
// Decodes each id as " t<id>"; its end token lies outside the tiny vocabulary.
class IdTokenizer : public Tokenizer {
 public:
  // Nothing is encoded, since the tests pass the prompt as token ids.
  std::vector<int> encode(const std::string&, bool) const override { return {}; }
  // Each id stays readable in the text, so equal texts mean equal token sequences: ids 5 and 17
  // give " t5 t17".
  std::string decode(const std::vector<int>& ids, bool) const override {
    std::string out;
    for (int id : ids) out += " t" + std::to_string(id);
    return out;
  }
  std::optional<int> convertTokenToId(const std::string& t) const override {
    // No model here can produce id 300, so generation runs to its limit instead of stopping at an
    // end token.
    return t == "</s>" ? std::optional<int>(300) : std::nullopt;
  }
  std::optional<std::string> convertIdToToken(int id) const override {
    return "t" + std::to_string(id);
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return "</s>"; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }
};

// Owns the task until its stream is drained. The info stays empty if the stream ends without one,
// so callers have to check it before use.
std::string streamedText(GenerationLoopTask<Generation> task,
                         std::optional<GenerateCompletionInfo>& info) {
  std::string text;
  while (auto e = task.stream.next()) {
    if (auto* c = e->chunk()) text += *c;
    if (auto* i = e->info()) info = *i;
  }
  // Rethrows what went wrong in the loop, so a broken run is not mistaken for a short text.
  task.completion.get();
  return text;
}
}  // namespace

TEST(SpeculativeGenerate, StreamsTheSameTextAsPlainGenerate) {
  GenerationModel target{
      modelPair().main,
      std::make_shared<ModelConfiguration>(ModelConfiguration::directory("/tmp/tiny-llama")),
      std::make_shared<IdTokenizer>()};
  // The penalty varies the output; a single repeated token would make equal texts weak evidence.
  GenerateParameters p = greedy(12);
  p.repetitionPenalty = 1.5f;
  std::optional<GenerateCompletionInfo> plainInfo, speculativeInfo;
  std::string plain = streamedText(
      generate(LMInput(promptArray()), std::nullopt, std::nullopt, p, target), plainInfo);
  WiredMemoryManager manager;
  auto ticket =
      std::make_shared<WiredMemoryTicket>(1 << 20, std::make_shared<WiredMaxPolicy>(), manager);
  std::string speculative =
      streamedText(generate(LMInput(promptArray()), std::nullopt, std::nullopt, p, target,
                            modelPair().nearDraft, std::nullopt, 3, {}, ticket),
                   speculativeInfo);
  // The empty job waits its turn on the shared executor. Checking the ticket right after the
  // stream ends could come too early, while the loop is still finishing.
  sharedGenerationExecutor()->sync([] { return 0; });  // the ticket ends after the loop
  EXPECT_FALSE(ticket->isActive());
  // Two empty texts would be equal as well, so the plain one must hold something.
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(speculative, plain);
  ASSERT_TRUE(speculativeInfo && plainInfo);
  EXPECT_EQ(speculativeInfo->generationTokenCount, plainInfo->generationTokenCount);
  // Plain generation has no rounds to report; only the speculative run carries telemetry.
  EXPECT_EQ(plainInfo->speculativeDecodingTelemetry, nullptr);
  ASSERT_NE(speculativeInfo->speculativeDecodingTelemetry, nullptr);
  EXPECT_EQ(speculativeInfo->speculativeDecodingTelemetry->emittedTokenCount, 12);
}

namespace {
// Prefills the whole prompt in one pass and hands back its logits rather than a tail.
class WholePromptModel : public LanguageModel {
 public:
  explicit WholePromptModel(std::shared_ptr<LanguageModel> inner) : inner_(std::move(inner)) {}
  // The tokens get a batch axis and all go into the cache at once, so no prompt token is left for
  // the iterator to feed. The state and prefill parameters are ignored.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::logits(
        LMOutput(inner_->callAsFunction(mx::expand_dims(input.text.tokens, 0), cache)));
  }
  // Overriding this one overload would hide the base class's others, which the using-declaration
  // below brings back.
  mx::array callAsFunction(const mx::array& inputs, const KVCacheList& cache) override {
    return inner_->callAsFunction(inputs, cache);
  }
  using LanguageModel::callAsFunction;
  // The cache has to come from the wrapped model, because that is the model which reads and fills
  // it.
  KVCacheList newCache(const GenerateParameters* parameters) override {
    return inner_->newCache(parameters);
  }

 private:
  std::shared_ptr<LanguageModel> inner_;
};
}  // namespace

// A prefill may return the logits after the whole prompt or an unprocessed tail. The iterator has
// to bring both models to the same position for each pairing; the remaining one, tail with tail,
// is what the other tests run.
TEST(SpeculativeIterator, DraftFollowsTheMainModelWhateverEitherPrefillReturns) {
  GenerateParameters p = greedy(16);
  p.repetitionPenalty = 1.5f;
  const auto expected = plainTokens(p);
  auto wholeMain = std::make_shared<WholePromptModel>(modelPair().main);
  auto wholeTwin = std::make_shared<WholePromptModel>(modelPair().twinDraft);
  struct Case {
    std::string name;
    std::shared_ptr<LanguageModel> main, draft;
  };
  for (const auto& c : std::vector<Case>{{"logits, tail", wholeMain, modelPair().twinDraft},
                                         {"tail, logits", modelPair().main, wholeTwin},
                                         {"logits, logits", wholeMain, wholeTwin}}) {
    SCOPED_TRACE(c.name);
    SpeculativeTokenIterator it(LMInput(promptArray()), c.main, c.draft, std::nullopt, std::nullopt,
                                std::nullopt, p, 3);
    EXPECT_EQ(drain(it), expected);
    // A twin draft that sees exactly the main model's context agrees on every draft.
    auto t = it.speculativeDecodingTelemetry();
    ASSERT_NE(t, nullptr);
    // A prompt token that the draft skipped or saw twice would change its context and show up here
    // as a rejected draft, even when the output is still right.
    EXPECT_EQ(t->acceptedDraftTokenCount, t->draftTokenCount);
  }
}
