/*
 * Generates tokens by letting a drafter propose a block, checking it in one main model pass and
 * keeping the matching prefix plus one token of the model's own. The constructor prefills the
 * prompt and samples the first token; next() hands out pendingTokens_ and runs another round when
 * they are used up. y_ is the last sampled token, not yet in the caches, and mainState_ carries
 * hidden states and shared K/V between passes. Each pass must be followed by a commit to storage_
 * before the shared K/V is reconciled, because the retained lengths come from there. Once
 * passthrough_ is set, nothing clears it.
 */
#include "runtime/generation/mtp_speculative_token_iterator.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/log/log.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_round.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/config/kv_cache_tree.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/prompt/prompt_cache_list_operations.h"
#include "runtime/cache/rotating_kv_cache.h"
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
// These are the reasons given to switchToPassthrough, which logs the first one and keeps the
// latest for passthroughReason().
const char* kNoSourceIndices =
    "main model did not report which cache entries its shared K/V came from; continuing without "
    "speculation";
const char* kNoPrefillState = "target did not emit drafter state for Qwen MTP prompt prefill";
const char* kShortPrefillState =
    "target did not emit full prompt hidden states for Qwen MTP prefill";
const char* kNoDrafterState = "main model did not emit drafter state";
const char* kNoSharedKV = "main model did not emit shared target K/V";
const char* kCannotStage =
    "main KV cache cannot stage a speculative round; continuing without speculation";
const char* kNeedsGreedy =
    "Qwen MTP currently requires temperature == 0; generating without speculation";

mx::array flat(const mx::array& a) { return mx::reshape(a, {-1}); }

// A missing state becomes an empty one, so the flag can be set even on the first pass.
LMOutput::State withEmitFlag(std::optional<LMOutput::State> state, bool emit) {
  LMOutput::State s = state ? std::move(*state) : LMOutput::State();
  s.set(mtpEmitFlagKey, std::optional<bool>(emit));
  return s;
}
}  // namespace

// Cuts each shared entry to the positions its source cache still holds: the discarded tail goes
// first, then whatever lies before the retained length. With 10 positions, 2 discarded and 6
// retained, u is 8 and start is 2, so positions 2 to 7 stay. A state without shared K/V needs no
// work and counts as success.
bool reconcileSharedKVState(std::optional<LMOutput::State>& state, int64_t discarding,
                            const std::function<int64_t(int64_t)>& lengths) {
  if (!state) return true;
  auto shared = state->get(mtpSharedKVStatesKey);
  if (!shared) return true;
  auto sources = state->get(mtpSharedKVSourceIndicesKey);
  if (!sources) return false;
  // Every name is checked before anything changes, so a false return leaves the state as it was
  // and the at() below cannot throw.
  for (const auto& [name, kv] : *shared)
    if (!sources->count(name)) return false;
  MTPSharedKV updated;
  for (const auto& [name, kv] : *shared) {
    const auto& [keys, values] = kv;
    int64_t u = keys.shape(-2);
    if (discarding > 0) u = std::max<int64_t>(u - discarding, 0);
    int64_t length = lengths(sources->at(name));
    // A cache that retains more than u positions gives start 0, which keeps the whole remaining
    // entry.
    int start = static_cast<int>(std::max<int64_t>(u - length, 0));
    auto keep = [&](const mx::array& a) {
      mx::Shape lo(a.ndim(), 0), hi = a.shape();
      // The sequence axis is the second to last one in both keys and values.
      lo[a.ndim() - 2] = start;
      hi[a.ndim() - 2] = static_cast<int>(u);
      return mx::slice(a, lo, hi);
    };
    updated.emplace(name, std::make_pair(keep(keys), keep(values)));
  }
  state->set(mtpSharedKVStatesKey, std::optional<MTPSharedKV>(std::move(updated)));
  if (discarding > 0)
    if (auto offsets = state->get(mtpSharedKVOffsetsKey)) {
      // Offsets move back only by the discarded tail, and not below 0. Cutting the front of an
      // entry does not move its end.
      for (auto& [name, offset] : *offsets) offset = std::max<int64_t>(offset - discarding, 0);
      state->set(mtpSharedKVOffsetsKey, offsets);
    }
  return true;
}

