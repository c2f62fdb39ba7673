// A multi-turn chat over one loaded model that keeps the model's KV caches between turns, so
// each turn feeds the model only what is new, and that can run the model's tool calls through
// a dispatcher the caller supplies and generate again with their results.
//
//   ChatSession session(container, "Be brief.");
//   std::string a = session.respond("Hello");
//   for (auto s = session.streamResponse("And then?"); auto piece = s.next();) ...
//
// The settings are plain fields without a lock: callers that change them while other threads
// start turns serialise that themselves. Every turn copies them when it starts. Turns and the
// cache operations of one session run one at a time, in arrival order; each stream has its
// own task, and dropping a stream cancels its turn. Destroying the session cancels nothing.
// Lock order: a turn holds the session while it waits for the generation executor, so a job on
// that executor never uses a session: its calls throw ChatSessionError::usedOnGenerationExecutor
// (a stream may be started there, but reading it there would never end).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/async_stream.h"
#include "platform/json/json_value.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generation_events.h"
#include "runtime/input/chat_session_speculative_decoding.h"
#include "runtime/input/chat_session_state.h"
#include "runtime/loading/chat.h"
#include "runtime/loading/lm_output.h"
#include "runtime/loading/serial_access/serial_access_container.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processing.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

class KVCache;
class ModelContainer;
struct ModelContext;
struct PromptCacheSnapshot;

class ChatSession final {
 public:
  using Cache = ChatSessionCache;
  // Runs one tool call and returns its result text; callable from any thread, may throw. It
  // must not use this session (that fails with ChatSessionError::reentrantToolDispatch).
  using ToolDispatch = std::function<std::string(const ToolCall&)>;

  // The arguments every constructor shares after its own.
  struct Options {
    std::optional<SpeculativeDecodingConfig> speculativeDecoding;
    GenerateParameters generateParameters;
    GenerationComponents components;
    UserInputProcessing processing;
    std::optional<JSONObject> additionalContext;
    std::optional<std::vector<ToolSpec>> tools;
    ToolDispatch toolDispatch;
  };

  // Plain: nothing known yet.
  explicit ChatSession(std::shared_ptr<ModelContainer> model,
                       std::optional<std::string> instructions = std::nullopt,
                       Options options = {});
  // A context gets a container of the session's own.
  explicit ChatSession(const ModelContext& model,
                       std::optional<std::string> instructions = std::nullopt,
                       Options options = {});
  // With a history (also an empty one); no cache is built before the first turn.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              std::vector<Chat::Message> history, Options options = {});
  ChatSession(const ModelContext& model, std::optional<std::string> instructions,
              std::vector<Chat::Message> history, Options options = {});
  // Over caches from outside (with the model state they belong to); nothing is known of the
  // tokens they hold, so every turn is fed on top of them.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              std::vector<std::shared_ptr<KVCache>> cache, std::optional<LMOutput::State> state,
              Options options = {});
  ChatSession(const ModelContext& model, std::optional<std::string> instructions,
              std::vector<std::shared_ptr<KVCache>> cache, std::optional<LMOutput::State> state,
              Options options = {});
  // From a prompt cache read back from a file; its metadata is not kept.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              const PromptCacheSnapshot& promptCache, Options options = {});
  ChatSession(const ModelContext& model, std::optional<std::string> instructions,
              const PromptCacheSnapshot& promptCache, Options options = {});

  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // --- settings (copied by each turn when it starts) -----------------------------------------
  std::optional<std::string> instructions;
  UserInputProcessing processing;
  GenerateParameters generateParameters;
  GenerationComponents components;
  std::optional<JSONObject> additionalContext;
  std::optional<std::vector<ToolSpec>> tools;
  ToolDispatch toolDispatch;
  const std::optional<SpeculativeDecodingConfig>& speculativeDecoding() const {
    return speculativeDecoding_;
  }

  // --- answers: the joined text of a turn; the turn's error is thrown ------------------------
  std::string respond(const std::string& prompt,
                      Chat::Message::Role role = Chat::Message::Role::user,
                      std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {},
                      std::vector<UserInputAudio> audios = {});
  std::string respond(const std::string& prompt, Chat::Message::Role role,
                      std::optional<UserInputImage> image,
                      std::optional<UserInputVideo> video = std::nullopt,
                      std::optional<UserInputAudio> audio = std::nullopt);
  std::string respond(std::vector<Chat::Message> messages);

  // --- streams: returned at once; the turn's error ends the stream ----------------------------
  // Text chunks only; a refused tool call ends the stream with RejectedToolCallError.
  AsyncStream<std::string> streamResponse(const std::string& prompt, Chat::Message::Role role,
                                          std::vector<UserInputImage> images = {},
                                          std::vector<UserInputVideo> videos = {},
                                          std::vector<UserInputAudio> audios = {});
  // One user message.
  AsyncStream<std::string> streamResponse(const std::string& prompt,
                                          std::optional<UserInputImage> image = std::nullopt,
                                          std::optional<UserInputVideo> video = std::nullopt,
                                          std::optional<UserInputAudio> audio = std::nullopt);
  AsyncStream<std::string> streamResponse(std::vector<Chat::Message> messages);
  // Every event: chunks, the completion record, tool calls (when no dispatcher takes them) and
  // refused calls.
  AsyncStream<Generation> streamDetails(const std::string& prompt, Chat::Message::Role role,
                                        std::vector<UserInputImage> images = {},
                                        std::vector<UserInputVideo> videos = {},
                                        std::vector<UserInputAudio> audios = {});
  AsyncStream<Generation> streamDetails(std::vector<Chat::Message> messages);

  // --- the cache ------------------------------------------------------------------------------
  // The realized main cache's status, or what the model would plan for the parameters.
  KVCacheStatus cacheStatus();
  // Drops caches, conversation or pending history; settings and a loaded draft model stay.
  void clear();
  // Returns once every turn and cache operation started before it has ended.
  void synchronize();
  // The realized main cache under its configuration; nothing without a cache or configuration.
  std::optional<KVCacheRuntimeReport> kvCacheRuntimeReport();
  // Writes the main caches and the model state as a prompt-cache file (empty metadata).
  void saveCache(const std::filesystem::path& path);

 private:
  using CacheContainer = SerialAccessContainer<ChatSessionCache>;
  using DraftContainer = SerialAccessContainer<std::shared_ptr<ModelContainer>>;

  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              ChatSessionCache initial, Options options);
  static ChatSessionCache restored(std::vector<std::shared_ptr<KVCache>> cache,
                                   std::optional<LMOutput::State> state,
                                   const GenerateParameters& parameters);

  template <typename T>
  AsyncStream<T> streamMap(std::vector<Chat::Message> messages, bool failOnRejectedToolCall,
                           std::function<std::optional<T>(const Generation&)> transform);
  std::string joined(AsyncStream<std::string> stream);
  void refuseReentry() const;

  std::shared_ptr<ModelContainer> model_;
  std::shared_ptr<CacheContainer> cache_;
  std::shared_ptr<DraftContainer> loadedDraftModel_;
  std::optional<SpeculativeDecodingConfig> speculativeDecoding_;
};

}  // namespace corlith
