/*
 * Runs chat turns on background threads and hands their events to the caller through streams,
 * while one serial container holds the conversation's cache state. The respond and stream
 * overloads reduce their arguments to a message list and meet in streamMap, which copies the
 * settings, starts the thread and runs the turn inside the container's update. The cache
 * operations go through the same update, so they queue with the turns, and they enter the
 * generation executor from inside it or after it, never the other way round.
 */
#include "runtime/input/chat_session.h"

#include <thread>

#include "platform/concurrency/cancellation.h"
#include "platform/concurrency/exit_drain.h"
#include "runtime/cache/config/kv_cache_plan.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/prompt/prompt_cache_file.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/chat_session_error.h"
#include "runtime/input/chat_session_turn.h"
#include "runtime/input/model_container.h"

namespace corlith {

// --- construction ---------------------------------------------------------------------------

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions, ChatSessionCache initial,
                         Options options)
    : instructions(std::move(instructions)),
      processing(std::move(options.processing)),
      generateParameters(std::move(options.generateParameters)),
      components(std::move(options.components)),
      additionalContext(std::move(options.additionalContext)),
      tools(std::move(options.tools)),
      toolDispatch(std::move(options.toolDispatch)),
      model_(std::move(model)),
      cache_(std::make_shared<CacheContainer>(std::move(initial))),
      loadedDraftModel_(std::make_shared<DraftContainer>(
          options.speculativeDecoding ? options.speculativeDecoding->draftModel() : nullptr)),
      speculativeDecoding_(std::move(options.speculativeDecoding)) {}

// Wraps outside caches as an already realized state. Bad parameters do not fail the construction:
// the default-made plan then stays in place and goes into the storage.
ChatSessionCache ChatSession::restored(std::vector<std::shared_ptr<KVCache>> cache,
                                       std::optional<LMOutput::State> state,
                                       const GenerateParameters& parameters) {
  KVCachePlan plan;
  try {
    plan = kvCachePlan(parameters);
  } catch (const std::exception&) {
    // Surfaces again when an operation computes the plan.
  }
  auto storage = std::make_shared<KVCacheStorage>(std::move(cache), plan);
  return ChatSessionCache::kvcache(
      RealizedCache{std::move(storage), nullptr, std::move(state), std::nullopt});
}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions, Options options)
    : ChatSession(std::move(model), std::move(instructions), ChatSessionCache::empty(),
                  std::move(options)) {}

// The public constructors come in pairs: the context form wraps the model in a new container and
// delegates to the container form. That one picks the initial cache state (empty, pending history
// or restored) and ends in the private constructor.
ChatSession::ChatSession(const ModelContext& model, std::optional<std::string> instructions,
                         Options options)
    : ChatSession(std::make_shared<ModelContainer>(model), std::move(instructions),
                  std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, Options options)
    : ChatSession(std::move(model), std::move(instructions),
                  ChatSessionCache::history(std::move(history)), std::move(options)) {}

ChatSession::ChatSession(const ModelContext& model, std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, Options options)
    : ChatSession(std::make_shared<ModelContainer>(model), std::move(instructions),
                  std::move(history), std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions,
                         std::vector<std::shared_ptr<KVCache>> cache,
                         std::optional<LMOutput::State> state, Options options)
    // Braces: their arguments are evaluated in order, so the plan reads the parameters before
    // the last argument moves `options` away (with parentheses the order is unspecified).
    : ChatSession{std::move(model), std::move(instructions),
                  restored(std::move(cache), std::move(state), options.generateParameters),
                  std::move(options)} {}

ChatSession::ChatSession(const ModelContext& model, std::optional<std::string> instructions,
                         std::vector<std::shared_ptr<KVCache>> cache,
                         std::optional<LMOutput::State> state, Options options)
    : ChatSession(std::make_shared<ModelContainer>(model), std::move(instructions),
                  std::move(cache), std::move(state), std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions,
                         const PromptCacheSnapshot& promptCache, Options options)
    : ChatSession(std::move(model), std::move(instructions), promptCache.cache, promptCache.state,
                  std::move(options)) {}

ChatSession::ChatSession(const ModelContext& model, std::optional<std::string> instructions,
                         const PromptCacheSnapshot& promptCache, Options options)
    : ChatSession(std::make_shared<ModelContainer>(model), std::move(instructions), promptCache,
                  std::move(options)) {}

// --- turns ----------------------------------------------------------------------------------

// Lock order: a session's lock, then the executor. A turn holds the lock while it waits for
// the executor, so nothing on the executor may wait for the lock.
void ChatSession::refuseReentry() const {
  // Both cases become errors before the cache is waited for: a call from this session's own tool
  // dispatch would wait for the turn that is itself waiting for the dispatch, and a call on the
  // executor would reverse the lock order.
  if (isDispatchingToolsFor(cache_.get())) throw ChatSessionError::reentrantToolDispatch();
  if (sharedGenerationExecutor()->isCurrent()) throw ChatSessionError::usedOnGenerationExecutor();
}

