// The owner of one loaded model: holds its ModelContext and lets any number of callers on any
// threads use it one at a time, in arrival order.
//
// Guarded operations hold the container's mutex for their whole body (perform, update, the
// set-up and prompt prefill of generate). The others hold it only to copy the part of the
// context they need and then work outside it (the accessors, prepare, encode, decode,
// applyChatTemplate), so they can overlap with a generation's set-up.
//
// Lock order: the generation executor, then the mutex. generate and cacheStatus take the mutex
// on the executor, and no operation waits for the executor while holding it, so jobs on the
// executor may use the container. The mutex is not re-entrant: a body passed to perform or
// update must not call back into the same container, nor wait for the generation executor. A
// generation's token loop runs in its own task after generate returns; it talks to the caller only
// through the returned stream.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/concurrency/async_stream.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generation_events.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/serial_access/sendable_box.h"
#include "runtime/loading/serial_access/serial_access_container.h"

namespace corlith {

struct LMInput;       // runtime/loading/lm_input.h
class LanguageModel;  // runtime/loading/language_model.h
class WiredMemoryTicket;
struct KVCacheStatus;  // runtime/cache/config/kv_cache_status.h

// Starts one generation over a context: plans and creates the caches, builds the token
// iterator and runs the prompt prefill, builds the token-stream decoder for the configuration's
// tool-call format and stop strings, then starts the task that runs the token loop and returns
// its event stream (unbounded; dropping or cancelling it before its end cancels the task, a
// stream the loop finished cancels nothing). Runs on the generation executor under the
// container's mutex. Returns once the prefill is done. Failures before the task starts are
// thrown, with nothing yielded.
using GenerationStarter = std::function<AsyncStream<Generation>(
    const ModelContext& context, const LMInput& input, const GenerateParameters& parameters,
    const std::optional<std::vector<ToolSpec>>& tools,
    const std::shared_ptr<WiredMemoryTicket>& wiredMemoryTicket)>;

class ModelContainer {
 public:
  // `starter` replaces the generation engine's (for other engines and for tests).
  explicit ModelContainer(ModelContext context, GenerationStarter starter = {});
  ModelContainer(const ModelContainer&) = delete;
  ModelContainer& operator=(const ModelContainer&) = delete;

  // --- copies of parts of the context -------------------------------------------------------
  std::shared_ptr<const UserInputProcessor> processor();
  std::shared_ptr<const Tokenizer> tokenizer();
  ModelConfiguration configuration();
  // Throw ModelConfiguration::DirectoryError for files still on a hub.
  std::filesystem::path modelDirectory();
  std::filesystem::path tokenizerDirectory();

  // --- guarded access -----------------------------------------------------------------------
  // body(ModelContext&) with a copy of the context, or body(LanguageModel&, const Tokenizer&)
  // (the model form); gives the body's result, its exceptions pass through.
  template <typename F>
  auto perform(F&& body);
  // The same with one extra value handed to the body last.
  template <typename V, typename F>
  auto perform(const V& value, F&& body);
  // For a value that must not be shared: it is moved in and handed to the body exactly once,
  // as an rvalue, inside the guarded section.
  template <typename V, typename F>
  auto performNonSendable(V value, F&& body);
  // body(ModelContext&) on the stored context; its changes stay.
  template <typename F>
  void update(F&& body);

  // --- request-level operations -------------------------------------------------------------
  // The input processor's LMInput for the input; runs outside the mutex.
  LMInput prepare(const UserInput& input);

  // Starts a generation and returns its event stream. A wired-memory ticket is admitted first,
  // on the calling thread, and held until the loop ends. Set-up and prompt prefill then run on
  // the generation executor under the mutex, so a second generate waits for the first's
  // prefill; the token loops run one after another on the executor. Dropping or cancelling the
  // stream before it ends cancels the generation's task; a stream the loop finished cancels
  // nothing. Failures of the set-up are thrown (the ticket ended), with nothing yielded and no
  // task started.
  AsyncStream<Generation> generate(LMInput input, const GenerateParameters& parameters,
                                   std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
                                   std::optional<std::vector<ToolSpec>> tools = std::nullopt);

  // Special tokens kept.
  std::string decode(const std::vector<int>& tokenIds);
  // Special tokens added.
  std::vector<int> encode(const std::string& text);
  // Messages as string maps, rendered by the tokenizer's chat template without tools or extra
  // context; throws TokenizerError::missingChatTemplate() for a model without one.
  std::vector<int> applyChatTemplate(
      const std::vector<std::map<std::string, std::string>>& messages);

  // The model's planned cache status for the parameters (whole: under the mutex). Runs on the
  // generation executor, where the model's arrays live.
  KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters = std::nullopt);

 private:
  template <typename F, typename... Extra>
  static constexpr bool isContextBody = std::is_invocable_v<F&, ModelContext&, Extra...>;

  SerialAccessContainer<ModelContext> context_;
  GenerationStarter starter_;
};

// --- template definitions -------------------------------------------------------------------

template <typename F>
auto ModelContainer::perform(F&& body) {
  if constexpr (isContextBody<F>) {
    return context_.read([&](ModelContext& copy) { return body(copy); });
  } else {
    return context_.update([&](ModelContext& c) { return body(*c.model, *c.tokenizer); });
  }
}

template <typename V, typename F>
auto ModelContainer::perform(const V& value, F&& body) {
  if constexpr (isContextBody<F, const V&>) {
    return context_.read([&](ModelContext& copy) { return body(copy, value); });
  } else {
    return context_.update([&](ModelContext& c) { return body(*c.model, *c.tokenizer, value); });
  }
}

template <typename V, typename F>
auto ModelContainer::performNonSendable(V value, F&& body) {
  SendableBox<V> box(std::move(value));
  return context_.read([&](ModelContext& copy) { return body(copy, box.consume()); });
}

template <typename F>
void ModelContainer::update(F&& body) {
  context_.update([&](ModelContext& c) { body(c); });
}

}  // namespace corlith
