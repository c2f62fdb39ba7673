// What the framework asks of a custom model and its executor, and the framework's side of the
// calls: it makes one executor per distinct executor configuration, asks it to prewarm, and
// hands it requests.
//
// A model type M provides `M::Executor` with a hashable `Configuration`, the model's
// `capabilities()` and `executorConfiguration()`, and on the executor `make(configuration)`
// (which may throw), `prewarm(model, transcript)` (returns at once, never throws) and
// `respond(request, model, channel)` (throws what the request cannot be answered with).
// Cancellation reaches `respond` through the task's stop token (`checkTaskCancellation()`).
#pragma once

#include <concepts>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/concurrency/cancellation.h"
#include "platform/fm/custom_model/capabilities.h"
#include "platform/fm/custom_model/generation_channel.h"
#include "platform/fm/custom_model/generation_request.h"
#include "platform/fm/custom_model/transcript.h"

namespace corlith::fm::custom {

template <class M>
concept LanguageModel = requires(const M& model) {
  typename M::Executor;
  typename M::Executor::Configuration;
  { model.capabilities() } -> std::convertible_to<LanguageModelCapabilities>;
  { model.executorConfiguration() } -> std::convertible_to<typename M::Executor::Configuration>;
}
&&requires(const typename M::Executor& executor,
           const typename M::Executor::Configuration& configuration, const M& model,
           const Transcript& transcript, const LanguageModelExecutorGenerationRequest& request,
           LanguageModelExecutorGenerationChannel& channel) {
  { M::Executor::make(configuration) } -> std::convertible_to<typename M::Executor>;
  executor.prewarm(model, transcript);
  executor.respond(request, model, channel);
  {
    std::hash<typename M::Executor::Configuration>{}(configuration)
    } -> std::convertible_to<size_t>;
  { configuration == configuration } -> std::convertible_to<bool>;
};

// The framework's side: executors made on first use per configuration and kept.
template <LanguageModel M>
class LanguageModelHost {
 public:
  using Executor = typename M::Executor;
  using Configuration = typename Executor::Configuration;

  // The executor for the model's configuration; made once (a failing make is thrown and
  // nothing is kept).
  Executor executor(const M& model) {
    Configuration configuration = model.executorConfiguration();
    std::lock_guard lock(mutex_);
    auto it = executors_.find(configuration);
    if (it == executors_.end())
      it = executors_.emplace(configuration, Executor::make(configuration)).first;
    return it->second;
  }
  size_t executorCount() const {
    std::lock_guard lock(mutex_);
    return executors_.size();
  }

  void prewarm(const M& model, const Transcript& transcript) {
    executor(model).prewarm(model, transcript);
  }

  // Runs the request on the calling thread; `stop` is the request task's cancellation.
  void respond(const M& model, const LanguageModelExecutorGenerationRequest& request,
               LanguageModelExecutorGenerationChannel& channel, StopToken stop = {}) {
    Executor e = executor(model);
    TaskCancellationScope scope(std::move(stop));
    e.respond(request, model, channel);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Configuration, Executor> executors_;
};

}  // namespace corlith::fm::custom
