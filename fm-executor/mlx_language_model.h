// The value an embedding application makes to offer one MLX model to the framework as a custom
// language model, and the executor the framework makes for it.
//
// A model value carries no loaded state: the container lives in the process's model cache, so
// copies of a value, and other values of the same model, share one container and one load.
// The cache key is the model id for a hub model and the folder's standardized absolute path for
// a folder model (two folders named alike, /a/models/m and /b/models/m, share the model id
// "models/m" but never a container); the id stays what is shown and reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fm-executor/model_descriptor.h"
#include "platform/concurrency/task_local.h"
#include "platform/fm/custom_model/capabilities.h"
#include "platform/fm/custom_model/generation_channel.h"
#include "platform/fm/custom_model/generation_request.h"
#include "platform/fm/custom_model/transcript.h"
#include "platform/log/log.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/downloader.h"
#include "runtime/loading/model_configuration.h"

namespace corlith {

class ModelCache;

namespace fmc = fm::custom;

class MLXLanguageModel {
 public:
  using Capability = fmc::LanguageModelCapabilities::Capability;
  // Called with the load's progress object, from any thread.
  using ProgressHandler = Downloader::ProgressHandler;
  // Loads the container of a configuration; callable from any thread; reports progress only
  // through the handler.
  using Load = std::function<std::shared_ptr<ModelContainer>(const ModelConfiguration&,
                                                             const ProgressHandler&)>;
  // The folder that holds (or will hold) a model's files, by model id.
  using WeightsLocation = std::function<std::filesystem::path(const std::string& modelID)>;
  using ContainerLoader = std::function<std::shared_ptr<ModelContainer>()>;

  class Executor {
   public:
    struct Configuration {
      std::string modelID;
      bool operator==(const Configuration& other) const { return modelID == other.modelID; }
    };

    enum class Destination { response, reasoning };
    using Channel = fmc::LanguageModelExecutorGenerationChannel;

    // What the executor writes to the channel, as the observer sees it.
    struct GenerationEvent {
      struct AppendText {
        std::string text;
        std::optional<std::string> entryID;
        Destination destination;
      };
      struct ToolCall {
        std::string id;
        std::string name;
        std::string arguments;  // JSON text
      };
      struct UpdateMetadata {
        Channel::Metadata metadata;
        std::optional<std::string> entryID;
      };
      struct UpdateUsage {
        Channel::Usage::Input input;
        Channel::Usage::Output output;
        std::optional<std::string> entryID;
      };
      std::variant<AppendText, ToolCall, UpdateMetadata, UpdateUsage> value;
    };
    using Observer = std::function<void(const GenerationEvent&)>;

    // The task-local observer (none by default); called before each channel event.
    static const TaskLocal<Observer>& generationObserver();
    // Calls the bound observer, when there is one.
    static void notifyObserver(const GenerationEvent& event);

    explicit Executor(Configuration configuration) : modelID_(std::move(configuration.modelID)) {}
    // The framework's make; never fails.
    static Executor make(const Configuration& configuration) { return Executor(configuration); }

    const std::string& modelID() const { return modelID_; }

    // Starts the model's warm-up in a task of its own and returns at once; a failure is only
    // logged ("MLX prewarm failed for <id>: <description>" on the "Prewarm" logger).
    void prewarm(const MLXLanguageModel& model, const fmc::Transcript& transcript) const;
    // Answers one request into the channel; throws what it cannot answer with.
    void respond(const fmc::LanguageModelExecutorGenerationRequest& request,
                 const MLXLanguageModel& model, Channel& channel) const;

    static const log::Logger& logger();          // "Prewarm"
    static const log::Logger& protocolLogger();  // "TokenStreamProtocol"

   private:
    std::string modelID_;
  };

  enum class UnavailableReason { deviceNotCapable, modelNotDownloaded, downloadFailed };
  struct Availability {
    enum class Kind { available, downloading, unavailable };
    Kind kind = Kind::available;
    UnavailableReason reason = UnavailableReason::deviceNotCapable;  // unavailable only

    static Availability available() { return {Kind::available, {}}; }
    static Availability downloading() { return {Kind::downloading, {}}; }
    static Availability unavailable(UnavailableReason reason) {
      return {Kind::unavailable, reason};
    }
    bool operator==(const Availability& o) const {
      return kind == o.kind && (kind != Kind::unavailable || reason == o.reason);
    }
  };

  // Every argument is required.
  MLXLanguageModel(ModelConfiguration configuration, std::vector<Capability> capabilities,
                   std::shared_ptr<const ModelConfigurationResolver> configurationResolver,
                   WeightsLocation weightsLocation, Load load);

  const ModelConfiguration& configuration() const { return configuration_; }
  const fmc::LanguageModelCapabilities& capabilities() const { return capabilities_; }
  const std::shared_ptr<const ModelConfigurationResolver>& configurationResolver() const {
    return resolver_;
  }
  const WeightsLocation& weightsLocation() const { return weightsLocation_; }
  const Load& load() const { return load_; }

  // The configuration's name.
  const std::string& modelID() const { return modelID_; }
  // What the model cache keys this model's entries by (see the file comment).
  const std::string& cacheKey() const { return cacheKey_; }
  Executor::Configuration executorConfiguration() const { return {modelID_}; }

  // The cached container, joining a load in flight or starting one.
  std::shared_ptr<ModelContainer> loadContainer() const;
  void preload() const;
  // Loads (not shown as a download when the files are on disk), builds the grammar tokenizer,
  // and generates one token of a "warmup" prompt.
  void warmUp() const;
  // Forgets what the cache holds for this model, cancelling a load in flight.
  void evict() const;
  static void evictAll();

  // Runs the load function between a start and an end progress record of a fresh load id; the
  // first run in the process caps MLX's buffer cache at 256 MiB.
  ContainerLoader makeContainerLoader() const;

  // --- availability -------------------------------------------------------------------------
  Availability availability() const;
  bool isAvailable() const { return availability() == Availability::available(); }
  // "config.json" directly inside the weights location.
  bool modelExistsOnDisk() const;
  // Free bytes of the volume that holds (or would hold) the weights; absent when unknown.
  std::optional<int64_t> freeDiskSpaceBytes() const;

  // The process's one model cache.
  static ModelCache& cache();

 private:
  ModelConfiguration configuration_;
  fmc::LanguageModelCapabilities capabilities_;
  std::shared_ptr<const ModelConfigurationResolver> resolver_;
  WeightsLocation weightsLocation_;
  Load load_;
  std::string modelID_;
  std::string cacheKey_;
};

// The cache key of a configuration: its name for a hub id, the folder's standardized absolute
// path for a local folder.
std::string modelCacheKey(const ModelConfiguration& configuration);

}  // namespace corlith

template <>
struct std::hash<corlith::MLXLanguageModel::Executor::Configuration> {
  size_t operator()(const corlith::MLXLanguageModel::Executor::Configuration& c) const noexcept {
    return std::hash<std::string>{}(c.modelID);
  }
};
