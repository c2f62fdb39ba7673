#include "runtime/loading/model_type_registry.h"

#include "runtime/loading/model_factory_error.h"

namespace corlith {

namespace {
bool always(const std::string&) { return true; }
}  // namespace

ModelTypeRegistry::ModelTypeRegistry(const std::map<std::string, Creator>& creators) {
  for (const auto& [type, creator] : creators) creators_[type] = {CreatorEntry{always, creator}};
}

void ModelTypeRegistry::registerModelType(const std::string& modelType, Creator creator) {
  std::lock_guard lock(mutex_);
  creators_[modelType] = {CreatorEntry{always, std::move(creator)}};
}

void ModelTypeRegistry::registerModelType(const std::string& modelType, Matcher matches, Creator creator) {
  std::lock_guard lock(mutex_);
  creators_[modelType].push_back(CreatorEntry{std::move(matches), std::move(creator)});
}

std::shared_ptr<LanguageModel> ModelTypeRegistry::createModel(const std::string& configuration,
                                                              const std::string& modelType) const {
  std::lock_guard lock(mutex_);
  auto it = creators_.find(modelType);
  if (it != creators_.end())
    for (const auto& entry : it->second)
      if (entry.matches(configuration)) return entry.create(configuration);
  throw ModelFactoryError::unsupportedModelType(modelType);
}

bool ModelTypeRegistry::contains(const std::string& modelType) const {
  std::lock_guard lock(mutex_);
  return creators_.count(modelType) != 0;
}

std::vector<std::string> ModelTypeRegistry::modelTypes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [type, entries] : creators_) out.push_back(type);
  return out;
}

}  // namespace corlith
