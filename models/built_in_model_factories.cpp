// The model-factory providers built into this program.
#include "models/llm_model_factory.h"
#include "runtime/loading/registries/model_factory_registry.h"

namespace corlith {

void registerBuiltInModelFactories(ModelFactoryProviderTable& table) {
  table.registerProvider(ModelFactoryRegistry::kTextProviderName,
                         std::make_shared<TrampolineModelFactory>());
}

}  // namespace corlith
