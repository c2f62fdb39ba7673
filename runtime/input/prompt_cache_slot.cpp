/*
 * Carries the KV caches of one generation into the next, so that a prompt which continues the last
 * one feeds the model only its new tail. A turn starts in generate(), which takes the held caches,
 * asks the reuse policy how much of them fits the new prompt, and leaves the started loop's caches
 * in running_. keep() then waits for that loop and turns running_ into held_, paired with the
 * tokens the caches have processed. Without keep() between two turns, the second starts from fresh
 * caches. Caches are released on the generation executor.
 */
#include "runtime/input/prompt_cache_slot.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "platform/log/log.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/generation/prompt_cache_reuse_policy.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/input/chat_session_state.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/tools/tool_call_format_prompt_cache.h"

namespace corlith {

namespace mx = mlx::core;
using Kind = PromptCacheReuseDecision::Kind;

namespace {

const log::Logger& logger() {
  static const log::Logger l("corlith.generation", "prompt-cache");
  return l;
}

// True for an empty cache list as well, since all_of finds no counterexample.
bool allTrimmable(const KVCacheStorage& storage) {
  return std::all_of(storage.cache().begin(), storage.cache().end(),
                     [](const std::shared_ptr<KVCache>& c) { return c->isTrimmable(); });
}

// Penalties look back over the tokens they were fed; a fed tail would show them less.
bool looksBackAtThePrompt(const GenerateParameters& p) {
  return p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty;
}

}  // namespace

// clear() goes through the executor and may throw; an exception leaving a destructor would end the
// program, so it is swallowed.
PromptCacheSlot::~PromptCacheSlot() {
  try {
    clear();
  } catch (...) {
  }
}

// The returned reference points into held_ and is good only until the next generate(), keep() or
// clear(); the static empty list lets the nothing-held case return a reference too.
const std::vector<int>& PromptCacheSlot::heldTokens() const {
  static const std::vector<int> none;
  return held_ ? held_->tokens : none;
}

// The early return spares an empty slot the wait for the executor.
void PromptCacheSlot::clear() {
  if (!held_ && !running_) return;
  sharedGenerationExecutor()->sync([&] {
    held_.reset();
    running_.reset();
  });
}

AsyncStream<Generation> PromptCacheSlot::generate(ModelContainer& container, const LMInput& input,
                                                  const GenerateParameters& parameters,
                                                  const std::optional<ToolSpecList>& tools) {
  // Reset before any work, so a turn that reuses nothing, or throws early, does not report the
  // previous turn's figures.
  reused_ = 0;
  decision_ = "noReuse";
  // Lock order: the executor, then the container's mutex (as ModelContainer::generate).
  return sharedGenerationExecutor()->sync([&] {
    running_.reset();
    // Taken out first: whatever happens below, nothing stays held until keep().
    std::optional<Held> held = std::exchange(held_, std::nullopt);
    return container.perform([&](ModelContext& context) {
      std::vector<int> prompt = tokenIdList(input.text.tokens);
      KVCachePlan plan = kvCachePlan(parameters);
      bool plainInput = !input.text.mask && !input.image && !input.video && !input.audio;
      // Token ids alone must describe the input for a prefix match to mean anything, so a mask or
      // media rules reuse out, as does a cache plan that differs from the held one.
      if (held && (held->storage->plan() != plan || held->storage->roundIsOpen() || !plainInput ||
                   looksBackAtThePrompt(parameters)))
        held.reset();

      std::shared_ptr<KVCacheStorage> storage;
      LMInput toFeed = input;
      if (held) {
        PromptCacheTurn turn;
        turn.promptTokens = prompt;
        PromptCacheState state;
        state.tokens = held->tokens;
        state.processedTokenCount = static_cast<int>(held->storage->processedTokenCount());
        // Compares counts only: the held list describes the caches when both have the same length.
        state.tokensMatchCache =
            held->storage->processedTokenCount() == static_cast<int64_t>(held->tokens.size());
        state.isTrimmable = allTrimmable(*held->storage);

        PromptCacheReusePolicy policy;
        if (context.configuration.toolCallFormat)
          policy.rules =
              promptCacheReuseRules(*context.configuration.toolCallFormat, context.tokenizer);
        policy.rules.push_back(std::make_shared<RepeatedPromptRule>());
        for (const auto& rule : PromptCacheReusePolicy::standardRules())
          policy.rules.push_back(rule);
        PromptCacheReuseDecision d = policy.decide(turn, state);

        int64_t keep = 0;
        if (d.kind == Kind::extendCachedPrefix ||
            d.kind == Kind::extendCachedPrefixWithoutSpeculation) {
          keep = d.promptOffset;
        } else if (d.kind == Kind::rewindToCommonPrefix) {
          int64_t trim = d.trimCount;
          // A rewind counts only if all three checks pass. With 100 tokens held and 80 in common,
          // trim(20) must return 20 and leave 80 processed; otherwise keep stays 0 and the caches,
          // perhaps partly trimmed, are dropped.
          if (held->storage->trim(trim) == trim &&
              held->storage->processedTokenCount() == d.commonPrefixCount &&
              held->storage->nativeAttentionOffsetsAreAligned())
            keep = d.commonPrefixCount;
        }
        // At least one prompt token must remain to be fed. For a 12-token prompt, keep = 8 feeds
        // the last 4, while keep = 12 falls back to fresh caches and the whole prompt.
        if (keep > 0 && keep < static_cast<int64_t>(prompt.size())) {
          storage = held->storage;
          toFeed = promptTail(input, prompt, static_cast<size_t>(keep));
          reused_ = keep;
          decision_ = promptCacheReuseDecisionName(d.kind);
        }
        // Freed before fresh caches are made, so a turn that reuses nothing costs no more.
        held.reset();
      }

      std::unique_ptr<TokenIterator> iterator =
          storage
              ? std::make_unique<TokenIterator>(toFeed, context.model, storage, std::nullopt,
                                                parameters)
              : std::make_unique<TokenIterator>(toFeed, context.model, std::optional<KVCacheList>{},
                                                std::nullopt, parameters);
      // A model state rides beside the caches and is not carried over: keep nothing then.
      bool keepable = !iterator->state().has_value();
      // Read before the iterator is moved into the task; from here storage names the caches the
      // loop fills, reused or fresh.
      storage = iterator->cacheStorage();
      logger().info("prompt " + std::to_string(prompt.size()) + " tokens, " +
                    std::to_string(reused_) + " from the held caches (" + decision_ + ")");

      auto configuration = std::make_shared<const ModelConfiguration>(context.configuration);
      auto task = generateTaskRecordingTokens(static_cast<int64_t>(prompt.size()), configuration,
                                              context.tokenizer, std::move(iterator), tools,
                                              parameters.toolCallPolicy);
      // Stores the whole prompt, reused prefix included, because keep() builds the full token list
      // from it. When running_ stays empty, keep() does nothing.
      if (keepable) running_ = Running{storage, std::move(prompt), task.completion};
      return std::move(task.stream);
    });
  });
}

void PromptCacheSlot::keep() {
  if (!running_) return;
  Running run = std::move(*running_);
  running_.reset();
  // The loop's last steps run on the executor: wait for them off it.
  GeneratedTokenRecord record;
  bool finished = true;
  try {
    record = run.completion.get();
  } catch (...) {
    finished = false;  // a loop that failed did not leave caches anyone should trust
  }
  sharedGenerationExecutor()->sync([&] {
    held_.reset();
    // Moved into a local before the checks, so an early return lets go of the caches here on the
    // executor.
    std::shared_ptr<KVCacheStorage> storage = std::move(run.storage);
    if (!finished) return;
    auto fed = processedGeneratedCount(run.prompt.size(), storage->processedTokenCount(),
                                       record.tokens.size());
    if (!fed || storage->roundIsOpen() || !storage->nativeAttentionOffsetsAreAligned()) return;
    std::vector<int> tokens = std::move(run.prompt);
    // Only generated tokens that went through the model are added: with a 10-token prompt, 5
    // recorded and *fed = 4, the held list has 14 tokens.
    tokens.insert(tokens.end(), record.tokens.begin(),
                  record.tokens.begin() + static_cast<std::ptrdiff_t>(*fed));
    held_ = Held{std::move(storage), std::move(tokens)};
  });
}

}  // namespace corlith
