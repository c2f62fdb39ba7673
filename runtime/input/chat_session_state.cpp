/*
 * Does the bookkeeping that lets one turn build on the caches of the turn before. A finished pass
 * is written into the conversation by comparing the caches' processed count with the remembered
 * token ids, which splits the new tokens into those the caches hold and those still to be fed.
 * Small helpers around it turn token arrays into id lists, cut the unfed tail off a prompt and
 * start the generation loop whose record supplies those ids.
 */
#include "runtime/input/chat_session_state.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "runtime/cache/config/kv_cache_plan.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/generation/generate.h"
#include "runtime/input/chat_session_error.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith {

bool AssistantGeneration::shouldRecord() const {
  // A pass with tool calls and no text still counts. A missing stop reason does not block
  // recording, since an empty optional compares unequal to cancelled.
  return (!text.empty() || !toolCalls.empty()) && rejectedToolCalls.empty() && !interrupted &&
         stopReason != GenerateStopReason::cancelled;
}

ChatToolCall chatToolCall(const ToolCall& call) {
  JSONObject object{{"type", "function"},
                    {"function", JSONValue::object({{"name", call.function.name},
                                                    {"arguments", call.function.arguments}})}};
  if (call.id) object.set("id", *call.id);
  return JSONValue(object);
}

bool Conversation::record(const AssistantGeneration& generation,
                          const std::vector<int>& generatedTokens, int64_t processedTokenCount) {
  if (!generation.shouldRecord()) {
    // The caches may have processed part of the refused pass, so the remembered ids no longer
    // describe them. Messages are left alone here; the caller removes those it added.
    cachedTokens.clear();
    uncommittedTokens.clear();
    return false;
  }
  // Must run before cachedTokens grows, as its size is the base of the count. With 100 cached ids,
  // 5 generated and 104 processed, 4 ids move to cachedTokens and the last one stays uncommitted.
  auto fed =
      processedGeneratedCount(cachedTokens.size(), processedTokenCount, generatedTokens.size());
  if (!fed) {
    cachedTokens.clear();
    uncommittedTokens.clear();
  } else {
    auto split = generatedTokens.begin() + static_cast<std::ptrdiff_t>(*fed);
    cachedTokens.insert(cachedTokens.end(), generatedTokens.begin(), split);
    uncommittedTokens.assign(split, generatedTokens.end());
  }
  std::optional<Chat::Message::Tool> tool;
  if (!generation.toolCalls.empty()) {
    std::vector<ChatToolCall> calls;
    for (const auto& call : generation.toolCalls) calls.push_back(chatToolCall(call));
    tool = Chat::Message::Tool::withCalls(std::move(calls));
  }
  messages.emplace_back(Chat::Message::Role::assistant, generation.text,
                        std::vector<UserInputImage>{}, std::vector<UserInputVideo>{},
                        std::vector<UserInputAudio>{}, std::move(tool));
  return true;
}

void RealizedCache::requirePlan(const KVCachePlan& plan) const {
  const KVCachePlan& held = main->plan();
  // The main storage is compared by configuration and request source, the draft storage by its
  // whole plan. A draft mismatch is reported with the main storage's configuration too.
  bool mainMatches =
      held.configuration() == plan.configuration() && held.requestSource() == plan.requestSource();
  if (mainMatches && (!draft || draft->plan() == plan)) return;
  throw ChatSessionError::kvCacheConfigurationChanged(held.configuration(), plan.configuration());
}

GenerationLoopTask<Generation> generateTaskRecordingTokens(
    int64_t promptTokenCount, std::shared_ptr<const ModelConfiguration> configuration,
    std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
    const std::optional<ToolSpecList>& tools, const ToolCallPolicy& toolCallPolicy) {
  GenerationModel target{nullptr, configuration, tokenizer};
  auto handler = std::make_unique<TextToolTokenLoopHandler>(
      makeGenerationDecoder(target, tools, toolCallPolicy));
  GenerationLoopSettings settings;
  settings.promptTokenCount = promptTokenCount;
  settings.stopTokenIds = buildStopTokenIds(*configuration, *tokenizer);
  settings.unknownTokenId = tokenizer->unknownTokenId();
  settings.includeStopToken = false;
  settings.recordTokens = true;
  settings.executor = sharedGenerationExecutor();
  return generateLoopTask<Generation>(std::move(iterator), std::move(handler), settings);
}

std::optional<size_t> processedGeneratedCount(size_t cachedCount, int64_t processedTokenCount,
                                              size_t generatedCount) {
  // Signed arithmetic keeps a processed count below cachedCount negative, where size_t would wrap
  // to a huge value: 90 processed against 100 cached gives -10 and so nullopt.
  const int64_t fed = processedTokenCount - static_cast<int64_t>(cachedCount);
  if (fed < 0 || fed > static_cast<int64_t>(generatedCount)) return std::nullopt;
  return static_cast<size_t>(fed);
}

std::vector<int> tokenIdList(const mlx::core::array& tokens) {
  namespace mx = mlx::core;
  // The cast makes the element type match the int pointer below, and the evaluation has to come
  // before data(), because MLX arrays are lazy and have no buffer until then.
  mx::array flat = mx::astype(mx::reshape(tokens, {-1}), mx::int32);
  mx::eval(flat);
  const int* data = flat.data<int>();
  return std::vector<int>(data, data + flat.size());
}

LMInput promptTail(const LMInput& prepared, const std::vector<int>& tokens, size_t start) {
  namespace mx = mlx::core;
  // A start past the end is clamped and gives an empty tail, which the caller must be ready for.
  std::vector<int> rest(
      tokens.begin() + static_cast<std::ptrdiff_t>(std::min(start, tokens.size())), tokens.end());
  int count = static_cast<int>(rest.size());
  // A two-dimensional prompt keeps its leading batch dimension of 1.
  mx::Shape shape = prepared.text.tokens.ndim() == 2 ? mx::Shape{1, count} : mx::Shape{count};
  return LMInput(mx::array(rest.data(), shape, mx::int32));
}

KVCacheStatus plannedCacheStatus(LanguageModel& model, const GenerateParameters& parameters) {
  return model.cacheStatus(&parameters);
}

}  // namespace corlith