// The model opts in by also deriving from SpeculativeCacheRewindModel, and its limit must cover
// the request. Each cache must then be a MambaCache or trimmable. Caches that are all trimmable
// still give false: without a state-space layer the staged round is used.
bool MTPSpeculativeTokenIterator::canRewindNatively(int64_t positions) const {
  auto* rewinding = dynamic_cast<const SpeculativeCacheRewindModel*>(mainModel_.get());
  if (!rewinding || rewinding->maximumNativeTargetCacheRewind() < positions) return false;
  bool anyStateSpace = false;
  for (const auto& c : storage_->cache()) {
    bool stateSpace = dynamic_cast<const MambaCache*>(c.get()) != nullptr;
    anyStateSpace = anyStateSpace || stateSpace;
    if (!stateSpace && !c->isTrimmable()) return false;
  }
  return anyStateSpace;
}

// A pass feeds the last settled token and b - 1 drafts, so window + 1 allows at most as many
// drafts as the window has slots. A request of 8 with a drafter maximum of 6 and windows of 4 and
// 16 gives 5.
int64_t mtpEffectiveBlockSize(int64_t requested, std::optional<int64_t> drafterMaximum,
                              const KVCacheList& caches) {
  int64_t b = requested;
  if (drafterMaximum) b = std::min(b, *drafterMaximum);
  // Composite caches count by their leaves: a window inside a cache list bounds a round too.
  std::optional<int64_t> window;
  for (const auto& leaf : KVCacheTree::leaves(caches))
    if (auto* rotating = dynamic_cast<RotatingKVCache*>(leaf.cache.get()))
      window = std::min<int64_t>(window.value_or(std::numeric_limits<int64_t>::max()),
                                 rotating->maxCacheSize());
  if (window) b = *window >= 1 ? std::min(b, *window + 1) : std::min<int64_t>(b, 2);
  return b;
}

MTPSpeculativeTokenIterator::MTPSpeculativeTokenIterator(
    const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
    std::shared_ptr<MTPDrafterModel> drafter, std::optional<KVCacheList> mainCache,
    const GenerateParameters& parameters, int64_t blockSize, const GenerationComponents& components)
    : mainModel_(std::move(mainModel)), drafter_(std::move(drafter)) {
  if (blockSize < 2) throw SpeculativeDecodingError::invalidBlockSize(blockSize);
  KVCachePlan plan = kvCachePlan(parameters);
  KVCacheList caches = mainCache ? std::move(*mainCache) : mainModel_->newCache(&parameters);
  if (!plan.isDisabled()) plan.validated(caches);
  y_ = input.text;
  storage_ = std::make_shared<KVCacheStorage>(caches, plan);
  // This pointer does not own the drafter; drafter_ keeps the object alive. It stays null for a
  // drafter without state of its own, and drafterState_ then stays empty.
  statefulDrafter_ = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get());
  if (statefulDrafter_) drafterState_ = statefulDrafter_->makeState(&parameters);
  sampler_ = parameters.sampler();
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  maxTokens_ = parameters.maxTokens;

  blockSize_ = mtpEffectiveBlockSize(blockSize, drafter_->maximumBlockSize(), caches);

  // A round can reject at most blockSize_ - 1 drafts, so that is the rewind to ask for. Failing
  // that, an empty round is opened and committed with 0 positions to find out before the prefill
  // whether the caches can stage. Failure here throws, while the same failure during generation
  // only ends speculation.
  if (!canRewindNatively(blockSize_ - 1)) {
    auto probe = storage_->beginRound(blockSize_);
    if (!probe) throw KVCacheError("MTP speculative decoding requires a stageable main KV cache.");
    storage_->commit(probe, 0);
  }

  PrefillParameters prefill = parameters.prefill;
  // Such a drafter needs the hidden state of every prompt position, so the prompt must not be
  // split into chunks; prepare() checks the length it gets back.
  if (drafter_->requiresPromptPrefill()) {
    prefill.stepSize = std::numeric_limits<int64_t>::max();
    prefill.chunking = PrefillParameters::Chunking::unchunked;
  }
  double t0 = steadySeconds();
  prepare(input, prefill);
  promptPrefillTime_ = steadySeconds() - t0;
  // This comes after the prefill, so the first token is already pending and plain steps can go on
  // from the filled caches.
  if (drafter_->requiresGreedySampling() && parameters.temperature != 0)
    switchToPassthrough(kNeedsGreedy);
}

