/*
 * Runs one chat turn as a loop of generation passes on a working copy of the session's caches. A
 * pass appends its messages to the conversation, prepares the full prompt, decides how much of the
 * cached prefix can stay, feeds the rest through a plain or speculative iterator and streams the
 * events out. Afterwards it records the answer or rolls the messages back; tool results from a
 * dispatcher become the messages of the next pass. Model and cache work goes through the shared
 * generation executor, while loading, delivery and tool dispatch stay on the calling thread.
 */
#include "runtime/input/chat_session_turn.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <limits>

#include "platform/concurrency/cancellation.h"
#include "runtime/cache/config/kv_cache_plan.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/generation/prompt_cache_reuse_policy.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/input/chat_session_error.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/user_input.h"
#include "runtime/tools/tool_call_format_prompt_cache.h"

namespace corlith {

namespace mx = mlx::core;
using Kind = PromptCacheReuseDecision::Kind;

namespace {

// Used as a stack, because a dispatcher for one session may run a turn of another on the same
// thread, which may dispatch in its turn.
thread_local std::vector<const void*> dispatchingSessions;

// Marks this thread as running a tool dispatch for one session while it lives.
class DispatchScope {
 public:
  explicit DispatchScope(const void* cache) { dispatchingSessions.push_back(cache); }
  ~DispatchScope() { dispatchingSessions.pop_back(); }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;
};

// Byte sums of the memory checks saturate: a sum past the integer range is above every limit.
int64_t saturatingAdd(int64_t a, int64_t b) {
  // The test subtracts instead of adding, since signed overflow is undefined. With b = 10, an a
  // above max - 10 returns max.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
    return std::numeric_limits<int64_t>::min();
  return a + b;
}

bool hasMedia(const Chat::Message& m) {
  return !m.images.empty() || !m.videos.empty() || !m.audios.empty();
}
bool hasMedia(const LMInput& input) { return input.image || input.video || input.audio; }

bool hasCalls(const Chat::Message& m) {
  if (!m.tool) return false;
  auto calls = m.tool->calls();
  return calls && !calls->empty();
}

bool allTrimmable(const std::shared_ptr<KVCacheStorage>& storage) {
  // An absent storage counts as trimmable, so a session without draft caches can still rewind.
  if (!storage) return true;
  for (const auto& c : storage->cache())
    if (!c->isTrimmable()) return false;
  return true;
}

std::vector<CacheLayerKind> kinds(const std::vector<KVCacheLayerStatus>& statuses) {
  std::vector<CacheLayerKind> out;
  for (const auto& s : statuses) out.push_back(s.kind);
  return out;
}

// Everything of one turn that stays fixed across its passes.
class Turn {
 public:
  Turn(const ChatSessionTurnSettings& s, bool failOnRejected, const ChatSessionDelivery& deliver,
       ChatSessionCache& session)
      : s_(s),
        params_(s.generateParameters),
        failOnRejected_(failOnRejected),
        deliver_(deliver),
        session_(session),
        executor_(sharedGenerationExecutor()) {}

  void run(std::vector<Chat::Message> messages, const std::function<void()>& finish);

 private:
  std::shared_ptr<KVCacheStorage> newMainStorage() {
    // Needs model_ and plan_, so run() sets both before realize(). The new storage belongs to the
    // working copy until store() is called.
    return executor_->sync(
        [&] { return std::make_shared<KVCacheStorage>(model_->newCache(&params_), plan_); });
  }
  // Copies the working state into the session. The storages are shared pointers, so both sides
  // then refer to the same caches, while the conversation is a separate copy that later changes do
  // not reach.
  void store() { session_ = ChatSessionCache::kvcache(realized_); }
  void realize();

  const ChatSessionTurnSettings& s_;
  const GenerateParameters& params_;
  bool failOnRejected_;
  const ChatSessionDelivery& deliver_;
  ChatSessionCache& session_;
  GenerationExecutor executor_;

