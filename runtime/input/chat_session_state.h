// What a chat session keeps between turns: its caches with the conversation that filled them,
// the rule that writes one finished generation pass into that conversation, the check that a
// realized cache still fits the session's KV-cache settings, and the generation task that
// records every generated token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generation_events.h"
#include "runtime/generation/generation_loop.h"
#include "runtime/loading/chat.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/lm_output.h"
#include "runtime/tools/rejected_tool_call.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

class KVCachePlan;
class KVCacheStorage;
class LanguageModel;
class ModelConfiguration;
class Tokenizer;
struct KVCacheStatus;

// What one generation pass produced.
struct AssistantGeneration {
  std::string text;
  std::vector<ToolCall> toolCalls;
  std::vector<RejectedToolCall> rejectedToolCalls;
  std::optional<GenerateStopReason> stopReason;
  bool interrupted = false;

  // Something was said or called, nothing was refused, and the pass ran to its own end.
  bool shouldRecord() const;
};

// The messages behind the caches and the token ids the caches hold.
struct Conversation {
  std::vector<Chat::Message> messages;
  std::vector<int> cachedTokens;
  // Generated after the last token the caches processed (sampled, never fed back).
  std::vector<int> uncommittedTokens;

  // Appends the pass's assistant message and moves the processed part of its tokens into
  // cachedTokens. An unrecordable pass empties both token lists and returns false; counts that
  // do not add up empty them too (the message is still recorded).
  bool record(const AssistantGeneration& generation, const std::vector<int>& generatedTokens,
              int64_t processedTokenCount);
};

struct RealizedCache {
  std::shared_ptr<KVCacheStorage> main;
  std::shared_ptr<KVCacheStorage> draft;  // null until speculation has run
  std::optional<LMOutput::State> state;
  // Absent for caches given from outside: nothing is known of what they hold.
  std::optional<Conversation> conversation;

  // Throws ChatSessionError::kvCacheConfigurationChanged when the main storage (or the draft
  // storage, when present) was built with another plan.
  void requirePlan(const KVCachePlan& plan) const;
};

// The session state: caches, a conversation without caches yet, or nothing.
struct ChatSessionCache {
  struct Empty {};
  std::variant<Empty, std::vector<Chat::Message>, RealizedCache> value;

  static ChatSessionCache empty() { return {Empty{}}; }
  static ChatSessionCache history(std::vector<Chat::Message> messages) {
    return {std::move(messages)};
  }
  static ChatSessionCache kvcache(RealizedCache cache) { return {std::move(cache)}; }

  RealizedCache* realized() { return std::get_if<RealizedCache>(&value); }
  const std::vector<Chat::Message>* pendingHistory() const {
    return std::get_if<std::vector<Chat::Message>>(&value);
  }
};

// Optional model capability: the part of a prepared input with media that follows the first
// `cachedPrefixLength` prompt tokens, or nothing when it cannot be cut there. Never throws.
class PreparedInputSplitting {
 public:
  virtual ~PreparedInputSplitting() = default;
  virtual std::optional<LMInput> splitPreparedInput(const LMInput& input,
                                                    int64_t cachedPrefixLength) const = 0;
};

// The loop over `iterator` with the configuration's tool-call decoder (json when it names no
// format) and stop strings; the task's record holds every generated id, a final stop token
// included. Dropping the stream cancels the loop. Runs on the shared generation executor.
GenerationLoopTask<Generation> generateTaskRecordingTokens(
    int64_t promptTokenCount, std::shared_ptr<const ModelConfiguration> configuration,
    std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
    const std::optional<ToolSpecList>& tools, const ToolCallPolicy& toolCallPolicy);

// How many of a pass's generated tokens the caches processed after the `cachedCount` they held
// before it, from their processed count; nullopt when the counts do not add up.
std::optional<size_t> processedGeneratedCount(size_t cachedCount, int64_t processedTokenCount,
                                              size_t generatedCount);

// A parsed tool call as the chat history holds it: {"type": "function", "function": {"name",
// "arguments"}} with its "id" when it has one.
ChatToolCall chatToolCall(const ToolCall& call);

// The ids of a token array, in order. Evaluates it: run where its graph lives.
std::vector<int> tokenIdList(const mlx::core::array& tokens);

// The prompt tokens from `start` on, as a plain token input shaped like `prepared`'s tokens.
LMInput promptTail(const LMInput& prepared, const std::vector<int>& tokens, size_t start);

// The status a new generation with these parameters would plan for the model (its fresh
// caches under the parameters' plan). Throws the plan's KVCacheConfigurationError. Must run on
// the generation executor.
KVCacheStatus plannedCacheStatus(LanguageModel& model, const GenerateParameters& parameters);

}  // namespace corlith