// Defined here because destroying the unique_ptr member needs the complete LogitProcessor type,
// which the header only declares.
MTPSpeculativeTokenIterator::~MTPSpeculativeTokenIterator() = default;

// Samples one position of logits laid out as batch, position, vocabulary. The processor changes
// the row before sampling and learns the token afterwards, so positions must be sampled in order,
// and none may be sampled whose token will not be emitted.
mx::array MTPSpeculativeTokenIterator::sampleAt(const mx::array& logits, int position) {
  mx::array row = mx::squeeze(
      mx::slice(logits, {0, position, 0}, {logits.shape(0), position + 1, logits.shape(-1)}), 1);
  if (processor_) row = processor_->process(row);
  mx::array token = flat(sampler_->sample(row));
  if (processor_) processor_->didSample(token);
  return token;
}

// Adds the batch axis the model expects. When the mask yields sequence lengths, every cache is
// prepared with them before the pass and finalized after it; the two loops must stay paired and
// use the same caches.
LMOutput MTPSpeculativeTokenIterator::forward(const LMInput::Text& text, const KVCacheList& caches,
                                              std::optional<LMOutput::State> state) {
  std::optional<mx::array> mask;
  if (text.mask) mask = mx::expand_dims(*text.mask, 0);
  LMInput::Text batched(mx::expand_dims(text.tokens, 0), mask);
  auto lengths = mask ? batched.sequenceLengths() : std::nullopt;
  if (lengths)
    for (const auto& c : caches) c->prepare(lengths);
  LMOutput out = mainModel_->callAsFunction(batched, caches, state);
  if (lengths)
    for (const auto& c : caches) c->finalize();
  return out;
}

// Gives the positions a cache still holds: with 100 tokens processed and a maximum size of 32 that
// is 32. An index outside the cache list falls back to the full processed count.
int64_t MTPSpeculativeTokenIterator::storageLength(int64_t sourceIndex) const {
  int64_t length = storage_->processedTokenCount();
  const auto& caches = storage_->cache();
  if (sourceIndex >= 0 && sourceIndex < static_cast<int64_t>(caches.size()))
    if (auto maximum = caches[static_cast<size_t>(sourceIndex)]->maxSize())
      length = std::min<int64_t>(length, *maximum);
  return length;
}

// On failure the whole state is dropped, since its K/V can no longer be matched to the caches, and
// the next plain step starts without one.
void MTPSpeculativeTokenIterator::reconcileOrPassthrough(int64_t discarding) {
  if (!reconcileSharedKVState(mainState_, discarding,
                              [this](int64_t i) { return storageLength(i); })) {
    switchToPassthrough(kNoSourceIndices);
    mainState_.reset();
  }
}