// Starts one turn and returns its stream without waiting for it. Each event goes through
// `transform`, and an empty result leaves the event out of the stream. Use on the generation
// executor is not refused here, since nothing in this function waits for the turn.
template <typename T>
AsyncStream<T> ChatSession::streamMap(
    std::vector<Chat::Message> messages, bool failOnRejectedToolCall,
    std::function<std::optional<T>(const Generation&)> transform) {
  auto [stream, continuation] = AsyncStream<T>::make();
  if (isDispatchingToolsFor(cache_.get())) {
    // Waiting for this session's cache from inside its own turn would never end.
    continuation.finish(std::make_exception_ptr(ChatSessionError::reentrantToolDispatch()));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(stream);
  }
  // The thread works on this copy and never touches the session object, which may therefore be
  // changed or destroyed while the turn runs. The cache and draft containers are held by shared
  // pointer, so what the turn stores in them is seen by later turns.
  auto settings = std::make_shared<ChatSessionTurnSettings>(ChatSessionTurnSettings{
      model_, instructions, processing, generateParameters, components, additionalContext, tools,
      toolDispatch, speculativeDecoding_, cache_, loadedDraftModel_});
  auto stop = std::make_shared<StopSource>();
  auto box = std::make_shared<SendableBox<std::vector<Chat::Message>>>(std::move(messages));
  // Ending the stream, from either side, cancels the turn's task.
  continuation.setOnTermination([stop](StreamTermination) { stop->request_stop(); });
  // Counted for the exit from here, before the thread first runs.
  std::thread([running = std::make_unique<ExitDrainToken>(), settings, stop, box, continuation,
               transform = std::move(transform), failOnRejectedToolCall]() mutable {
    // Opened before the wait for the cache, so the stop token is in place for a turn that is still
    // queued as well as for a running one.
    TaskCancellationScope scope(stop->get_token());
    ChatSessionDelivery deliver = [&](const Generation& event) {
      std::optional<T> value = transform(event);
      return !value || continuation.yield(std::move(*value));
    };
    std::exception_ptr failure;
    try {
      // The whole turn runs inside this one update, so another turn or cache operation of the
      // session cannot come between its steps.
      settings->cache->update([&](ChatSessionCache& session) {
        runChatSessionTurn(
            *settings, box->consume(), failOnRejectedToolCall, deliver,
            [&] { continuation.finish(); }, session);
      });
    } catch (...) {
      // An exception leaving the thread's function would terminate the process. It is kept rather
      // than reported here, so a reader that learns of the error no longer finds the cache held by
      // this turn.
      failure = std::current_exception();
    }
    // After the cache is released.
    if (failure) continuation.finish(failure);
    // The model and its caches go before the exit stops waiting.
    settings.reset();
    box.reset();
    transform = nullptr;
    // Released last and by hand: captures left to the closure's destructor would go only after the
    // body, in an order the exit could not rely on.
    running.reset();
  }).detach();
  return std::move(stream);
}

namespace {
Chat::Message promptMessage(const std::string& prompt, Chat::Message::Role role,
                            std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                            std::vector<UserInputAudio> audios) {
  return Chat::Message(role, prompt, std::move(images), std::move(videos), std::move(audios));
}

// Turns an optional attachment into a list of none or one, which lets the single-attachment
// overloads call the list ones.
template <typename T>
std::vector<T> listOf(std::optional<T> value) {
  std::vector<T> out;
  if (value) out.push_back(std::move(*value));
  return out;
}

// Events without a text chunk give no value, so streamMap skips them and a text stream carries
// chunks only.
std::optional<std::string> chunkText(const Generation& event) {
  if (const auto* chunk = event.chunk()) return *chunk;
  return std::nullopt;
}

std::optional<Generation> everyEvent(const Generation& event) { return event; }
}  // namespace

// Reads until the stream ends. When the turn fails, the error comes out of `next` and the text
// gathered so far is lost.
std::string ChatSession::joined(AsyncStream<std::string> stream) {
  std::string text;
  while (auto piece = stream.next()) text += *piece;
  return text;
}

std::string ChatSession::respond(const std::string& prompt, Chat::Message::Role role,
                                 std::vector<UserInputImage> images,
                                 std::vector<UserInputVideo> videos,
                                 std::vector<UserInputAudio> audios) {
  return respond(std::vector<Chat::Message>{
      promptMessage(prompt, role, std::move(images), std::move(videos), std::move(audios))});
}

std::string ChatSession::respond(const std::string& prompt, Chat::Message::Role role,
                                 std::optional<UserInputImage> image,
                                 std::optional<UserInputVideo> video,
                                 std::optional<UserInputAudio> audio) {
  return respond(prompt, role, listOf(std::move(image)), listOf(std::move(video)),
                 listOf(std::move(audio)));
}

