/*
 * Keeps model configurations in a map keyed by their own name and hands out copies, so results
 * stay valid after the lock is released or an entry is replaced.
 */
#include "runtime/loading/registries/abstract_model_registry.h"

#include "platform/error/error.h"

namespace corlith {

AbstractModelRegistry::AbstractModelRegistry(
    const std::vector<ModelConfiguration>& modelConfigurations) {
  for (const auto& c : modelConfigurations) {
    auto name = c.name();
    // emplace leaves an existing entry alone and reports false, which is how a repeated name is
    // noticed; registerConfigurations overwrites instead.
    if (!registry_.emplace(name, c).second)
      fatalError("duplicate model configuration name: " + name);
  }
}

void AbstractModelRegistry::registerConfigurations(
    const std::vector<ModelConfiguration>& configurations) {
  std::lock_guard guard(lock_);
  for (const auto& c : configurations) registry_.insert_or_assign(c.name(), c);
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
  {
    std::lock_guard guard(lock_);
    if (auto it = registry_.find(id); it != registry_.end()) return it->second;
  }
  // Built outside the lock and not stored, so contains(id) still gives false afterwards.
  return ModelConfiguration::hub(id, "main");
}

bool AbstractModelRegistry::contains(const std::string& id) const {
  std::lock_guard guard(lock_);
  return registry_.count(id) != 0;
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
  std::lock_guard guard(lock_);
  std::vector<ModelConfiguration> out;
  out.reserve(registry_.size());
  for (const auto& [_, c] : registry_) out.push_back(c);
  return out;
}

}  // namespace corlith