// Runs the prompt and leaves the first token both in pendingTokens_ and in y_. The model either
// returns a tail of tokens still to be run here or has finished the prompt and returns logits.
void MTPSpeculativeTokenIterator::prepare(const LMInput& input, const PrefillParameters& prefill) {
  const mx::array& promptTokens = input.text.tokens;
  // The processor must see the prompt before sampleAt first uses it below.
  if (processor_) processor_->prompt(promptTokens);
  const int64_t l = lastAxis(promptTokens);
  std::optional<LMOutput::State> request;
  if (drafter_->requiresPromptPrefill()) request = withEmitFlag(std::nullopt, true);
  nn::EvaluationHeadroom headroom;  // the prompt queued within bounded memory

  PrepareResult result = mainModel_->prepare(input, storage_->cache(), request, prefill);
  if (result.isTokens()) {
    const LMInput::Text& tail = result.tokens();
    // The two commits add up to the prompt length: a prompt of 100 with a tail of 1 commits 99
    // before the pass and 1 after it.
    storage_->commitProcessedTokens(l - lastAxis(tail.tokens));
    // The pass over the tail always asks for drafter state: the first round needs it whether
    // or not the drafter saw the whole prompt.
    LMOutput out = forward(tail, storage_->cache(), withEmitFlag(request, true));
    storage_->commitProcessedTokens(lastAxis(tail.tokens));
    mx::array t = sampleAt(out.logits, out.logits.shape(1) - 1);
    y_ = LMInput::Text(t);
    mainState_ = out.state;
    reconcileOrPassthrough(0);
    pendingTokens_ = {mx::astype(t, mx::int32).item<int>()};
    if (prefill.progress && *prefill.progress) {
      int64_t total = static_cast<int64_t>(promptTokens.size());
      (*prefill.progress)(total, total);
    }
  } else {
    const LMOutput& o = result.logits();
    storage_->commitProcessedTokens(l);
    mx::array t1 = sampleAt(o.logits, o.logits.shape(1) - 1);
    y_ = LMInput::Text(t1);
    mainState_ = o.state;
    int first = mx::astype(t1, mx::int32).item<int>();
    if (!reconcileSharedKVState(mainState_, 0, [this](int64_t i) { return storageLength(i); })) {
      switchToPassthrough(kNoSourceIndices);
      mainState_.reset();
      pendingTokens_ = {first};
    } else if (mainState_ && mainState_->get(mtpLastHiddenStatesKey) &&
               mainState_->get(mtpSharedKVStatesKey)) {
      pendingTokens_ = {first};
    } else {
      // The prompt pass gave no usable drafter state, so one more pass over the first token asks
      // for it. That pass also yields a second token, so two are pending. The first is already in
      // the caches, hence the committed count of 1, which lets finalizeGeneration take it back if
      // it is not handed out.
      LMOutput out =
          forward(*y_, storage_->cache(), withEmitFlag(mainState_ ? mainState_ : request, true));
      storage_->commitProcessedTokens(1);
      mainState_ = out.state;
      reconcileOrPassthrough(0);
      mx::array t2 = sampleAt(out.logits, out.logits.shape(1) - 1);
      y_ = LMInput::Text(t2);
      pendingTokens_ = {first, mx::astype(t2, mx::int32).item<int>()};
      committedPendingTokenCount_ = 1;
    }
  }

  if (drafter_->requiresPromptPrefill()) {
    auto hidden = mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
    if (statefulDrafter_ && drafterState_ && hidden) {
      // Hidden states from a pass over only a tail, such as 1 position of 100, cannot fill the
      // drafter's state, so speculation ends here.
      if (hidden->shape(1) < l) {
        switchToPassthrough(kShortPrefillState);
      } else {
        statefulDrafter_->prepareDrafterState(*mainModel_, promptTokens, *hidden, y_->tokens,
                                              mainState_->get(mtpPositionDeltasKey), *drafterState_,
                                              *sampler_);
      }
    } else {
      switchToPassthrough(kNoPrefillState);
    }
  }
  storage_->plan().applyAndValidate(*storage_);
}

// Pending tokens go out first, even after a switch to passthrough. A round that had to give up
// leaves none, and the same call then makes a plain step, so the caller sees no gap.
std::optional<int> MTPSpeculativeTokenIterator::next() {
  nn::preferBatchScheduling();
  if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;
  std::optional<int> token;
  if (pendingIndex_ < pendingTokens_.size()) {
    token = pendingTokens_[pendingIndex_++];
  } else if (passthrough_) {
    token = passthroughStep();
  } else {
    pendingTokens_.clear();
    pendingIndex_ = 0;
    // The count refers to the pending list just emptied and must be reset with it, or
    // finalizeGeneration would roll back tokens already handed out.
    committedPendingTokenCount_ = 0;
    speculateRound();
    if (!pendingTokens_.empty())
      token = pendingTokens_[pendingIndex_++];
    else if (passthrough_)
      token = passthroughStep();
  }
  if (token) telemetry_.recordGeneratedToken();
  return token;
}

