#include "runtime/loading/model_type_registry.h"

#include <mlx/random.h>

#include "runtime/adapters/lora_model.h"
#include "runtime/loading/base_configuration.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"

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

void ModelTypeRegistry::registerModelType(const std::string& modelType, Matcher matches,
                                          Creator creator) {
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

std::optional<LoRAModelMetadata> ModelTypeRegistry::loraMetadata(
    const std::string& configurationData) const {
  std::lock_guard lock(mutex_);
  namespace random = mlx::core::random;
  struct RestoreRandomState {
    random::KeySequence saved = random::KeySequence::default_();
    ~RestoreRandomState() { random::KeySequence::default_() = saved; }
  } restore;
  random::KeySequence::default_().seed(0);
  auto base = BaseConfiguration::decode(parseJSON(configurationData, json5()));
  auto model = createModel(configurationData, base.modelType);
  auto* lora = dynamic_cast<const LoRAModel*>(model.get());
  if (!lora) return std::nullopt;
  return lora->loraMetadata();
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