  std::shared_ptr<const UserInputProcessor> processor_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::shared_ptr<const ModelConfiguration> configuration_;
  std::shared_ptr<LanguageModel> model_;
  std::vector<Chat::Message> systemMessages_;
  KVCachePlan plan_;
  RealizedCache realized_;
};

void Turn::realize() {
  if (std::holds_alternative<ChatSessionCache::Empty>(session_.value)) {
    // Stored at once, so the session keeps its new caches even when the turn has no messages.
    realized_ = RealizedCache{newMainStorage(), nullptr, std::nullopt, Conversation{}};
    store();
    return;
  }
  if (auto* history = session_.pendingHistory()) {
    realized_ =
        RealizedCache{newMainStorage(), nullptr, std::nullopt, Conversation{*history, {}, {}}};
    store();
    return;
  }
  RealizedCache& held = *session_.realized();
  // Asked for before the held cache is judged, so parameters that the model cannot plan for throw
  // here, whatever the cache holds.
  KVCacheStatus modelStatus = executor_->sync([&] { return plannedCacheStatus(*model_, params_); });
  if (!held.conversation) {
    // Caches without a conversation have no transcript to rebuild from, so other settings are an
    // error here, whereas the path below can start over.
    held.requirePlan(plan_);
    realized_ = held;
    return;
  }
  bool same = held.main->plan() == plan_;
  if (same) {
    // Equal plans are not enough: the model may now lay out its layers in other kinds of cache, so
    // the kinds are compared layer by layer as well.
    auto heldKinds = executor_->sync([&] {
      return kinds(kvCacheLayerStatuses(held.main->cache(), held.main->plan().configuration()));
    });
    same = heldKinds == kinds(modelStatus.layers);
  }
  if (same) {
    // The main storage has passed by now; this call still matters for the draft storage, whose
    // plan was not compared above.
    held.requirePlan(plan_);
    realized_ = held;
  } else {
    // Settings changed: rebuild from the retained transcript, stored with the turn's result.
    realized_ = RealizedCache{newMainStorage(), nullptr, std::nullopt,
                              Conversation{held.conversation->messages, {}, {}}};
  }
}

void Turn::run(std::vector<Chat::Message> messages, const std::function<void()>& finish) {
  // 1. Inputs, each copied out in its own short access.
  processor_ = s_.model->processor();
  tokenizer_ = s_.model->tokenizer();
  configuration_ = std::make_shared<const ModelConfiguration>(s_.model->configuration());
  model_ = s_.model->perform([](ModelContext& c) { return c.model; });

  // 2. System messages and plan.
  if (s_.instructions) systemMessages_.push_back(Chat::Message::system(*s_.instructions));
  // Has to precede realize(), which compares held caches with this plan and builds new ones from
  // it.
  plan_ = kvCachePlan(params_);

  // 3. The caches this turn works on.
  realize();

  // 4. Rules; nothing to say ends the turn here.
  std::optional<ToolCallFormat> format = configuration_->toolCallFormat;
  PromptCacheReusePolicy policy;
  // Rules for the tool-call format go in ahead of the standard ones, and their order in the list
  // is kept.
  if (format) policy.rules = promptCacheReuseRules(*format, tokenizer_);
  for (const auto& rule : PromptCacheReusePolicy::standardRules()) policy.rules.push_back(rule);
  // A turn without messages still realizes and stores the caches, including a rebuild after
  // changed settings, but generates nothing.
  if (messages.empty()) {
    store();
    finish();
    return;
  }
  std::optional<ToolSpecList> decoderTools = s_.tools;
  if (!decoderTools && s_.toolDispatch) decoderTools = ToolSpecList{};
  const std::optional<SpeculativeDecodingConfig>& speculation = s_.speculativeDecoding;

  std::vector<Chat::Message> passMessages = std::move(messages);
  // One iteration is one generation pass. The loop continues only when a dispatcher has answered
  // tool calls; otherwise it ends by return or by an exception.
  while (true) {
    // Stays valid for the pass, because the code below replaces the storages and the model state
    // but never the conversation object itself.
    Conversation* conversation = realized_.conversation ? &*realized_.conversation : nullptr;

    // 5. Pass set-up.
    bool toolContinuation =
        conversation && !conversation->messages.empty() &&
        hasCalls(conversation->messages.back()) &&
        std::any_of(passMessages.begin(), passMessages.end(),
                    [](const Chat::Message& m) { return m.role == Chat::Message::Role::tool; });
    size_t rememberedCount = 0;
    // System messages are put in front for each prompt and never enter the conversation, so
    // changed instructions alter the next prompt without touching the transcript.
    std::vector<Chat::Message> promptMessages = systemMessages_;
    if (conversation) {
      rememberedCount = conversation->messages.size();
      conversation->messages.insert(conversation->messages.end(), passMessages.begin(),
                                    passMessages.end());
      promptMessages.insert(promptMessages.end(), conversation->messages.begin(),
                            conversation->messages.end());
    } else {
      // Nothing is known of what outside caches hold, so the prompt is just the system messages
      // and this pass's messages, and it is fed in full.
      promptMessages.insert(promptMessages.end(), passMessages.begin(), passMessages.end());
    }
    bool newMedia = std::any_of(passMessages.begin(), passMessages.end(),
                                [](const Chat::Message& m) { return hasMedia(m); });
    std::optional<int> structuredCount;
    if (format) structuredCount = promptCacheStructuredToolCallCount(*format, promptMessages);
    LMInput prepared = processor_->prepare(
        UserInput::fromChat(promptMessages, s_.processing, s_.tools, s_.additionalContext));
    std::vector<int> promptTokens =
        executor_->sync([&] { return tokenIdList(prepared.text.tokens); });

    // The first memory estimate (a deferred draft model under a limit).
    bool estimateMade = false;
    int64_t estimatedTotal = 0, mainBytes = 0;
    if (speculation && speculation->estimatedDraftModelBytes() && speculation->memoryPolicy() &&
        speculation->memoryPolicy()->limitBytes) {
      // Example in arbitrary units: 600 for the main model, 300 estimated for the draft and 200
      // additional make 1100, which exceeds a limit of 1000. Negative sizes count as 0.
      estimateMade = true;
      mainBytes = std::max<int64_t>(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*model_), 0);
      estimatedTotal = saturatingAdd(
          saturatingAdd(mainBytes, std::max<int64_t>(*speculation->estimatedDraftModelBytes(), 0)),
          speculation->memoryPolicy()->additionalBytes);
    }
    bool estimateExceeds =
        estimateMade && estimatedTotal > *speculation->memoryPolicy()->limitBytes;
    // Known this early so that step 8 does not throw away a reused prefix for speculation that the
    // memory limit will refuse anyway.
    bool firstFallback = estimateExceeds && speculation->memoryPolicy()->action ==
                                                SpeculativeDecodingMemoryAction::fallbackToDefault;

    // 6. Reuse decision.
    LMInput toFeed = prepared;
    int64_t reused = 0;
    std::optional<Kind> decision;
    // Without a conversation the decision stays empty and the whole prepared input goes to the
    // caches as they are.
    if (conversation) {
      PromptCacheTurn turn;
      turn.promptTokens = promptTokens;
      turn.carriesNewMedia = newMedia;
      turn.carriesPreparedMedia = hasMedia(prepared);
      turn.carriesAttentionMask = prepared.text.mask.has_value();
      turn.carriesModelState = realized_.state.has_value();
      turn.isToolResultContinuation = toolContinuation;
      turn.previousGenerationUncommittedTokens = conversation->uncommittedTokens;
      turn.structuredToolCallCount = structuredCount;
      turn.usesSpeculativeDecoding = speculation.has_value();
      turn.canSplitPreparedMedia =
          dynamic_cast<const PreparedInputSplitting*>(model_.get()) != nullptr;
      PromptCacheState state;
      state.tokens = conversation->cachedTokens;
      state.processedTokenCount = static_cast<int>(realized_.main->processedTokenCount());
      // False after an unrecorded pass that the caches partly processed, since its ids were
      // cleared while the caches kept their tokens.
      state.tokensMatchCache = static_cast<int64_t>(conversation->cachedTokens.size()) ==
                               realized_.main->processedTokenCount();
      state.hasDraftCache = realized_.draft != nullptr;
      state.draftMatchesTokens =
          !realized_.draft || realized_.draft->processedTokenCount() ==
                                  static_cast<int64_t>(conversation->cachedTokens.size());
      state.isTrimmable = executor_->sync(
          [&] { return allTrimmable(realized_.main) && allTrimmable(realized_.draft); });
      PromptCacheReuseDecision d = policy.decide(turn, state);

      std::vector<int> cachedPrompt = promptTokens;
      // The common way out when the caches cannot be kept. It replaces them instead of trimming,
      // and resets all that an earlier branch may have set, so the full prompt is fed from
      // position 0.
      auto noReuse = [&] {
        decision = Kind::noReuse;
        realized_.main = newMainStorage();
        realized_.draft = nullptr;
        realized_.state = std::nullopt;
        toFeed = prepared;
        reused = 0;
        cachedPrompt = promptTokens;
      };
      switch (d.kind) {
        case Kind::extendCachedPrefix:
        case Kind::extendCachedPrefixWithoutSpeculation:
          decision = d.kind;
          // With an offset of 100 and a prompt of 130 tokens, 30 are fed and 100 are reported as
          // reused. The remembered ids come from the policy's resulting tokens, not from the
          // prompt.
          toFeed = promptTail(prepared, promptTokens, d.promptOffset);
          cachedPrompt = d.resultingTokens;
          reused = d.promptOffset;
          if (d.kind == Kind::extendCachedPrefixWithoutSpeculation) realized_.draft = nullptr;
          break;
        case Kind::appendMedia: {
          std::optional<LMInput> split;
          if (auto* splitting = dynamic_cast<const PreparedInputSplitting*>(model_.get()))
            split = splitting->splitPreparedInput(prepared, d.promptOffset);
          bool fits = false;
          if (split) {
            auto tokens = executor_->sync([&] { return tokenIdList(split->text.tokens); });
            // The range check comes first, as it keeps the iterator on the next line inside the
            // prompt. The model's split is accepted only if its ids equal the prompt's tail in
            // length and content.
            fits = d.promptOffset <= static_cast<int>(promptTokens.size()) &&
                   std::equal(tokens.begin(), tokens.end(), promptTokens.begin() + d.promptOffset,
                              promptTokens.end());
          }
          if (fits) {
            decision = d.kind;
            toFeed = *split;
            cachedPrompt = d.resultingTokens;
            reused = d.promptOffset;
          } else {
            noReuse();
          }
          break;
        }
        case Kind::rewindToCommonPrefix: {
          int64_t keep = d.commonPrefixCount, trim = d.trimCount;
          bool ok = executor_->sync([&] {
            // A trim counts as done only if it removed the full amount and left exactly the common
            // prefix: from 120 processed tokens with 90 in common, 30 must go and 90 remain.
            auto trimmed = [&](const std::shared_ptr<KVCacheStorage>& storage) {
              return !storage ||
                     (storage->trim(trim) == trim && storage->processedTokenCount() == keep);
            };
            bool mainOk = trimmed(realized_.main);
            // The main result is taken first and joined last, so the draft is trimmed as well even
            // when the main trim fell short. Either failure leads to new caches for both.
            return trimmed(realized_.draft) && mainOk;
          });
          if (ok) {
            decision = d.kind;
            toFeed = promptTail(prepared, promptTokens, static_cast<size_t>(keep));
            reused = keep;
          } else {
            noReuse();
          }
          break;
        }
        case Kind::useEmptyCache:
          // toFeed is still the whole prepared input and reused is still 0, so nothing more has to
          // be set.
          decision = d.kind;
          break;
        case Kind::noReuse:
          noReuse();
          break;
      }
      // From here the list names the prompt ids the caches will hold once the input has been fed;
      // record() later counts the generated tokens from its size. The uncommitted ids were needed
      // by the decision above and are spent now.
      conversation->cachedTokens = cachedPrompt;
      conversation->uncommittedTokens.clear();
    }

    // 7. Something must be left to feed.
    if (toFeed.text.tokens.size() == 0) throw ChatSessionError::emptyPreparedInput();

    // 8. The iterator.
    bool reusedPrefix = decision == Kind::extendCachedPrefix || decision == Kind::appendMedia ||
                        decision == Kind::rewindToCommonPrefix;
    // Happens when earlier turns decoded plainly and speculation is now configured: the main
    // caches hold a prefix that no draft caches have seen, so reuse is given up and both start
    // again together.
    bool resetForSpeculation = reusedPrefix && speculation && !realized_.draft && !firstFallback;
    bool withoutDraft = decision == Kind::extendCachedPrefixWithoutSpeculation;
    bool preparedMedia = hasMedia(prepared);
    bool plainWanted;
    // Filled main caches without a draft decode plainly unless they are about to be reset.
    // Prepared media decodes plainly in both branches, and its draft caches are dropped, since a
    // plain pass would leave them behind.
    if (!realized_.draft && realized_.main->processedTokenCount() > 0) {
      plainWanted = !resetForSpeculation || withoutDraft || preparedMedia;
    } else if (preparedMedia) {
      realized_.draft = nullptr;
      plainWanted = true;
    } else {
      plainWanted = withoutDraft;
    }

    bool keepDraft = false;  // the memory fallbacks decode plainly but keep the draft caches
    std::shared_ptr<LanguageModel> draftModel;
    if (speculation && !plainWanted) {
      bool speculate = true;
      const auto& memory = speculation->memoryPolicy();
      // Checked before the loader runs, so that a draft model whose estimate is already too large
      // is not loaded. The allow action falls through and speculates.
      if (estimateExceeds) {
        if (memory->action == SpeculativeDecodingMemoryAction::fail)
          throw SpeculativeDecodingMemoryError(SpeculativeDecodingMemoryEvaluation{
              mainBytes, *speculation->estimatedDraftModelBytes(), memory->additionalBytes,
              memory->limitBytes, SpeculativeDecodingMemoryAction::fail});
        if (memory->action == SpeculativeDecodingMemoryAction::fallbackToDefault) {
          speculate = false;
          keepDraft = true;
        }
      }
      if (speculate) {
        auto container =
            s_.loadedDraftModel->update([](std::shared_ptr<ModelContainer>& v) { return v; });
        // Loading happens outside the update() access, which is therefore not held while the
        // loader blocks.
        if (!container) container = speculation->loadDraftModel();
        draftModel = container->perform([](ModelContext& c) { return c.model; });
        if (memory && memory->limitBytes) {
          // Repeated with the real weight sizes, since the estimate may be too low and an already
          // loaded container has none.
          int64_t main =
              std::max<int64_t>(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*model_), 0);
          int64_t draft =
              std::max<int64_t>(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*draftModel), 0);
          int64_t total = saturatingAdd(saturatingAdd(main, draft), memory->additionalBytes);
          if (total > *memory->limitBytes &&
              memory->action != SpeculativeDecodingMemoryAction::allow) {
            if (memory->action == SpeculativeDecodingMemoryAction::fail)
              throw SpeculativeDecodingMemoryError(SpeculativeDecodingMemoryEvaluation{
                  main, draft, memory->additionalBytes, memory->limitBytes,
                  SpeculativeDecodingMemoryAction::fail});
            // Allow and fail are handled above, so what remains is the fallback to plain decoding.
            speculate = false;
            keepDraft = true;
          }
        }
        if (speculate) {
          // Kept for later turns only after the memory check has passed. If another container was
          // stored in the meantime, that one stays and this pass goes on with its own.
          s_.loadedDraftModel->update([&](std::shared_ptr<ModelContainer>& v) {
            if (!v) v = container;
          });
        }
      }
      if (!speculate) draftModel = nullptr;
    }