// Runs one round: draft a tokens, verify them with the main model, keep k of them and settle the
// caches. It leaves k + 1 tokens pending, or none if it switched to passthrough first.
void MTPSpeculativeTokenIterator::speculateRound() {
  if (passthrough_) return;
  discardSpeculativePromptCacheCheckpoints(storage_->cache());
  int64_t a = blockSize_ - 1;
  if (maxTokens_) {
    // A round emits up to a + 1 tokens, so a must stay below the remaining budget. With 3 tokens
    // left and a block size of 5, a drops from 4 to 2. With 1 left there is nothing to draft, and
    // a plain step supplies it without setting passthrough_.
    int64_t m = *maxTokens_ - telemetry_.emittedTokenCount;
    if (m < 1) return;
    a = std::min(a, m - 1);
    if (a < 1) {
      if (auto t = passthroughStep()) pendingTokens_.push_back(*t);
      return;
    }
  }
  auto hidden = mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
  if (!hidden) return switchToPassthrough(kNoDrafterState);
  MTPSharedKV shared = mainState_->get(mtpSharedKVStatesKey).value_or(MTPSharedKV{});
  if (drafter_->requiresSharedTargetKV() && !shared.count("full_attention"))
    return switchToPassthrough(kNoSharedKV);

  const bool native = canRewindNatively(a);
  std::shared_ptr<KVCacheRound> round;
  // The staged round needs room for a + 1 positions: the last settled token and the a drafts.
  if (!native) {
    round = storage_->beginRound(a + 1);
    if (!round) {
      switchToPassthrough(kCannotStage);
      mainState_.reset();
      return;
    }
  }

  // The hidden state of the position that produced the last settled token.
  int positions = hidden->shape(1);
  // After a round that accepted 2 of 4 drafts, the last token was sampled from position 2 of that
  // pass, so its hidden state is at index 2; later positions followed rejected drafts. Before the
  // first round the final position is the right one.
  int at = lastRoundAccepted_
               ? static_cast<int>(std::min<int64_t>(*lastRoundAccepted_, positions - 1))
               : positions - 1;
  mx::array lastHidden =
      mx::slice(*hidden, {0, at, 0}, {hidden->shape(0), at + 1, hidden->shape(2)});
  // The processed count serves as the offset unless the model reported its own for the full
  // attention entry.
  int64_t queryOffset = storage_->processedTokenCount();
  if (auto offsets = mainState_->get(mtpSharedKVOffsetsKey))
    if (offsets->count("full_attention")) queryOffset = offsets->at("full_attention");
  auto deltas = mainState_->get(mtpPositionDeltasKey);

  mx::array drafted =
      statefulDrafter_ && drafterState_
          ? statefulDrafter_->draftBlock(*mainModel_, y_->tokens, lastHidden, shared, deltas,
                                         queryOffset, a + 1, *drafterState_, *sampler_)
          : drafter_->draftBlock(*mainModel_, y_->tokens, lastHidden, shared, deltas, queryOffset,
                                 a + 1, *sampler_);
  mx::array d = mx::astype(flat(drafted), mx::int32);

  LMOutput::State verifyState = withEmitFlag(mainState_, true);
  // Natively the state-space caches checkpoint after the first position (the last settled
  // token), which a rewind restores.
  verifyState.set(mtpCacheCheckpointIndexKey, native ? std::optional<int64_t>(1) : std::nullopt);
  // The row at the last settled token predicts the first draft, each draft's row predicts the
  // next, and the row of the last draft gives one extra token. The cast is there so both parts
  // share a type.
  mx::array v = mx::concatenate({flat(y_->tokens), mx::astype(d, y_->tokens.dtype())}, 0);
  const int off = static_cast<int>(lastAxis(v) - (a + 1));
  LMOutput out =
      forward(LMInput::Text(v), native ? storage_->cache() : round->caches(), verifyState);
  mainState_ = out.state;
  // The checkpoint request belongs to this pass only.
  if (mainState_) mainState_->set(mtpCacheCheckpointIndexKey, std::optional<int64_t>());

  // Starts from full acceptance; the first mismatch lowers it.
  int64_t k = a;
  mx::array last = mx::array(0);
  // A logit processor rules out this path, since it must learn each token before the next row is
  // processed.
  if (!processor_ && dynamic_cast<const ArgMaxSampler*>(sampler_.get())) {
    // Greedy samples of one position do not depend on the others: all a + 1 come from one
    // sampler call, read back together with the drafts (one wait per round).
    mx::array rows = mx::slice(out.logits, {0, off, 0},
                               {1, off + static_cast<int>(a) + 1, out.logits.shape(-1)});
    mx::array sampled = flat(sampler_->sample(mx::squeeze(rows, 0)));
    mx::array samples = mx::astype(sampled, mx::int32);
    mx::eval({d, samples});
    const int32_t* ids = d.data<int32_t>();
    const int32_t* m = samples.data<int32_t>();
    // What is emitted is the model's own sample, even at a mismatch. Drafts 5 7 9 2 against
    // samples 5 7 4 8 1 emit 5 7 4 with k = 2; samples after the mismatch are ignored because they
    // followed a wrong token.
    for (int64_t i = 0; i < a; ++i) {
      pendingTokens_.push_back(m[i]);
      if (m[i] != ids[i]) {
        k = i;
        break;
      }
    }
    if (k == a) pendingTokens_.push_back(m[a]);
    // Row k holds the last emitted token in both cases, the correction or the extra one.
    last = mx::slice(sampled, {static_cast<int>(k)}, {static_cast<int>(k) + 1});
  } else {
    mx::eval(d);
    const int32_t* ids = d.data<int32_t>();
    // Sampling stops at the first mismatch, so the processor is not told of tokens that are never
    // emitted.
    for (int64_t i = 0; i < a; ++i) {
      last = sampleAt(out.logits, off + static_cast<int>(i));
      int id = mx::astype(last, mx::int32).item<int>();
      pendingTokens_.push_back(id);
      if (id != ids[i]) {
        k = i;
        break;
      }
    }
    if (k == a) {
      last = sampleAt(out.logits, off + static_cast<int>(a));
      pendingTokens_.push_back(mx::astype(last, mx::int32).item<int>());
    }
  }

  // Of the k + 1 pending tokens the first k are in the caches once the commit below is done. The
  // last one becomes y_ and enters them with the next pass.
  committedPendingTokenCount_ = k;
  proposedCount_ += a;
  acceptedCount_ += k;
  lastRoundAccepted_ = k;
  telemetry_.recordRound(a, k, a + 1, 1);

  // The drafter settles its own state with the accepted count. If verification returned no hidden
  // states, the ones from before the round are passed instead.
  if (statefulDrafter_ && drafterState_) {
    auto verifiedHidden = mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
    statefulDrafter_->commitDrafterState(
        *mainModel_, verifiedHidden.value_or(*hidden), drafted, k, last,
        mainState_ ? mainState_->get(mtpPositionDeltasKey) : std::nullopt, *drafterState_,
        *sampler_);
  }

  const int64_t rejected = a - k;
  bool reconciled = true;
  y_ = LMInput::Text(mx::astype(last, y_->tokens.dtype()));
  if (native) {
    // The whole pass is counted first and the rejected part is then asked back: with 4 drafts and
    // 2 accepted, 5 positions are committed and 2 rewound.
    storage_->commitProcessedTokens(lastAxis(v));
    lastCommitWasRound_ = false;
    if (rejected > 0 && storage_->rewindSpeculative(rejected) != rejected) {
      // The target's caches could not take back what its rewind limit promised.
      switchToPassthrough(kCannotStage);
      mainState_.reset();
      return;
    }
    reconciled = reconcileSharedKVState(mainState_, rejected,
                                        [this](int64_t i) { return storageLength(i); });
  } else {
    // Commits the last settled token and the k accepted drafts. The shared K/V is then cut to the
    // length the commit reports for each cache; an index it does not cover gives 0 and empties
    // that entry.
    KVCacheRoundCommit commit = storage_->commit(round, k + 1);
    lastCommitWasRound_ = true;
    reconciled = reconcileSharedKVState(mainState_, rejected, [&commit](int64_t i) {
      if (i < 0 || i >= static_cast<int64_t>(commit.emittedLengths.size())) return int64_t{0};
      return commit.emittedLengths[static_cast<size_t>(i)];
    });
  }
  if (!reconciled) {
    switchToPassthrough(kNoSourceIndices);
    mainState_.reset();
    return;
  }
  storage_->plan().apply(*storage_);
}

