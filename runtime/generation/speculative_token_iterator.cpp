/*
 * Generates tokens by letting a draft model propose a run of tokens and the main model verify them
 * in one pass. Construction checks that both caches agree and can be trimmed, then prefills both
 * models; next() hands out pending tokens one at a time and runs speculateRound when none are
 * left. Between rounds, each cache plus its next input (y_ for the main model, draftY_ or a step
 * in ahead_ for the draft) must cover the same token sequence, and the trims exist to restore
 * that. finalizeGeneration removes cached tokens that were never handed out, so it belongs after
 * the last next().
 */
#include "runtime/generation/speculative_token_iterator.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>

#include "platform/error/error.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/generation/generation_clock.h"
#include "runtime/generation/logit_processor.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/generation/speculative_decoding_error.h"
#include "runtime/generation/token_axis.h"
#include "runtime/nn/evaluation_headroom.h"
#include "runtime/nn/thread_pool.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

std::shared_ptr<KVCacheStorage> makeStorage(LanguageModel& model, std::optional<KVCacheList> cache,
                                            const GenerateParameters& parameters,
                                            const KVCachePlan& plan) {
  // A supplied cache is taken over as it is, with any tokens it already holds; only without one
  // does the model make its own from the parameters.
  KVCacheList caches = cache ? std::move(*cache) : model.newCache(&parameters);
  return std::make_shared<KVCacheStorage>(std::move(caches), plan);
}

// One forward call of `model` on `text` (given a leading batch axis), committing the tokens fed,
// with the logits of its last `positions` positions (a draft step samples from the last only; a
// verification from its drafts' positions and the one after).
LMOutput forward(LanguageModel& model, KVCacheStorage& storage, const LMInput::Text& text,
                 bool withMask, const std::optional<LMOutput::State>& state, int positions) {
  std::optional<mx::array> mask;
  if (withMask && text.mask) mask = mx::expand_dims(*text.mask, 0);
  LMInput::Text batched(mx::expand_dims(text.tokens, 0), mask);
  const KVCacheList& caches = storage.cache();
  // Sequence lengths matter only with a mask. The caches are then prepared before the call and
  // finalized after it, and the two loops must stay paired around the model call.
  auto lengths = mask ? batched.sequenceLengths() : std::nullopt;
  if (lengths)
    for (const auto& c : caches) c->prepare(lengths);
  LMOutput output = model.lastPositionLogits(batched, caches, state, positions);
  if (lengths)
    for (const auto& c : caches) c->finalize();
  // The storage's position is advanced by hand, by the unbatched token count. Without this, the
  // position checks and later trims would work from a stale count.
  storage.commitProcessedTokens(lastAxis(text.tokens));
  return output;
}

// Sampled tokens and prompt tails are brought to one dimension so that they can be joined along
// axis 0.
mx::array flatTokens(const mx::array& tokens) { return mx::reshape(tokens, {-1}); }
}  // namespace

SpeculativeTokenIterator::SpeculativeTokenIterator(
    const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> mainCache,
    std::optional<KVCacheList> draftCache, std::optional<LMOutput::State> mainState,
    const GenerateParameters& parameters, int64_t numDraftTokens,
    const GenerationComponents& components)
    : mainModel_(std::move(mainModel)),
      draftModel_(std::move(draftModel)),
      state_(std::move(mainState)),
      numDraftTokens_(numDraftTokens) {
  // Checked before any cache is made. A count of at least 1 also guarantees that a round has a
  // last draft to refer to.
  if (numDraftTokens < 1) throw SpeculativeDecodingError::invalidDraftTokenCount(numDraftTokens);
  KVCachePlan plan = kvCachePlan(parameters);
  mainStorage_ = makeStorage(*mainModel_, std::move(mainCache), parameters, plan);
  draftStorage_ = makeStorage(*draftModel_, std::move(draftCache), parameters, plan);
  setUp(input, parameters, components);
}

