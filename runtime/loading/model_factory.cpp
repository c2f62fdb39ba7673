/*
 * Loads a model by offering the request to each registered factory until one succeeds, and
 * separately resolves a configuration to local folders. The many overloads are thin layers: those
 * without a registry use the shared one, those with an id build a hub configuration, and all end
 * in throughFactories, which runs the attempt and handles failures. The loaders pass the
 * configuration to the factories unresolved; resolve() is the step that does the downloading and
 * yields the folders.
 */
#include "runtime/loading/model_factory.h"

#include <exception>

namespace corlith {

// The list is built once and lives until the program ends, so callers may keep the reference.
const std::vector<std::string>& tokenizerDownloadPatterns() {
  static const std::vector<std::string> patterns{"*.json", "*.jinja"};
  return patterns;
}

const std::vector<std::string>& modelDownloadPatterns() {
  // The lambda runs once, on the first call, and extends the weight pattern with the tokenizer's:
  // *.safetensors, *.json, *.jinja. A pattern added to the tokenizer list therefore reaches model
  // downloads too.
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> p{"*.safetensors"};
    const auto& tokenizer = tokenizerDownloadPatterns();
    p.insert(p.end(), tokenizer.begin(), tokenizer.end());
    return p;
  }();
  return patterns;
}

// Settles the model folder first, then the tokenizer folder, so a failed model download leaves the
// tokenizer's unattempted. With a local model and no hub tokenizer source the downloader is not
// touched, and useLatest has no effect.
ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, Downloader& downloader,
                                   bool useLatest,
                                   const Downloader::ProgressHandler& progressHandler) {
  std::filesystem::path modelDirectory;
  if (const auto* hub = configuration.id.hub())
    modelDirectory = downloader.download(hub->id, hub->revision, modelDownloadPatterns(), useLatest,
                                         progressHandler);
  else
    modelDirectory = *configuration.id.folder();

  // Default when no tokenizer source is set: the model patterns include the tokenizer ones, so one
  // download covers both.
  std::filesystem::path tokenizerDirectory = modelDirectory;
  if (const auto& source = configuration.tokenizerSource()) {
    if (const auto* hub = source->hub()) {
      // The caller's handler follows the model download alone; a second run of progress from the
      // tokenizer would otherwise reach the same handler.
      Downloader::ProgressHandler ignoreProgress = [](const DownloadProgress&) {};
      // The narrower patterns keep the tokenizer repository's weight files from being fetched.
      tokenizerDirectory = downloader.download(hub->id, hub->revision, tokenizerDownloadPatterns(),
                                               useLatest, ignoreProgress);
    } else {
      tokenizerDirectory = *source->folder();
    }
  }
  return configuration.resolved(modelDirectory, tokenizerDirectory);
}

namespace {

// Tries the registry's factories in order; the first success wins, the last failure is thrown.
template <class R, class Attempt>
R throughFactories(ModelFactoryRegistry& registry, const Attempt& attempt) {
  auto factories = registry.modelFactories();
  // Needed before the loop: with no factories lastError would stay null, and rethrowing a null
  // exception pointer is undefined.
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  std::exception_ptr lastError;
  for (const auto& factory : factories) {
    try {
      return attempt(*factory);
    } catch (...) {
      // Catches every exception type, so no kind of failure ends the search early; each one
      // overwrites the one before.
      lastError = std::current_exception();
    }
  }
  std::rethrow_exception(lastError);
}

}  // namespace

ModelContext loadModel(ModelFactoryRegistry& registry, Downloader& downloader,
                       const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest,
                       const Downloader::ProgressHandler& progressHandler) {
  // Capturing by reference is fine because throughFactories runs the lambda before it returns and
  // does not keep it.
  return throughFactories<ModelContext>(registry, [&](const ModelFactory& f) {
    return f.load(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

std::shared_ptr<ModelContainer> loadModelContainer(
    ModelFactoryRegistry& registry, Downloader& downloader, const TokenizerLoader& tokenizerLoader,
    const ModelConfiguration& configuration, bool useLatest,
    const Downloader::ProgressHandler& progressHandler) {
  // Same search as loadModel, but the factory builds the container itself through loadContainer.
  return throughFactories<std::shared_ptr<ModelContainer>>(registry, [&](const ModelFactory& f) {
    return f.loadContainer(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

ModelContext loadModel(ModelFactoryRegistry& registry, Downloader& downloader,
                       const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest,
                       const Downloader::ProgressHandler& progressHandler) {
  // The hub configuration made here has default settings and no tokenizer source, so the tokenizer
  // is looked for with the model.
  return loadModel(registry, downloader, tokenizerLoader, ModelConfiguration::hub(id, revision),
                   useLatest, progressHandler);
}

std::shared_ptr<ModelContainer> loadModelContainer(
    ModelFactoryRegistry& registry, Downloader& downloader, const TokenizerLoader& tokenizerLoader,
    const std::string& id, const std::string& revision, bool useLatest,
    const Downloader::ProgressHandler& progressHandler) {
  return loadModelContainer(registry, downloader, tokenizerLoader,
                            ModelConfiguration::hub(id, revision), useLatest, progressHandler);
}

ModelContext loadModel(ModelFactoryRegistry& registry, const std::filesystem::path& directory,
                       const TokenizerLoader& tokenizerLoader) {
  // A local folder needs no downloader, revision or progress handler; the factories get the path
  // itself rather than a ModelConfiguration.
  return throughFactories<ModelContext>(
      registry, [&](const ModelFactory& f) { return f.load(directory, tokenizerLoader); });
}

std::shared_ptr<ModelContainer> loadModelContainer(ModelFactoryRegistry& registry,
                                                   const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader) {
  return throughFactories<std::shared_ptr<ModelContainer>>(
      registry, [&](const ModelFactory& f) { return f.loadContainer(directory, tokenizerLoader); });
}

ModelContext loadModel(Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest,
                       const Downloader::ProgressHandler& progressHandler) {
  // The registry argument selects the overload above that does the work; the remaining functions
  // forward to the shared registry in the same way.
  return loadModel(ModelFactoryRegistry::shared(), downloader, tokenizerLoader, configuration,
                   useLatest, progressHandler);
}

std::shared_ptr<ModelContainer> loadModelContainer(
    Downloader& downloader, const TokenizerLoader& tokenizerLoader,
    const ModelConfiguration& configuration, bool useLatest,
    const Downloader::ProgressHandler& progressHandler) {
  return loadModelContainer(ModelFactoryRegistry::shared(), downloader, tokenizerLoader,
                            configuration, useLatest, progressHandler);
}

ModelContext loadModel(Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const std::string& id, const std::string& revision, bool useLatest,
                       const Downloader::ProgressHandler& progressHandler) {
  return loadModel(ModelFactoryRegistry::shared(), downloader, tokenizerLoader, id, revision,
                   useLatest, progressHandler);
}

std::shared_ptr<ModelContainer> loadModelContainer(
    Downloader& downloader, const TokenizerLoader& tokenizerLoader, const std::string& id,
    const std::string& revision, bool useLatest,
    const Downloader::ProgressHandler& progressHandler) {
  return loadModelContainer(ModelFactoryRegistry::shared(), downloader, tokenizerLoader, id,
                            revision, useLatest, progressHandler);
}

ModelContext loadModel(const std::filesystem::path& directory,
                       const TokenizerLoader& tokenizerLoader) {
  return loadModel(ModelFactoryRegistry::shared(), directory, tokenizerLoader);
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader) {
  return loadModelContainer(ModelFactoryRegistry::shared(), directory, tokenizerLoader);
}

}  // namespace corlith