    std::unique_ptr<TokenIteratorProtocol> iterator;
    if (draftModel) {
      if (resetForSpeculation) {
        // Main and new draft caches start together from the whole prompt.
        realized_.main = newMainStorage();
        toFeed = prepared;
        reused = 0;
        realized_.state = std::nullopt;
        if (conversation) conversation->cachedTokens = promptTokens;
      }
      if (!realized_.draft) {
        // Draft caches are built under the same plan as the main ones, which requirePlan() checks
        // in later turns.
        realized_.draft = executor_->sync([&] {
          return std::make_shared<KVCacheStorage>(draftModel->newCache(&params_), plan_);
        });
        store();
      }
      iterator = executor_->sync([&] {
        auto it = std::make_unique<SpeculativeTokenIterator>(
            toFeed, model_, draftModel, realized_.main, realized_.draft, realized_.state, params_,
            speculation->numDraftTokens(), s_.components);
        realized_.state = it->state();
        return it;
      });
    } else {
      // A plain pass advances the main caches alone and would leave the draft behind, so it is
      // dropped. After a memory fallback it is kept, and the next reuse decision sees from its
      // processed count that it lags.
      if (!keepDraft) realized_.draft = nullptr;
      iterator = executor_->sync([&] {
        auto it = std::make_unique<TokenIterator>(toFeed, model_, realized_.main, realized_.state,
                                                  params_, s_.components);
        realized_.state = it->state();
        return it;
      });
    }
    // Counts just the tokens fed in this pass; the reused prefix is added to the completion info
    // separately below.
    int64_t fedCount = static_cast<int64_t>(toFeed.text.tokens.size());
    auto run =
        generateTaskRecordingTokens(fedCount, configuration_, tokenizer_, std::move(iterator),
                                    decoderTools, params_.toolCallPolicy);