// The storages are shared with the caller, so every commit and trim made here shows up in the
// caller's caches. They must be non-null, as setUp dereferences them at once.
SpeculativeTokenIterator::SpeculativeTokenIterator(
    const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
    std::shared_ptr<LanguageModel> draftModel, std::shared_ptr<KVCacheStorage> mainCacheStorage,
    std::shared_ptr<KVCacheStorage> draftCacheStorage, std::optional<LMOutput::State> mainState,
    const GenerateParameters& parameters, int64_t numDraftTokens,
    const GenerationComponents& components)
    : mainModel_(std::move(mainModel)),
      draftModel_(std::move(draftModel)),
      state_(std::move(mainState)),
      mainStorage_(std::move(mainCacheStorage)),
      draftStorage_(std::move(draftCacheStorage)),
      numDraftTokens_(numDraftTokens) {
  if (numDraftTokens < 1) throw SpeculativeDecodingError::invalidDraftTokenCount(numDraftTokens);
  setUp(input, parameters, components);
}

// The step evaluated ahead of the last token may still run on the stream: wait for it, so its
// buffers are not released under it nor left running while the program exits.
SpeculativeTokenIterator::~SpeculativeTokenIterator() {
  // An exception leaving a destructor would end the program, so a failed wait is swallowed.
  try {
    mx::synchronize();
  } catch (...) {
  }
}

void SpeculativeTokenIterator::setUp(const LMInput& input, const GenerateParameters& parameters,
                                     const GenerationComponents& components) {
  // Every check here runs before the prefill, so a refused setup has not yet fed a token to either
  // model. Differing plans are treated as a programming error, while unequal positions or
  // untrimmable caches are thrown as cache errors.
  if (!(mainStorage_->plan() == draftStorage_->plan()))
    fatalError("SpeculativeTokenIterator: the two cache storages carry different plans");
  mainStorage_->plan().validated(*mainStorage_);
  draftStorage_->plan().validated(*draftStorage_);
  if (mainStorage_->processedTokenCount() != draftStorage_->processedTokenCount())
    throw KVCacheError("Speculative caches must represent the same processed-token position.");
  if (!canTrimPromptCache(mainStorage_->cache()) || !canTrimPromptCache(draftStorage_->cache()))
    throw KVCacheError("Speculative decoding requires trimmable KV caches.");
  y_ = input.text;
  draftY_ = input.text;
  sampler_ = parameters.sampler();
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  maxTokens_ = parameters.maxTokens;
  // The step run ahead applies no logit processor and bets on the verification's samples, so it is
  // limited to greedy sampling without one.
  runsAhead_ = parameters.temperature == 0 && !processor_;
  lastRoundAcceptedAll_ = true;
  double t0 = steadySeconds();
  prepare(input, parameters.prefill);
  promptPrefillTime_ = steadySeconds() - t0;
}

// Reduces logits of shape batch, positions, vocabulary to batch, vocabulary by keeping the final
// position.
mx::array SpeculativeTokenIterator::lastPosition(const mx::array& logits) const {
  int length = logits.shape(-2);
  return mx::squeeze(
      mx::slice(logits, {0, length - 1, 0}, {logits.shape(0), length, logits.shape(-1)}), 1);
}

