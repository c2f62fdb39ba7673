/*
 * Finds a model's adapter metadata by building the model from its configuration and asking it
 * through LoRAModel, with the global random state set aside meanwhile.
 */
#include "runtime/loading/model_type_registry.h"

#include <mlx/random.h>

#include <mutex>

#include "platform/json/json.h"
#include "runtime/loading/base_configuration.h"
#include "runtime/loading/lora_model.h"

namespace corlith {

std::optional<LoRAModelMetadata> ModelTypeRegistry::loraMetadata(
    const std::string& configurationData) const {
  // One at a time: the process-wide random state is swapped for the temporary model.
  static std::mutex randomStateMutex;
  std::lock_guard lock(randomStateMutex);
  namespace random = mlx::core::random;
  // Restores the state on every exit, including a throw from decoding or creation. Declared after
  // the lock, it is destroyed first, so the state is back before the mutex is released.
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

}  // namespace corlith