    // 9. Stream the pass.
    AssistantGeneration generation;
    std::vector<ToolCall> pending;
    while (auto next = run.stream.next()) {
      Generation event = std::move(*next);
      if (reused > 0) {
        if (const auto* info = event.info()) {
          GenerateCompletionInfo rewritten = *info;
          // The loop saw only the tail of the prompt, so the number of reused tokens is filled in
          // here before the event is delivered.
          rewritten.cachedPromptTokenCount = reused;
          event = Generation::info(rewritten);
        }
      }
      bool deliver = true;
      if (const auto* chunk = event.chunk()) generation.text += *chunk;
      if (const auto* info = event.info()) generation.stopReason = info->stopReason;
      if (const auto* call = event.toolCall()) {
        generation.toolCalls.push_back(*call);
        // With a dispatcher, calls are held back from the receiver and run after the pass, when
        // the loop no longer works on the caches.
        if (s_.toolDispatch) {
          pending.push_back(*call);
          deliver = false;
        }
      }
      if (const auto* rejected = event.rejectedToolCall())
        generation.rejectedToolCalls.push_back(*rejected);
      // A receiver that returns false ends the pass just as cancellation does. Text already
      // collected stays in generation, but the interrupted mark keeps it out of the conversation.
      if ((deliver && !deliver_(event)) || isTaskCancelled()) {
        run.stream.cancel();
        generation.interrupted = true;
        break;
      }
    }
    // Covers a cancellation that arrives after the last event, when the loop body above no longer
    // runs.
    if (isTaskCancelled()) {
      run.stream.cancel();
      generation.interrupted = true;
    }
    std::vector<int> generated;
    std::exception_ptr loopFailure;
    try {
      // Waits for the loop to end, so that the processed count read below is final.
      generated = run.completion.get().tokens;
    } catch (...) {
      // A loop that failed did not finish its pass: nothing of it is recorded.
      loopFailure = std::current_exception();
      generation.interrupted = true;
    }

