// Adapter folders to adapters by their kind: the folder's "adapter_config.json" names a
// "fine_tune_type", and a registry maps that type to a creator. The shared factory knows "lora"
// and "dora" (both make a LoRAContainer, which reads the kind itself).
//
// The registry may be used from any thread: a lock guards the map, and a creator runs after
// the lock is released (so creators run in parallel and may use the registry themselves).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/adapters/model_adapter.h"
#include "runtime/loading/downloader.h"
#include "runtime/loading/model_configuration.h"

namespace corlith {

class ModelAdapterTypeRegistry {
 public:
  using Creator =
      std::function<std::shared_ptr<ModelAdapter>(const std::filesystem::path& directory)>;

  ModelAdapterTypeRegistry() = default;
  explicit ModelAdapterTypeRegistry(std::map<std::string, Creator> creators)
      : creators_(std::move(creators)) {}

  // Replaces an existing entry of the same type.
  void registerAdapterType(const std::string& type, Creator creator);
  // Exact, case-sensitive lookup; ModelAdapterError::unsupportedAdapterType(type) when the type
  // has no creator. A creator's error passes through.
  std::shared_ptr<ModelAdapter> createAdapter(const std::filesystem::path& directory,
                                              const std::string& adapterType) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Creator> creators_;
};

class ModelAdapterFactory {
 public:
  explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry)
      : registry_(std::move(registry)) {}

  // Created once, on first use (thread-safe), with "lora" and "dora".
  static ModelAdapterFactory& shared();

  ModelAdapterTypeRegistry& registry() const { return *registry_; }

  // The adapter of the configuration's folder: a local folder is used as it is (the
  // downloader is never called); a hub id is fetched with the patterns "*.safetensors",
  // "*.json", "*.jinja". Then "adapter_config.json" is read for its "fine_tune_type" and the
  // registry creates the adapter. Every failure passes through unchanged.
  std::shared_ptr<ModelAdapter> load(Downloader& downloader,
                                     const ModelConfiguration& configuration,
                                     bool useLatest = false,
                                     const Downloader::ProgressHandler& progressHandler = {}) const;

 private:
  std::shared_ptr<ModelAdapterTypeRegistry> registry_;
};

}  // namespace corlith