// Feeds y_ through the main model and replaces it with the newly sampled token. It also serves the
// final token of a limited generation, so it does not rely on passthrough_ being set.
std::optional<int> MTPSpeculativeTokenIterator::passthroughStep() {
  if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;
  LMOutput out = forward(*y_, storage_->cache(), mainState_);
  mainState_ = out.state;
  // The count must be taken before y_ is replaced, as it describes the tokens just fed.
  storage_->commitProcessedTokens(lastAxis(y_->tokens));
  lastCommitWasRound_ = false;
  mx::array t = sampleAt(out.logits, out.logits.shape(1) - 1);
  int id = mx::astype(t, mx::int32).item<int>();
  y_ = LMInput::Text(t);
  storage_->plan().apply(*storage_);
  return id;
}

// Ends speculation for good but leaves pending tokens and y_ alone, so generation goes on from the
// same point. Only the first call logs, while the stored reason is that of the latest call.
void MTPSpeculativeTokenIterator::switchToPassthrough(const std::string& reason) {
  if (!passthroughLoggedOnce_) {
    log::notice("[MTPSpeculativeTokenIterator] passthrough mode: " + reason);
    passthroughLoggedOnce_ = true;
  }
  passthroughReason_ = reason;
  passthrough_ = true;
  discardSpeculativePromptCacheCheckpoints(storage_->cache());
  // The state itself is kept because plain steps still pass it to the model. The emit flag goes
  // off and the drafter entries are emptied so that stale ones are not carried along.
  if (mainState_) {
    mainState_->set(mtpEmitFlagKey, std::optional<bool>(false));
    mainState_->set(mtpCacheCheckpointIndexKey, std::optional<int64_t>());
    mainState_->set(mtpLastHiddenStatesKey, std::optional<mx::array>());
    mainState_->set(mtpSharedKVStatesKey, std::optional<MTPSharedKV>());
    mainState_->set(mtpSharedKVSourceIndicesKey, std::optional<MTPNamedOffsets>());
    mainState_->set(mtpSharedKVOffsetsKey, std::optional<MTPNamedOffsets>());
    mainState_->set(mtpPositionDeltasKey, std::optional<mx::array>());
  }
}