void SpeculativeTokenIterator::prepare(const LMInput& input, const PrefillParameters& prefill) {
  const mx::array& promptTokens = input.text.tokens;
  if (processor_) processor_->prompt(promptTokens);
  const int64_t p = lastAxis(promptTokens);
  nn::EvaluationHeadroom headroom;  // the prompt queued within bounded memory

  PrepareResult mainResult = mainModel_->prepare(input, mainStorage_->cache(), state_, prefill);
  std::optional<mx::array> mainToken;
  // The main model either consumed the whole prompt and returned logits, or left a tail for the
  // first round. In the first case a token is sampled now and becomes the first pending one; it is
  // in neither cache yet, so the committed pending counts stay 0.
  if (mainResult.isLogits()) {
    const LMOutput& out = mainResult.logits();
    mainStorage_->commitProcessedTokens(p);
    mx::array logits = lastPosition(out.logits);
    if (processor_) logits = processor_->process(logits);
    mainToken = flatTokens(sampler_->sample(logits));
    if (processor_) processor_->didSample(*mainToken);
    y_ = LMInput::Text(*mainToken);
    state_ = out.state;
    pendingTokens_.push_back(mx::astype(*mainToken, mx::int32).item<int>());
  } else {
    const LMInput::Text& tail = mainResult.tokens();
    int64_t r = lastAxis(tail.tokens);
    if (r > p) fatalError("The model returned more unprocessed prompt tokens than the prompt had");
    // With a 10-token prompt and a tail of 1, 9 tokens are committed, and the tail is counted when
    // the first round feeds it.
    mainStorage_->commitProcessedTokens(p - r);
    y_ = tail;
    if (prefill.progress && *prefill.progress) {
      int64_t total = static_cast<int64_t>(promptTokens.size());
      (*prefill.progress)(total, total);
    }
  }

  // The progress callback is left out, so the draft prefill does not report a second run of
  // progress to the caller.
  PrefillParameters draftPrefill;
  draftPrefill.stepSize = prefill.stepSize;
  draftPrefill.chunking = prefill.chunking;
  PrepareResult draftResult =
      draftModel_->prepare(input, draftStorage_->cache(), std::nullopt, draftPrefill);
  // The draft model continues from exactly the tokens the main model has settled: its own
  // sample after the prompt is dropped, and a prompt it processed past the main model's
  // tail is trimmed back, so both caches plus their next inputs cover the same tokens.
  if (draftResult.isLogits()) {
    draftStorage_->commitProcessedTokens(p);
    if (mainToken) {
      draftY_ = LMInput::Text(*mainToken);
    } else {
      int64_t r = lastAxis(y_->tokens);
      // The trim may remove fewer than r tokens. With r = 3 and 2 removed, the first tail token is
      // still cached, so the draft input starts at offset 1 and holds the other two.
      int64_t removed = draftStorage_->trim(r);
      draftY_ = y_->lastAxisRange(static_cast<int>(r - removed));
    }
  } else {
    const LMInput::Text& tail = draftResult.tokens();
    int64_t r = lastAxis(tail.tokens);
    if (r > p) fatalError("The model returned more unprocessed prompt tokens than the prompt had");
    draftStorage_->commitProcessedTokens(p - r);
    if (mainToken)
      draftY_ = LMInput::Text(mx::concatenate({flatTokens(tail.tokens), *mainToken}, 0));
    else
      draftY_ = tail;
  }

  mainStorage_->plan().applyAndValidate(*mainStorage_);
  draftStorage_->plan().applyAndValidate(*draftStorage_);
}

std::optional<int> SpeculativeTokenIterator::next() {
  nn::preferBatchScheduling();
  // The limit is compared with tokens handed out, not tokens accepted, so surplus pending tokens
  // are held back once it is reached.
  if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;
  if (pendingIndex_ >= pendingTokens_.size()) {
    pendingTokens_.clear();
    pendingIndex_ = 0;
    // Both counts describe the current pending batch, so they are reset together with it; stale
    // values would make finalizeGeneration trim too much.
    mainCommittedPendingTokenCount_ = 0;
    draftCommittedPendingTokenCount_ = 0;
    {
      // The first round runs the prompt's tail: queued within bounded memory.
      std::optional<nn::EvaluationHeadroom> headroom;
      if (telemetry_.roundCount == 0) headroom.emplace();
      speculateRound();
    }
    if (pendingTokens_.empty()) return std::nullopt;
  }
  int token = pendingTokens_[pendingIndex_++];
  telemetry_.recordGeneratedToken();
  return token;
}

