/*
 * Connects a model value to the process-wide cache and to the framework's executor. Loading and
 * warm-up hand the cache the value's key and a loader closure; the cache runs that closure only
 * when it holds neither a container nor a registered load for the key, so progress records are
 * pushed per real run, not per caller. Availability is worked out from the device, the cache and
 * the disk without starting a load. The executor's prewarm runs the warm-up in a task and turns
 * its exceptions into log lines.
 */
#include "fm-executor/mlx_language_model.h"

#include <mutex>

#include "fm-executor/device_services.h"
#include "fm-executor/download_progress.h"
#include "fm-executor/model_cache.h"
#include "fm-executor/volume_capacity.h"
#include "platform/uuid/uuid_string.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/user_input.h"

namespace corlith {

namespace {

constexpr size_t kGPUCacheLimitBytes = 268'435'456;  // 256 MiB

// Runs at the start of each load; loads that start together wait here until the first has set the
// limit. If setting it throws, the flag stays unset and the next load tries again.
void configureGPUCacheOnce() {
  static std::once_flag once;
  std::call_once(once, [] { deviceServices().setCacheLimit(kGPUCacheLimitBytes); });
}

// Waits for the compute stream on every way out of a scope.
struct StreamDrain {
  ~StreamDrain() {
    // A destructor is noexcept by default, so an exception leaving it would terminate the process.
    try {
      synchronizeGPUStream();
    } catch (...) {
      // Leaving already; the stream's own failure has nowhere else to go.
    }
  }
};

}  // namespace

std::string modelCacheKey(const ModelConfiguration& configuration) {
  const std::filesystem::path* folder = configuration.id.folder();
  if (!folder) return configuration.name();
  std::error_code ec;
  // Relative folders are resolved against the working directory at the time of the call; the model
  // value does this once, in its constructor.
  std::filesystem::path absolute = std::filesystem::absolute(*folder, ec);
  if (ec) absolute = *folder;
  // Purely textual, so symbolic links are not followed and two links to one folder give two keys.
  // "/a/x/../m/" becomes "/a/m/" here and "/a/m" after the loop, which leaves a bare "/" alone.
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::shared_ptr<const ModelConfigurationResolver> ModelConfigurationResolver::defaultResolver() {
  return std::make_shared<DefaultConfigurationResolver>();
}

// --- the model value ---------------------------------------------------------------------------

MLXLanguageModel::MLXLanguageModel(
    ModelConfiguration configuration, std::vector<Capability> capabilities,
    std::shared_ptr<const ModelConfigurationResolver> configurationResolver,
    WeightsLocation weightsLocation, Load load)
    : configuration_(std::move(configuration)),
      capabilities_(std::move(capabilities)),
      resolver_(std::move(configurationResolver)),
      weightsLocation_(std::move(weightsLocation)),
      load_(std::move(load)),
      modelID_(configuration_.name()),
      cacheKey_(modelCacheKey(configuration_)) {}

ModelCache& MLXLanguageModel::cache() {
  // Never destroyed: loads may still finish while the process exits.
  static ModelCache* instance = new ModelCache();
  return *instance;
}

MLXLanguageModel::ContainerLoader MLXLanguageModel::makeContainerLoader() const {
  // Captures copies, not `this`, because the closure runs on the load's own task and must not
  // depend on the model value staying alive.
  return [configuration = configuration_, load = load_]() -> std::shared_ptr<ModelContainer> {
    configureGPUCacheOnce();
    // Made inside the closure, so a retry after a failure reports under a new id.
    std::string loadID = makeUUIDString();
    std::string modelID = configuration.name();
    MLXDownloadProgress::push(DownloadProgressUpdate::started(modelID, loadID));
    std::shared_ptr<ModelContainer> container;
    try {
      container = load(configuration, [modelID, loadID](const DownloadProgress& progress) {
        MLXDownloadProgress::report(progress, modelID, loadID);
      });
    } catch (...) {
      // Closes the started record on failure too; the record carries no error, which travels to
      // the waiters through the rethrow.
      MLXDownloadProgress::push(DownloadProgressUpdate::ended(modelID, loadID));
      throw;
    }
    MLXDownloadProgress::push(DownloadProgressUpdate::ended(modelID, loadID));
    return container;
  };
}

std::shared_ptr<ModelContainer> MLXLanguageModel::loadContainer() const {
  return cache().load(cacheKey_, false, makeContainerLoader());
}

void MLXLanguageModel::preload() const { (void)loadContainer(); }

void MLXLanguageModel::warmUp() const {
  // The disk check matters only if this call starts the load; a cached container or a joined load
  // ignores it.
  std::shared_ptr<ModelContainer> container =
      cache().load(cacheKey_, modelExistsOnDisk(), makeContainerLoader());
  std::shared_ptr<const Tokenizer> tokenizer = container->tokenizer();
  (void)cache().makeGrammarTokenizer(cacheKey_, *tokenizer);

  // Placed between the container and the event stream on purpose: locals are destroyed in reverse
  // order, so the events go first, then the stream is drained, and only then is this reference to
  // the container released.
  StreamDrain drain;
  UserInput input = UserInput::fromChat({Chat::Message::user("warmup")});
  // Prepared on the generation executor, where the model's arrays live.
  LMInput prepared = sharedGenerationExecutor()->sync([&] { return container->prepare(input); });
  GenerateParameters parameters;
  parameters.maxTokens = 1;
  AsyncStream<Generation> events = container->generate(std::move(prepared), parameters);
  // The token itself is not needed; reading to the end lets the generation finish before the
  // warm-up returns.
  while (events.next()) {
  }
}

void MLXLanguageModel::evict() const { cache().remove(cacheKey_); }

void MLXLanguageModel::evictAll() { cache().evictAll(); }

// --- availability ------------------------------------------------------------------------------

bool MLXLanguageModel::modelExistsOnDisk() const {
  // With the error code overload, a missing or unreadable path counts as not on disk instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(weightsLocation_(modelID_) / "config.json", ec);
}

std::optional<int64_t> MLXLanguageModel::freeDiskSpaceBytes() const {
  // Qualified because the member of the same name hides the free function inside the class.
  return corlith::freeDiskSpaceBytes(weightsLocation_(modelID_));
}

// The order decides the answer. A visible load wins over the disk, since "config.json" may exist
// while the load still runs; a suppressed load falls through to the disk check. Files on disk win
// over an earlier error, so downloadFailed is reported only when "config.json" is absent.
MLXLanguageModel::Availability MLXLanguageModel::availability() const {
  if (!deviceServices().hasDefaultDevice())
    return Availability::unavailable(UnavailableReason::deviceNotCapable);
  if (cache().isDownloading(cacheKey_)) return Availability::downloading();
  if (modelExistsOnDisk()) return Availability::available();
  if (cache().lastError(cacheKey_))
    return Availability::unavailable(UnavailableReason::downloadFailed);
  return Availability::unavailable(UnavailableReason::modelNotDownloaded);
}

// --- the executor ------------------------------------------------------------------------------

const TaskLocal<MLXLanguageModel::Executor::Observer>&
MLXLanguageModel::Executor::generationObserver() {
  static const TaskLocal<Observer>* observer = new TaskLocal<Observer>();
  return *observer;
}

void MLXLanguageModel::Executor::notifyObserver(const GenerationEvent& event) {
  const Observer& observer = generationObserver().get();
  if (observer) observer(event);
}

const log::Logger& MLXLanguageModel::Executor::logger() {
  static const log::Logger* instance = new log::Logger("mlx", "Prewarm");
  return *instance;
}

const log::Logger& MLXLanguageModel::Executor::protocolLogger() {
  static const log::Logger* instance = new log::Logger("mlx", "TokenStreamProtocol");
  return *instance;
}

// The task holds its own copy of the model, since the caller's reference may be gone once this
// returns.
void MLXLanguageModel::Executor::prewarm(const MLXLanguageModel& model,
                                         const fmc::Transcript&) const {
  (void)startInheritingTask([model] {
    try {
      model.warmUp();
    } catch (const std::exception& e) {
      logger().error("MLX prewarm failed for " + model.modelID() + ": " + e.what());
    }
  });
}

}  // namespace corlith