    // 10. Finish the pass.
    if (conversation) {
      bool recorded =
          conversation->record(generation, generated, realized_.main->processedTokenCount());
      // Rolls back to the state before this pass, user messages included. With 4 remembered
      // messages and 1 new one, the fifth goes; in a follow-up pass the tool results go and the
      // assistant's recorded calls stay.
      if (!recorded)
        conversation->messages.erase(
            conversation->messages.begin() + static_cast<std::ptrdiff_t>(rememberedCount),
            conversation->messages.end());
    }
    if (loopFailure) {
      // Stored before the throw, so the session keeps the rolled-back conversation together with
      // the caches as the failed loop left them.
      store();
      std::rethrow_exception(loopFailure);
    }
    // A dispatcher makes a rejected call fatal even if the caller did not ask for that, because
    // the call cannot be answered.
    if (!generation.rejectedToolCalls.empty() && (failOnRejected_ || s_.toolDispatch)) {
      store();
      throw RejectedToolCallError(generation.rejectedToolCalls.front());
    }
    if (s_.toolDispatch && !pending.empty() && !isTaskCancelled()) {
      std::vector<Chat::Message> followUps;
      // With a conversation, record() has already added the assistant message with its calls.
      // Without one it is made here, as the tool results would otherwise follow no call in the
      // next prompt.
      if (!conversation) {
        std::vector<ChatToolCall> calls;
        for (const auto& call : pending) calls.push_back(chatToolCall(call));
        followUps.emplace_back(Chat::Message::Role::assistant, "", std::vector<UserInputImage>{},
                               std::vector<UserInputVideo>{}, std::vector<UserInputAudio>{},
                               Chat::Message::Tool::withCalls(std::move(calls)));
      }
      for (const auto& call : pending) {
        std::string result;
        {
          // The inner block ends the mark as soon as the dispatcher returns, and its destructor
          // also removes it when the dispatcher throws.
          DispatchScope scope(s_.cache.get());
          result = s_.toolDispatch(call);
        }
        followUps.emplace_back(Chat::Message::Role::tool, std::move(result),
                               std::vector<UserInputImage>{}, std::vector<UserInputVideo>{},
                               std::vector<UserInputAudio>{},
                               Chat::Message::Tool::result(call.id, call.function.name));
      }
      // The next pass feeds these results through realized_, which carries the caches and the
      // recorded messages over.
      passMessages = std::move(followUps);
      continue;
    }
    // Stored before finish() runs, so whoever it signals finds the turn's result in the session.
    store();
    finish();
    return;
  }
}

}  // namespace

bool isDispatchingToolsFor(const void* cache) {
  // Searches the whole stack, not just its top, so an outer session is still found from within a
  // nested dispatch. It sees dispatches on the calling thread.
  return std::find(dispatchingSessions.begin(), dispatchingSessions.end(), cache) !=
         dispatchingSessions.end();
}

void runChatSessionTurn(const ChatSessionTurnSettings& settings,
                        std::vector<Chat::Message> messages, bool failOnRejectedToolCall,
                        const ChatSessionDelivery& deliver, const std::function<void()>& finish,
                        ChatSessionCache& session) {
  // The turn keeps references to the settings, the delivery callback and the session, so all three
  // must outlive this call. An exception from run() passes through without finish() being called
  // by the failing step.
  Turn turn(settings, failOnRejectedToolCall, deliver, session);
  turn.run(std::move(messages), finish);
}

}  // namespace corlith