std::string ChatSession::respond(std::vector<Chat::Message> messages) {
  // The turn would wait for the executor this thread keeps busy.
  if (sharedGenerationExecutor()->isCurrent()) throw ChatSessionError::usedOnGenerationExecutor();
  // Inside a tool dispatch of this session, streamMap returns a stream that has already failed, so
  // the error is thrown from `joined` here.
  return joined(streamResponse(std::move(messages)));
}

AsyncStream<std::string> ChatSession::streamResponse(const std::string& prompt,
                                                     Chat::Message::Role role,
                                                     std::vector<UserInputImage> images,
                                                     std::vector<UserInputVideo> videos,
                                                     std::vector<UserInputAudio> audios) {
  return streamResponse(std::vector<Chat::Message>{
      promptMessage(prompt, role, std::move(images), std::move(videos), std::move(audios))});
}

AsyncStream<std::string> ChatSession::streamResponse(const std::string& prompt,
                                                     std::optional<UserInputImage> image,
                                                     std::optional<UserInputVideo> video,
                                                     std::optional<UserInputAudio> audio) {
  return streamResponse(prompt, Chat::Message::Role::user, listOf(std::move(image)),
                        listOf(std::move(video)), listOf(std::move(audio)));
}

AsyncStream<std::string> ChatSession::streamResponse(std::vector<Chat::Message> messages) {
  // A text stream has no way to show a refused tool call as an event, so the flag makes the turn
  // fail instead.
  return streamMap<std::string>(std::move(messages), true, chunkText);
}

AsyncStream<Generation> ChatSession::streamDetails(const std::string& prompt,
                                                   Chat::Message::Role role,
                                                   std::vector<UserInputImage> images,
                                                   std::vector<UserInputVideo> videos,
                                                   std::vector<UserInputAudio> audios) {
  return streamDetails(std::vector<Chat::Message>{
      promptMessage(prompt, role, std::move(images), std::move(videos), std::move(audios))});
}

AsyncStream<Generation> ChatSession::streamDetails(std::vector<Chat::Message> messages) {
  return streamMap<Generation>(std::move(messages), false, everyEvent);
}

// --- the cache ------------------------------------------------------------------------------

KVCacheStatus ChatSession::cacheStatus() {
  refuseReentry();
  GenerateParameters parameters = generateParameters;
  std::optional<KVCacheStatus> realized =
      cache_->update([&](ChatSessionCache& session) -> std::optional<KVCacheStatus> {
        RealizedCache* cache = session.realized();
        if (!cache) return std::nullopt;
        // Session first, executor second: the caches are read on the executor while the update
        // keeps turns from replacing them.
        return sharedGenerationExecutor()->sync([&] {
          return KVCacheStatus(cache->main->cache(), cache->main->plan(),
                               KVCacheStatus::Phase::realized, cache->main->processedTokenCount());
        });
      });
  if (realized) return *realized;
  // The session is free again by now: the planned status needs only the model and the copied
  // parameters.
  auto model = model_->perform([](ModelContext& c) { return c.model; });
  return sharedGenerationExecutor()->sync([&] { return plannedCacheStatus(*model, parameters); });
}

void ChatSession::clear() {
  refuseReentry();
  // Waits in line like any other update, so a running turn ends first and the state it leaves is
  // then dropped.
  cache_->update([](ChatSessionCache& session) { session = ChatSessionCache::empty(); });
}

void ChatSession::synchronize() {
  refuseReentry();
  // The empty update is the whole mechanism: it is let in only after the earlier holders have
  // left.
  cache_->update([](ChatSessionCache&) {});
}

std::optional<KVCacheRuntimeReport> ChatSession::kvCacheRuntimeReport() {
  refuseReentry();
  // Computed before the wait, so parameters without a valid plan throw even when the session has
  // no cache.
  KVCachePlan plan = kvCachePlan(generateParameters);
  return cache_->update([&](ChatSessionCache& session) -> std::optional<KVCacheRuntimeReport> {
    RealizedCache* cache = session.realized();
    if (!cache) return std::nullopt;
    // The parameters may have been changed since the cache was built, so its plan is checked
    // against the one computed from them now.
    cache->requirePlan(plan);
    const auto& configuration = cache->main->plan().configuration();
    if (!configuration) return std::nullopt;
    return sharedGenerationExecutor()->sync([&] {
      validateKVCacheCompatibility(cache->main->cache(), *configuration);
      return KVCacheRuntimeReport{*configuration,
                                  kvCacheLayerStatuses(cache->main->cache(), *configuration),
                                  cache->main->processedTokenCount()};
    });
  });
}

void ChatSession::saveCache(const std::filesystem::path& path) {
  refuseReentry();
  cache_->update([&](ChatSessionCache& session) {
    RealizedCache* cache = session.realized();
    if (!cache) throw ChatSessionError::noCacheAvailable();
    // The update is held during the write, so no turn can advance the caches and leave the file
    // with a mix of states.
    sharedGenerationExecutor()->sync(
        [&] { savePromptCache(path.string(), cache->main->cache(), {}, cache->state); });
  });
}

}  // namespace corlith