void SpeculativeTokenIterator::speculateRound() {
  int64_t n = numDraftTokens_;
  // With a limit of 10 and 8 emitted, at most 2 tokens are drafted. The round may still yield 3,
  // and next() withholds the last.
  if (maxTokens_) n = std::min(n, *maxTokens_ - telemetry_.emittedTokenCount);
  if (n < 1) return;

  // Drafting works on a copy because rejected drafts must not enter the real processor's history,
  // which advances only once tokens are settled below.
  std::unique_ptr<LogitProcessor> draftProcessor = processor_ ? processor_->copy() : nullptr;
  std::vector<mx::array> drafts;
  drafts.reserve(static_cast<size_t>(n));
  std::optional<LMOutput::State> draftState;
  for (int64_t i = 0; i < n; ++i) {
    if (i == 0 && ahead_) {
      // Queued during the last round's verification, which accepted every draft.
      mx::array d = ahead_->token;
      draftState = ahead_->state;
      ahead_.reset();
      drafts.push_back(d);
      draftY_ = LMInput::Text(d);
      continue;
    }
    // Only the first step can carry the prompt tail and its mask; later steps feed a single
    // sampled token. The last draft is sampled but not fed, so the draft cache ends one token
    // behind the main cache.
    LMOutput out = forward(*draftModel_, *draftStorage_, *draftY_, i == 0, draftState, 1);
    mx::array logits = lastPosition(out.logits);
    if (draftProcessor) logits = draftProcessor->process(logits);
    mx::array d = flatTokens(sampler_->sample(logits));
    if (draftProcessor) draftProcessor->didSample(d);
    draftSteps_.queue(draftStorage_->cache(), d);
    drafts.push_back(d);
    draftState = out.state;
    draftY_ = LMInput::Text(d);
  }

  std::vector<mx::array> pieces{flatTokens(y_->tokens)};
  for (const auto& d : drafts) pieces.push_back(mx::astype(d, y_->tokens.dtype()));
  LMInput::Text verify(mx::concatenate(pieces, 0));
  // Logits for the last fed token and each draft: the first round's input also holds the
  // prompt, whose other positions nobody samples.
  LMOutput out =
      forward(*mainModel_, *mainStorage_, verify, false, state_, static_cast<int>(n) + 1);
  state_ = out.state;

  // Skips any leading positions the model returned beyond the n + 1 needed: with n = 4 and 12
  // positions, sampling starts at 7.
  const int p0 = out.logits.shape(-2) - static_cast<int>(n) - 1;
  const int vocab = out.logits.shape(-1);
  mx::array mainSamples = mx::array(0);
  if (processor_) {
    auto verifier = processor_->copy();
    std::vector<mx::array> samples;
    // Each position's logits depend on the samples before it, so they are processed in order.
    // Samples after the first mismatch follow a different history from the drafts, which does no
    // harm because they are discarded.
    for (int i = 0; i <= n; ++i) {
      mx::array logits = mx::squeeze(
          mx::slice(out.logits, {0, p0 + i, 0}, {out.logits.shape(0), p0 + i + 1, vocab}), 1);
      logits = verifier->process(logits);
      mx::array m = flatTokens(sampler_->sample(logits));
      verifier->didSample(m);
      samples.push_back(m);
    }
    mainSamples = mx::concatenate(samples, 0);
  } else {
    mx::array positions =
        mx::squeeze(mx::slice(out.logits, {0, p0, 0}, {1, p0 + static_cast<int>(n) + 1, vocab}), 0);
    mainSamples = flatTokens(sampler_->sample(positions));
  }

  mx::array draftArray = mx::astype(mx::concatenate(drafts, 0), mx::int32);
  mainSamples = mx::astype(mainSamples, mx::int32);
  // The next round's first draft step, on the last draft and the verification's own next token,
  // queued behind the verification while it runs; kept only if every draft is accepted. The
  // samples are queued first: arrays evaluated together become ready together.
  std::optional<DraftAhead> ahead;
  // A step ahead pays off only if another round follows. With a limit of 20 and n = 4, it is tried
  // at 14 emitted tokens but not at 15, where full acceptance would already reach the limit.
  if (runsAhead_ && lastRoundAcceptedAll_ &&
      (!maxTokens_ || telemetry_.emittedTokenCount + n + 1 < *maxTokens_)) {
    mx::async_eval({mainSamples, draftArray});
    const mx::Dtype type = y_->tokens.dtype();
    LMInput::Text guess(mx::concatenate(
        {mx::astype(mx::reshape(drafts.back(), {1}), type),
         mx::astype(mx::slice(mainSamples, {static_cast<int>(n)}, {static_cast<int>(n) + 1}),
                    type)},
        0));
    LMOutput out = forward(*draftModel_, *draftStorage_, guess, false, std::nullopt, 1);
    mx::array d = flatTokens(sampler_->sample(lastPosition(out.logits)));
    draftSteps_.queue(draftStorage_->cache(), d);
    ahead = DraftAhead{d, out.state};
  }
  // The raw pointers below are readable only after evaluation, and as int32 only because of the
  // casts above.
  mx::eval({mainSamples, draftArray});
  const int32_t* m = mainSamples.data<int32_t>();
  const int32_t* d = draftArray.data<int32_t>();

  // For drafts 5 8 2 9 and main samples 5 8 7 1 3, a becomes 2 and the pending tokens are 5 8 7.
  // The sample at index a always exists, as there is one more sample than drafts, so a round
  // yields at least one token.
  int64_t a = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (m[i] != d[i]) break;
    if (processor_) processor_->didSample(drafts[static_cast<size_t>(i)]);
    pendingTokens_.push_back(m[i]);
    ++a;
  }
  mx::array f = mx::slice(mainSamples, {static_cast<int>(a)}, {static_cast<int>(a) + 1});
  if (processor_) processor_->didSample(f);
  pendingTokens_.push_back(m[a]);

  // The step run ahead fed the draft model the last draft and the main model's next token.
  const bool keptAhead = ahead && a == n;
  // Undoes the two tokens fed by the dropped step, returning the draft cache to where the ordinary
  // trim below expects it.
  if (ahead && !keptAhead) draftStorage_->trim(2);
  mainCommittedPendingTokenCount_ = a;
  // Counts how many pending tokens the draft cache holds once the trims are done: all n + 1 after
  // a kept step, n - 1 after full acceptance without one because the last draft was never fed,
  // otherwise the accepted a.
  draftCommittedPendingTokenCount_ = keptAhead ? n + 1 : a == n ? n - 1 : a;
  // A step run ahead and dropped still called the draft model.
  telemetry_.recordRound(n, a, n + 1, n + (ahead && !keptAhead ? 1 : 0));
  lastRoundAcceptedAll_ = a == n;

  // With n = 4 and a = 2, the main cache drops 2 rejected drafts but the draft cache only 1, since
  // it never received the fourth. The clamp covers full acceptance, where the difference would be
  // -1.
  mainStorage_->trim(n - a);
  draftStorage_->trim(std::max<int64_t>(n - a - 1, 0));
  mainStorage_->plan().apply(*mainStorage_);
  draftStorage_->plan().apply(*draftStorage_);

  mx::array next = mx::astype(f, y_->tokens.dtype());
  y_ = LMInput::Text(next);
  // A kept step already holds the next round's first draft, so draftY_ can stay stale until that
  // round replaces it. After full acceptance without one, the draft model must first catch up on
  // the last draft, so it is fed two tokens.
  if (keptAhead)
    ahead_ = std::move(ahead);
  else if (a < n)
    draftY_ = LMInput::Text(next);
  else
    draftY_ = LMInput::Text(
        mx::concatenate({mx::astype(mx::reshape(drafts.back(), {1}), next.dtype()), next}, 0));
}

