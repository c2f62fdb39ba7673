// Model factories: a model configuration in, a loaded ModelContext (or a ModelContainer around
// it) out. A factory implements _load (a resolved configuration with local folders → a context)
// and _wrap; every factory gets the same lookup and loading operations on top of those.
//
// Loading through a Downloader: an id configuration's files are fetched with
// modelDownloadPatterns(); a hub tokenizer source is fetched after the model, with
// tokenizerDownloadPatterns() and no progress reports. Folder configurations fetch nothing.
// Downloader and _load failures pass through unchanged. Loads keep no state and take no lock of
// their own; several may run at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loading/downloader.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/registries/abstract_model_registry.h"
#include "runtime/loading/registries/model_factory_registry.h"
#include "runtime/loading/resolved_model_configuration.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

class ModelContainer;  // runtime/input/model_container.h

// "*.json", "*.jinja".
const std::vector<std::string>& tokenizerDownloadPatterns();
// "*.safetensors", then the tokenizer patterns.
const std::vector<std::string>& modelDownloadPatterns();

// The configuration with local model and tokenizer folders, fetching what is still on a hub.
// `useLatest` and `progressHandler` reach the downloader's model request unchanged.
ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, Downloader& downloader,
                                   bool useLatest = false,
                                   const Downloader::ProgressHandler& progressHandler = {});

template <class Context, class Container>
class GenericModelFactory {
 public:
  using ContextType = Context;
  using ContainerType = Container;

  virtual ~GenericModelFactory() = default;

  // The factory's known configurations.
  virtual const AbstractModelRegistry& modelRegistry() const = 0;
  // Loads the model of a configuration whose files are local.
  virtual Context _load(const ResolvedModelConfiguration& configuration,
                        const TokenizerLoader& tokenizerLoader) const = 0;
  virtual Container _wrap(Context context) const = 0;

  // --- the same for every factory -----------------------------------------------------------
  ModelConfiguration configuration(const std::string& id) const {
    return modelRegistry().configuration(id);
  }
  bool contains(const std::string& id) const { return modelRegistry().contains(id); }

  Context load(Downloader& downloader, const TokenizerLoader& tokenizerLoader,
               const ModelConfiguration& configuration, bool useLatest = false,
               const Downloader::ProgressHandler& progressHandler = {}) const {
    return _load(resolve(configuration, downloader, useLatest, progressHandler), tokenizerLoader);
  }
  Container loadContainer(Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                          const ModelConfiguration& configuration, bool useLatest = false,
                          const Downloader::ProgressHandler& progressHandler = {}) const {
    return _wrap(load(downloader, tokenizerLoader, configuration, useLatest, progressHandler));
  }
  // A local folder holding both the model's and the tokenizer's files.
  Context load(const std::filesystem::path& directory,
               const TokenizerLoader& tokenizerLoader) const {
    return _load(ResolvedModelConfiguration(directory), tokenizerLoader);
  }
  Container loadContainer(const std::filesystem::path& directory,
                          const TokenizerLoader& tokenizerLoader) const {
    return _wrap(load(directory, tokenizerLoader));
  }
};

// The form the factory registry holds: contexts wrapped in a new shared ModelContainer. The
// container runs generations, above this layer: _wrap is defined with it
// (runtime/input/model_container.cpp).
class ModelFactory : public GenericModelFactory<ModelContext, std::shared_ptr<ModelContainer>> {
 public:
  std::shared_ptr<ModelContainer> _wrap(ModelContext context) const override;
};

// --- loading through the factory registry --------------------------------------------------
// Each call asks the registry for its factories once and tries them in order; the first that
// loads gives the result. With no factory: ModelFactoryError::noModelFactoryAvailable(). When
// every factory fails, the last one's error (earlier errors are dropped). The forms without a
// registry use ModelFactoryRegistry::shared().

ModelContext loadModel(ModelFactoryRegistry& registry, Downloader& downloader,
                       const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest = false,
                       const Downloader::ProgressHandler& progressHandler = {});
std::shared_ptr<ModelContainer> loadModelContainer(
    ModelFactoryRegistry& registry, Downloader& downloader, const TokenizerLoader& tokenizerLoader,
    const ModelConfiguration& configuration, bool useLatest = false,
    const Downloader::ProgressHandler& progressHandler = {});
// A fresh hub configuration for `id` at `revision`, other settings at their defaults: the
// factories' known-model registries are not consulted.
ModelContext loadModel(ModelFactoryRegistry& registry, Downloader& downloader,
                       const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision = "main", bool useLatest = false,
                       const Downloader::ProgressHandler& progressHandler = {});
std::shared_ptr<ModelContainer> loadModelContainer(
    ModelFactoryRegistry& registry, Downloader& downloader, const TokenizerLoader& tokenizerLoader,
    const std::string& id, const std::string& revision = "main", bool useLatest = false,
    const Downloader::ProgressHandler& progressHandler = {});
ModelContext loadModel(ModelFactoryRegistry& registry, const std::filesystem::path& directory,
                       const TokenizerLoader& tokenizerLoader);
std::shared_ptr<ModelContainer> loadModelContainer(ModelFactoryRegistry& registry,
                                                   const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader);

ModelContext loadModel(Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest = false,
                       const Downloader::ProgressHandler& progressHandler = {});
std::shared_ptr<ModelContainer> loadModelContainer(
    Downloader& downloader, const TokenizerLoader& tokenizerLoader,
    const ModelConfiguration& configuration, bool useLatest = false,
    const Downloader::ProgressHandler& progressHandler = {});
ModelContext loadModel(Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const std::string& id, const std::string& revision = "main",
                       bool useLatest = false,
                       const Downloader::ProgressHandler& progressHandler = {});
std::shared_ptr<ModelContainer> loadModelContainer(
    Downloader& downloader, const TokenizerLoader& tokenizerLoader, const std::string& id,
    const std::string& revision = "main", bool useLatest = false,
    const Downloader::ProgressHandler& progressHandler = {});
ModelContext loadModel(const std::filesystem::path& directory,
                       const TokenizerLoader& tokenizerLoader);
std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader);

}  // namespace corlith
