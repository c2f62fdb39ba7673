/*
 * Checks that decoding with a drafter yields the same tokens as plain greedy decoding, and that
 * the iterator falls back or refuses where it cannot speculate. The target here wraps another
 * language model and attaches hidden states and shared keys and values when the request state asks
 * for them. In each round a drafter proposes a block, the target verifies it, and a stateful
 * drafter then brings its own cache in line with what was accepted. Where a test finalizes the
 * iterator, it does so after taking tokens and before checking the settled cache count.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "platform/log/log.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/prompt/prompt_cache_list_operations.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/generation/mtp_speculative_token_iterator.h"
#include "runtime/generation/speculative_decoding_error.h"
#include "runtime/generation/token_iterator.h"
#include "speculative/speculative_test_support.h"
#include "speculative/support/model_pair.h"

using namespace corlith;
using namespace corlith::test_speculative;
namespace mx = mlx::core;

namespace {

// A target that, when asked, reports drafter state: its logits stand in for the hidden
// states, and its first layer's keys and values for the shared K/V.
class EmittingTarget : public LanguageModel {
 public:
  // The two flags take away parts of the reported state, so that a test can provoke one particular
  // fallback. With sharesKV false the source indices are left out as well, whatever reportsSources
  // says.
  EmittingTarget(std::shared_ptr<LanguageModel> inner, bool reportsSources = true,
                 bool sharesKV = true)
      : inner_(std::move(inner)), reportsSources_(reportsSources), sharesKV_(sharesKV) {}
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override {
    return inner_->prepare(input, cache, state, prefill);
  }
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) override {
    mx::array logits = inner_->callAsFunction(input.tokens, cache);
    // Without the emit flag the output carries no state at all, which keeps ordinary steps
    // identical to those of the wrapped model.
    if (!state || !state->get(mtpEmitFlagKey).value_or(false)) return LMOutput(logits);
    // Starting from a copy of the incoming state keeps the caller's other entries in the result;
    // only the drafter entries are set on top.
    LMOutput::State out = *state;
    out.set(mtpLastHiddenStatesKey, std::optional<mx::array>(logits));
    if (sharesKV_) {
      // Read after the inner call, so the keys, the values and the offset below already include
      // the positions this call has just fed. Reading them earlier would report a cache that is
      // one step behind the logits.
      auto kv = cache[0]->state();
      out.set(mtpSharedKVStatesKey,
              std::optional<MTPSharedKV>(MTPSharedKV{{"full_attention", {kv[0], kv[1]}}}));
      out.set(mtpSharedKVOffsetsKey, std::optional<MTPNamedOffsets>(
                                         MTPNamedOffsets{{"full_attention", cache[0]->offset()}}));
      // The index 0 names the cache entry the keys and values were taken from, and must stay in
      // step with the cache[0] above. Leaving it out leads to the passthrough about unreported
      // cache entries.
      if (reportsSources_)
        out.set(mtpSharedKVSourceIndicesKey,
                std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", 0}}));
    }
    return LMOutput(logits, out);
  }
  mx::array callAsFunction(const mx::array& inputs, const KVCacheList& cache) override {
    return inner_->callAsFunction(inputs, cache);
  }
  KVCacheList newCache(const GenerateParameters* parameters) override {
    return inner_->newCache(parameters);
  }

 private:
  std::shared_ptr<LanguageModel> inner_;
  bool reportsSources_;
  bool sharesKV_;
};

// A drafter that runs a small language model of its own over the settled tokens: its cache
// holds everything before the last settled token.
class ModelDrafter : public StatefulMTPDrafterModel {
 public:
  explicit ModelDrafter(std::shared_ptr<LanguageModel> model, bool greedyOnly = false)
      : model_(std::move(model)), greedyOnly_(greedyOnly) {}
  // Caps the block below what a test may request: a request for 8 runs with 4, that is, with three
  // drafts a round.
  std::optional<int64_t> maximumBlockSize() const override { return 4; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return greedyOnly_; }

  MTPDrafterState makeState(const GenerateParameters*) override {
    return MTPDrafterState{model_->newCache(nullptr)};
  }
  // Fills the drafter's cache with the prompt tokens as one batch row. MLX is lazy, so the eval
  // makes the forward pass run here instead of leaving it pending until the first draft.
  void prepareDrafterState(LanguageModel&, const mx::array& promptTokens, const mx::array&,
                           const mx::array&, const std::optional<mx::array>&,
                           MTPDrafterState& state, LogitSampler&) override {
    mx::eval(model_->callAsFunction(mx::reshape(promptTokens, {1, -1}), state.cache));
    ++prepared;
  }
  // Reaching this overload means the iterator lost track of the drafter's state. The returned
  // scalar only satisfies the signature, since the test has already been marked as failed.
  mx::array draftBlock(LanguageModel&, const mx::array&, const mx::array&, const MTPSharedKV&,
                       const std::optional<mx::array>&, int64_t, int64_t, LogitSampler&) override {
    ADD_FAILURE() << "the stateless form is not used for a stateful drafter";
    return mx::array(0);
  }
  // Proposes blockSize - 1 tokens one at a time, each sampled from the logits of the token before
  // it. With a block of 4 it feeds the last token, d1 and d2, and returns d1, d2 and d3. The block
  // must be at least 2, because MLX cannot concatenate an empty list.
  mx::array draftBlock(LanguageModel&, const mx::array& lastToken, const mx::array&,
                       const MTPSharedKV&, const std::optional<mx::array>&, int64_t,
                       int64_t blockSize, MTPDrafterState& state, LogitSampler& sampler) override {
    std::vector<mx::array> drafts;
    mx::array token = mx::reshape(lastToken, {1, 1});
    for (int64_t i = 0; i + 1 < blockSize; ++i) {
      mx::array logits = model_->callAsFunction(token, state.cache);
      // Takes the logits of the last position and drops the sequence axis, which leaves one row
      // per batch entry for the sampler.
      mx::array last = mx::squeeze(
          mx::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), logits.shape(2)}), 1);
      // The sample is cast and shaped to {1, 1} so that it can serve both as the next model input
      // and as one column of the result.
      token = mx::reshape(mx::astype(sampler.sample(last), mx::int32), {1, 1});
      drafts.push_back(token);
    }
    // Counts the positions fed into the cache in this call, not the drafts held there: the last
    // token takes one position and the final draft takes none. For a block of 4 that is 3.
    state.proposalAppended = blockSize - 1;
    return mx::concatenate(drafts, 1);
  }
  // Brings the cache back to the settled tokens after verification. Take three drafts, where the
  // cache has gained the last token, d1 and d2. With one accepted, 3 - 1 - 1 = 1 position is
  // trimmed and d2 goes; with two accepted, nothing is trimmed, because d3 never went in.
  void commitDrafterState(LanguageModel&, const mx::array&, const mx::array& draftTokens,
                          int64_t acceptedCount, const mx::array&, const std::optional<mx::array>&,
                          MTPDrafterState& state, LogitSampler&) override {
    // The cache took the last token and all drafts but the final one; keep the last token and
    // the accepted drafts.
    int64_t drafted = draftTokens.shape(-1);
    // With every draft accepted the cache is one token short instead of too long, and the trim
    // count would be -1. Feeding the final draft closes that gap before the next round.
    if (acceptedCount == drafted) {
      mx::array final = mx::slice(draftTokens, {0, static_cast<int>(drafted - 1)},
                                  {1, static_cast<int>(drafted)});
      mx::eval(model_->callAsFunction(final, state.cache));
    } else {
      trimPromptCache(state.cache, static_cast<int>(drafted - 1 - acceptedCount));
    }
  }
  // Counts prompt prefills, so that a test can tell that the prompt was fed once and not again in
  // later rounds.
  int prepared = 0;

 private:
  std::shared_ptr<LanguageModel> model_;
  bool greedyOnly_;
};

// A stateless drafter that needs no prompt prefill: it proposes the last token again.
class RepeatDrafter : public MTPDrafterModel {
 public:
  // The flag is what the drafter reports as its need for the target's keys and values; the
  // proposals do not depend on it.
  explicit RepeatDrafter(bool needsSharedKV = true) : needsSharedKV_(needsSharedKV) {}
  bool requiresSharedTargetKV() const override { return needsSharedKV_; }
  mx::array draftBlock(LanguageModel&, const mx::array& lastToken, const mx::array& lastHidden,
                       const MTPSharedKV&, const std::optional<mx::array>&, int64_t,
                       int64_t blockSize, LogitSampler&) override {
    // The drafter expects the hidden state of a single position, so the iterator has to narrow the
    // target's output before it calls.
    EXPECT_EQ(lastHidden.shape(1), 1);
    return mx::repeat(mx::reshape(mx::astype(lastToken, mx::int32), {1, 1}),
                      static_cast<int>(blockSize - 1), 1);
  }

 private:
  bool needsSharedKV_;
};

// Temperature 0 makes runs comparable token by token. The repetition penalty makes each choice
// depend on the tokens before it, so a round that verifies against the wrong history would show up
// as a different output.
GenerateParameters greedyWithPenalty(int64_t maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  p.repetitionPenalty = 1.5f;
  p.repetitionContextSize = 16;
  return p;
}

// Collects log notices for as long as it lives. The sink holds a pointer to this object, so it
// must be removed before the object goes. Two live instances would disturb each other, since the
// later one takes over the sink and whichever is destroyed first clears it.
struct Notices {
  Notices() {
    log::setNoticeSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~Notices() { log::setNoticeSink(nullptr); }
  std::vector<std::string> lines;
};

}  // namespace

TEST(MTPIterator, GreedyOutputEqualsPlainDecodingWithAStatefulDrafter) {
  const auto p = greedyWithPenalty(20);
  const auto expected = plainTokens(p);
  auto target = std::make_shared<EmittingTarget>(modelPair().main);
  for (auto [draftModel, name] :
       {std::pair{modelPair().nearDraft, "near"}, {modelPair().twinDraft, "twin"}}) {
    // Block 2 leaves one draft a round and 3 leaves two, while 8 exceeds the drafter's maximum and
    // has to come out as 4.
    for (int64_t block : {2, 3, 8}) {
      SCOPED_TRACE(std::string(name) + " block " + std::to_string(block));
      Notices notices;
      auto drafter = std::make_shared<ModelDrafter>(draftModel);
      MTPSpeculativeTokenIterator it(LMInput(promptArray()), target, drafter, std::nullopt, p,
                                     block);
      EXPECT_EQ(it.blockSize(), std::min<int64_t>(block, 4));
      EXPECT_EQ(drain(it), expected);
      it.finalizeGeneration();
      EXPECT_EQ(drafter->prepared, 1);
      EXPECT_TRUE(notices.lines.empty());
      EXPECT_FALSE(it.passthroughReason().has_value());
      auto t = it.speculativeDecodingTelemetry();
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->emittedTokenCount, 20);
      // One draftBlock call serves a whole round, however many tokens it proposes.
      EXPECT_EQ(t->draftModelCallCount, t->roundCount);
      EXPECT_EQ(it.proposedDraftTokens(), t->draftTokenCount);
      EXPECT_EQ(it.acceptedDraftTokens(), t->acceptedDraftTokenCount);
      // The range allows for the last of the 20 tokens: it may have been emitted without being fed
      // to the main model, so the cache holds the prompt plus 19 or 20 tokens.
      int64_t count = it.mainCacheStorage()->processedTokenCount();
      EXPECT_GE(count, static_cast<int64_t>(prompt().size()) + 19);
      EXPECT_LE(count, static_cast<int64_t>(prompt().size()) + 20);
    }
  }
}

// Equal accepted and proposed counts also test the drafter's commit: if its cache slipped by one
// position after a fully accepted round, later drafts would start to differ from the main model's
// choices.
TEST(MTPIterator, TwinDrafterIsAlwaysAccepted) {
  // Without a processor the drafter's greedy choice is the main model's.
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = 16;
  MTPSpeculativeTokenIterator it(
      LMInput(promptArray()), std::make_shared<EmittingTarget>(modelPair().main),
      std::make_shared<ModelDrafter>(modelPair().twinDraft), std::nullopt, p, 4);
  EXPECT_EQ(drain(it), plainTokens(p));
  auto t = it.speculativeDecodingTelemetry();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->acceptedDraftTokenCount, t->draftTokenCount);
  EXPECT_EQ(it.lastRoundAccepted(), t->draftTokenCount / t->roundCount);
}

// Repeating the last token is a poor guess, but the target's verification decides the output, so
// the tokens still match plain decoding. The round count guards against passing through a silent
// fallback.
TEST(MTPIterator, DrafterWithoutPromptPrefillStillSpeculates) {
  const auto p = greedyWithPenalty(12);
  Notices notices;
  MTPSpeculativeTokenIterator it(LMInput(promptArray()),
                                 std::make_shared<EmittingTarget>(modelPair().main),
                                 std::make_shared<RepeatDrafter>(), std::nullopt, p, 3);
  EXPECT_EQ(drain(it), plainTokens(p));
  EXPECT_FALSE(it.isPassthrough());
  ASSERT_NE(it.speculativeDecodingTelemetry(), nullptr);
  EXPECT_GT(it.speculativeDecodingTelemetry()->roundCount, 0);
  EXPECT_TRUE(notices.lines.empty());
}

// A fallback must not change the text: each case is compared with plain decoding, must log exactly
// one notice and must leave no telemetry.
TEST(MTPIterator, PassthroughReasons) {
  const auto p = greedyWithPenalty(10);
  const auto expected = plainTokens(p);
  struct Case {
    std::string name;
    std::shared_ptr<LanguageModel> target;
    std::shared_ptr<MTPDrafterModel> drafter;
    GenerateParameters parameters;
    std::string reason;
  };
  GenerateParameters warm = p;
  warm.temperature = 0.6f;
  // The bare main model never sets drafter entries. It appears twice because the point of failure
  // depends on the drafter: one that needs a prompt prefill is turned down at that stage, the
  // other for the missing state in general.
  std::vector<Case> cases{
      {"no shared K/V", std::make_shared<EmittingTarget>(modelPair().main, true, false),
       std::make_shared<RepeatDrafter>(), p, "main model did not emit shared target K/V"},
      {"no drafter state", modelPair().main, std::make_shared<RepeatDrafter>(), p,
       "main model did not emit drafter state"},
      {"no prefill state", modelPair().main, std::make_shared<ModelDrafter>(modelPair().nearDraft),
       p, "target did not emit drafter state for Qwen MTP prompt prefill"},
      {"no source indices", std::make_shared<EmittingTarget>(modelPair().main, false),
       std::make_shared<RepeatDrafter>(), p,
       "main model did not report which cache entries its shared K/V came from; continuing without "
       "speculation"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so that the line count below covers this iterator alone.
    Notices notices;
    MTPSpeculativeTokenIterator it(LMInput(promptArray()), c.target, c.drafter, std::nullopt,
                                   c.parameters, 3);
    EXPECT_EQ(drain(it), expected);
    EXPECT_TRUE(it.isPassthrough());
    EXPECT_EQ(it.passthroughReason(), c.reason);
    ASSERT_EQ(notices.lines.size(), 1u);
    EXPECT_EQ(notices.lines[0], "[MTPSpeculativeTokenIterator] passthrough mode: " + c.reason);
    EXPECT_EQ(it.speculativeDecodingTelemetry(), nullptr);
  }
  // Sampling at temperature: given up right after the prefill; the notice shows the first
  // reason, the record the latest.
  Notices notices;
  // Two reasons apply at once here: the bare model emits no state, and the drafter insists on
  // greedy sampling while the temperature is 0.6.
  MTPSpeculativeTokenIterator it(LMInput(promptArray()), modelPair().main,
                                 std::make_shared<ModelDrafter>(modelPair().nearDraft, true),
                                 std::nullopt, warm, 3);
  // Only the number of tokens is compared, since sampling at a temperature need not repeat the
  // greedy text.
  EXPECT_EQ(drain(it).size(), 10u);
  ASSERT_EQ(notices.lines.size(), 1u);
  EXPECT_EQ(notices.lines[0],
            "[MTPSpeculativeTokenIterator] passthrough mode: target did not emit drafter state for "
            "Qwen MTP prompt prefill");
  EXPECT_EQ(it.passthroughReason(),
            "Qwen MTP currently requires temperature == 0; generating without speculation");
}

TEST(MTPIterator, LimitsAndRefusals) {
  auto target = std::make_shared<EmittingTarget>(modelPair().main);
  {
    // A limit of one token leaves nothing to speculate on, so no telemetry is recorded.
    MTPSpeculativeTokenIterator it(LMInput(promptArray()), target,
                                   std::make_shared<RepeatDrafter>(), std::nullopt,
                                   greedyWithPenalty(1), 4);
    EXPECT_EQ(drain(it).size(), 1u);
    EXPECT_EQ(it.speculativeDecodingTelemetry(), nullptr);
  }
  {
    // Two tokens allowed: the second comes from a plain step, speculation stays on.
    MTPSpeculativeTokenIterator it(LMInput(promptArray()), target,
                                   std::make_shared<RepeatDrafter>(), std::nullopt,
                                   greedyWithPenalty(2), 4);
    EXPECT_EQ(drain(it), plainTokens(greedyWithPenalty(2)));
    EXPECT_FALSE(it.isPassthrough());
  }
  // A block of 1 would hold the last token and no draft. The constructor itself must throw,
  // because FAIL follows it directly.
  for (int64_t block : {1, 0}) {
    try {
      MTPSpeculativeTokenIterator it(LMInput(promptArray()), target,
                                     std::make_shared<RepeatDrafter>(), std::nullopt,
                                     greedyWithPenalty(4), block);
      FAIL();
    } catch (const SpeculativeDecodingError& e) {
      EXPECT_EQ(e.caseName(), "invalidBlockSize");
      EXPECT_EQ(e.message(),
                "Multi-token-prediction decoding needs a block size of at least 2; received " +
                    std::to_string(block) + ".");
    }
  }
}

TEST(MTPIterator, ReconcilesSharedKVWithTheCache) {
  std::optional<LMOutput::State> none;
  // With no state there is nothing to reconcile, which counts as success.
  EXPECT_TRUE(reconcileSharedKVState(none, 2, [](int64_t) { return 0; }));
  LMOutput::State s;
  // Each position holds its own index as its value, so the first value left after slicing tells
  // where the slice began.
  mx::array k = mx::reshape(mx::arange(10.0f), {1, 1, 10, 1});
  s.set(mtpSharedKVStatesKey, std::optional<MTPSharedKV>(MTPSharedKV{{"full_attention", {k, k}}}));
  s.set(mtpSharedKVOffsetsKey,
        std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", 10}}));
  std::optional<LMOutput::State> missing = s;
  // Fails although the cache length of 8 agrees with 10 - 2: without source indices there is no
  // telling which cache entry to ask about.
  EXPECT_FALSE(reconcileSharedKVState(missing, 2, [](int64_t) { return 8; }));
  s.set(mtpSharedKVSourceIndicesKey,
        std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", 0}}));
  std::optional<LMOutput::State> state = s;
  // The callback gives the retained length for a cache entry. It answers 5 for entry 0 only, so a
  // lookup with any other index would show in the shape below.
  EXPECT_TRUE(reconcileSharedKVState(state, 3, [](int64_t i) { return i == 0 ? 5 : 0; }));
  auto kv = state->get(mtpSharedKVStatesKey)->at("full_attention");
  // 10 positions, 3 discarded, 5 retained: positions 2..6.
  EXPECT_EQ(kv.first.shape(), (mx::Shape{1, 1, 5, 1}));
  EXPECT_EQ(mx::slice(mx::reshape(kv.first, {-1}), {0}, {1}).item<float>(), 2.0f);
  // The offset counts the positions processed, not those still stored: 10 - 3 = 7, although only 5
  // remain.
  EXPECT_EQ(state->get(mtpSharedKVOffsetsKey)->at("full_attention"), 7);
}

namespace {
// The emitting target with a state-space layer beside its attention layers: it rewinds one
// position natively, through the layer's checkpoint.
class RewindingTarget : public EmittingTarget, public SpeculativeCacheRewindModel {
 public:
  using EmittingTarget::EmittingTarget;
  // One position is enough for a block of 2, whose single draft is the most that can be rejected.
  int64_t maximumNativeTargetCacheRewind() const override { return 1; }
  // The state-space cache goes at the end, so that cache[0] remains the attention layer the base
  // class reads from, and back() finds this one.
  KVCacheList newCache(const GenerateParameters* parameters) override {
    KVCacheList caches = EmittingTarget::newCache(parameters);
    caches.push_back(std::make_shared<MambaCache>());
    return caches;
  }
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) override {
    // The presence of the index is the request for a checkpoint. It is saved before the forward
    // pass, so it marks the point to return to. The cache list must come from newCache above,
    // because the cast result is used directly.
    if (state)
      if (auto index = state->get(mtpCacheCheckpointIndexKey)) {
        auto* ssm = dynamic_cast<MambaCache*>(cache.back().get());
        ssm->saveSpeculativeCheckpoint(mx::zeros({1}), mx::zeros({1}), static_cast<int>(*index));
        ++checkpoints;
      }
    return EmittingTarget::callAsFunction(input, cache, state);
  }
  using EmittingTarget::callAsFunction;
  int checkpoints = 0;
};
}  // namespace

// A block of 2 stays within the rewind limit of 1. The test needs one checkpoint for each round
// and at least one rejected draft; otherwise the rewind path would not have been exercised.
TEST(MTPIterator, RewindsAStateSpaceTargetNatively) {
  const auto p = greedyWithPenalty(14);
  auto target = std::make_shared<RewindingTarget>(modelPair().main);
  MTPSpeculativeTokenIterator it(LMInput(promptArray()), target,
                                 std::make_shared<ModelDrafter>(modelPair().nearDraft),
                                 std::nullopt, p, 2);
  EXPECT_EQ(drain(it), plainTokens(p));
  it.finalizeGeneration();
  EXPECT_FALSE(it.isPassthrough());
  auto t = it.speculativeDecodingTelemetry();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(target->checkpoints, t->roundCount);
  EXPECT_LT(t->acceptedDraftTokenCount, t->draftTokenCount);  // some rounds were rewound

  // Three drafts per round are more than it can rewind, and its caches cannot stage a round.
  try {
    // The same target and drafter with a block of 4, so the block size alone decides between
    // running and throwing.
    MTPSpeculativeTokenIterator wide(LMInput(promptArray()), target,
                                     std::make_shared<ModelDrafter>(modelPair().nearDraft),
                                     std::nullopt, p, 4);
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(), "MTP speculative decoding requires a stageable main KV cache.");
  }
}

TEST(MTPIterator, GreedyRoundsReadAllSamplesAtOnceAndStillStopAtTheFirstMismatch) {
  // Without a processor a greedy round samples every verified position in one call; the near
  // drafter agrees with the main model here and the shallow one does not, so acceptance must
  // still cut at the first disagreement.
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = 24;
  const auto expected = plainTokens(p);
  // Gathered over all four runs, since a single run may well accept or reject everything. Both
  // must occur somewhere, or the comparison with plain decoding would leave one path untested.
  bool sawRejection = false, sawAcceptance = false;
  for (auto [draftModel, name] :
       {std::pair{modelPair().nearDraft, "near"}, {modelPair().shallowDraft, "shallow"}}) {
    for (int64_t block : {2, 4}) {
      SCOPED_TRACE(std::string(name) + " block " + std::to_string(block));
      MTPSpeculativeTokenIterator it(
          LMInput(promptArray()), std::make_shared<EmittingTarget>(modelPair().main),
          std::make_shared<ModelDrafter>(draftModel), std::nullopt, p, block);
      EXPECT_EQ(drain(it), expected);
      auto t = it.speculativeDecodingTelemetry();
      ASSERT_NE(t, nullptr);
      sawRejection |= t->acceptedDraftTokenCount < t->draftTokenCount;
      sawAcceptance |= t->acceptedDraftTokenCount > 0;
    }
  }
  EXPECT_TRUE(sawRejection);
  EXPECT_TRUE(sawAcceptance);
}

TEST(MTPIterator, FinalizingAfterPartialConsumptionKeepsOnlyWhatWasHandedOut) {
  // The twin drafter is always accepted, so each round commits several tokens at once.
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = 40;
  const int64_t promptLength = static_cast<int64_t>(prompt().size());
  const std::vector<int> plain = plainTokens(p);
  bool removedSomething = false;
  // The counts stop at different places within a round, so that some of them leave committed
  // tokens that were never handed out.
  for (int taken : {1, 2, 3, 5, 6}) {
    SCOPED_TRACE(taken);
    MTPSpeculativeTokenIterator it(
        LMInput(promptArray()), std::make_shared<EmittingTarget>(modelPair().main),
        std::make_shared<ModelDrafter>(modelPair().twinDraft), std::nullopt, p, 4);
    std::vector<int> tokens;
    // Each result is dereferenced unchecked, which holds because at most 6 of the 40 allowed
    // tokens are taken.
    for (int i = 0; i < taken; ++i) tokens.push_back(*it.next());
    int64_t before = it.mainCacheStorage()->processedTokenCount();
    it.finalizeGeneration();
    int64_t after = it.mainCacheStorage()->processedTokenCount();
    // At least one of the counts must make finalizing shorten the cache; without this check the
    // bounds below could hold with nothing ever removed.
    removedSomething |= after < before;
    // The prompt and every handed-out token but possibly the last, which was not fed yet.
    EXPECT_GE(after, promptLength + taken - 1);
    EXPECT_LE(after, promptLength + taken);
    // Every layer has to be cut to the same length. A layer left longer would pair later tokens
    // with the wrong positions.
    for (const auto& cache : it.mainCacheStorage()->cache()) EXPECT_EQ(cache->offset(), after);
    EXPECT_EQ(tokens, std::vector<int>(plain.begin(), plain.begin() + taken));
  }
  EXPECT_TRUE(removedSomething);
}
