// The KV caches a finished generation leaves behind, with the token ids they hold, so that the
// next generation over the same model feeds only what its prompt adds (a host that resends the
// whole conversation with every request pays for the new turn only).
//
//   PromptCacheSlot slot;
//   auto stream = slot.generate(container, prepared, parameters, tools);
//   ... consume the stream; on a completion record that is not `cancelled`:
//   slot.keep();
//
// What is held is trusted only after keep(): a generation that failed, was cancelled or was
// abandoned leaves the slot empty. One caller thread at a time; the caches themselves are only
// touched on the generation executor, where their arrays live.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/async_stream.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generation_events.h"
#include "runtime/generation/generation_loop.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

class KVCacheStorage;
class ModelContainer;
struct LMInput;

class PromptCacheSlot {
 public:
  PromptCacheSlot() = default;
  ~PromptCacheSlot();
  PromptCacheSlot(const PromptCacheSlot&) = delete;
  PromptCacheSlot& operator=(const PromptCacheSlot&) = delete;

  // Starts a generation over the whole prepared prompt, as ModelContainer::generate does, on
  // the caches the slot holds where the reuse rules allow (trimmed back to the common prefix
  // when they can be); otherwise they are dropped before fresh ones are made. The completion
  // record counts the whole prompt. The slot holds nothing until keep().
  AsyncStream<Generation> generate(ModelContainer& container, const LMInput& input,
                                   const GenerateParameters& parameters,
                                   const std::optional<ToolSpecList>& tools);

  // After the stream ended with a completion record: waits for the loop's end and keeps its
  // caches with the prompt and generated tokens they processed. Keeps nothing when the loop
  // failed or the counts do not add up.
  void keep();

  // Drops what is held or running.
  void clear();

  // Prompt tokens the last generate took from the held caches instead of feeding them.
  int64_t reusedTokenCount() const { return reused_; }
  // How the last generate used the held caches ("extendCachedPrefix", "noReuse", ...).
  const std::string& lastDecision() const { return decision_; }
  // Token ids the held caches hold (empty when nothing is held).
  const std::vector<int>& heldTokens() const;

 private:
  struct Held {
    std::shared_ptr<KVCacheStorage> storage;
    std::vector<int> tokens;
  };
  struct Running {
    std::shared_ptr<KVCacheStorage> storage;
    std::vector<int> prompt;
    std::shared_future<GeneratedTokenRecord> completion;
  };

  std::optional<Held> held_;
  std::optional<Running> running_;
  int64_t reused_ = 0;
  std::string decision_ = "noReuse";
};

}  // namespace corlith