// Takes back tokens that are in the caches but were never handed out. If a round accepted 3 drafts
// and the caller took 1 token, extra is 2.
void MTPSpeculativeTokenIterator::finalizeGeneration() {
  int64_t handed = static_cast<int64_t>(pendingIndex_);
  int64_t extra = committedPendingTokenCount_ - std::min(handed, committedPendingTokenCount_);
  if (extra >= 1) {
    // Right after a round its record can take positions back (ring slots included); after a
    // plain step a trim does.
    int64_t removed = 0;
    if (lastCommitWasRound_) {
      removed = storage_->rewindLastRound(extra);
    } else {
      removed = storage_->trim(extra);
      // A trim that removed nothing is followed by a native rewind where the target supports one.
      if (removed == 0 && canRewindNatively(blockSize_ - 1))
        removed = storage_->rewindSpeculative(extra);
    }
    reconcileSharedKVState(mainState_, removed, [this](int64_t i) { return storageLength(i); });
    // Only what was really removed is subtracted, so a second call does not take the same
    // positions back again.
    committedPendingTokenCount_ -= removed;
  }
  discardSpeculativePromptCacheCheckpoints(storage_->cache());
}

// Null until a round has been recorded. The result is a copy, so tokens generated later do not
// change it.
std::shared_ptr<const SpeculativeDecodingTelemetry>
MTPSpeculativeTokenIterator::speculativeDecodingTelemetry() const {
  if (telemetry_.roundCount < 1) return nullptr;
  return std::make_shared<SpeculativeDecodingTelemetry>(telemetry_);
}

}  // namespace corlith