void SpeculativeTokenIterator::finalizeGeneration() {
  // With 4 pending tokens in the main cache, 5 in the draft cache and 2 handed out, this trims 2
  // and 3. Lowering the counts afterwards makes a repeated call trim nothing. The next inputs are
  // not rewound, so no further round may follow.
  const int64_t k = static_cast<int64_t>(pendingIndex_);
  int64_t mainExtra =
      mainCommittedPendingTokenCount_ - std::min(mainCommittedPendingTokenCount_, k);
  if (mainExtra >= 1) mainStorage_->trim(mainExtra);
  int64_t draftExtra =
      draftCommittedPendingTokenCount_ - std::min(draftCommittedPendingTokenCount_, k);
  if (draftExtra >= 1) draftStorage_->trim(draftExtra);
  mainCommittedPendingTokenCount_ = std::min(mainCommittedPendingTokenCount_, k);
  draftCommittedPendingTokenCount_ = std::min(draftCommittedPendingTokenCount_, k);
}

std::shared_ptr<const SpeculativeDecodingTelemetry>
SpeculativeTokenIterator::speculativeDecodingTelemetry() const {
  // Null until a round has run, even if the prompt's own token was already emitted. Afterwards the
  // caller gets a copy that later rounds do not change.
  if (telemetry_.roundCount < 1) return nullptr;
  return std::make_shared<SpeculativeDecodingTelemetry>(telemetry_);
}

}  // namespace corlith
