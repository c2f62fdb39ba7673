// Known model configurations, looked up by name (ModelConfiguration::name(): the hub id, or
// "parent/folder" for a local folder). Concrete registries derive from it and pass their
// presets to the constructor. Safe from any thread; every operation holds the registry's lock.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/loading/model_configuration.h"

namespace corlith {

class AbstractModelRegistry {
 public:
  AbstractModelRegistry() = default;
  // Each configuration under its name; two with one name are a programming error.
  explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
  virtual ~AbstractModelRegistry() = default;
  AbstractModelRegistry(const AbstractModelRegistry&) = delete;
  AbstractModelRegistry& operator=(const AbstractModelRegistry&) = delete;

  // In list order; a name already present takes the new configuration.
  void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
  // The configuration registered under exactly `id`, else a hub configuration for `id` at
  // revision "main" with default settings (the registry is not changed).
  ModelConfiguration configuration(const std::string& id) const;
  bool contains(const std::string& id) const;
  // A snapshot of every registered configuration, in no defined order.
  std::vector<ModelConfiguration> models() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, ModelConfiguration> registry_;
};

}  // namespace corlith
