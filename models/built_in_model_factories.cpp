// The model-factory providers built into this program. The text-model factory adds its
// provider here:
//   table.registerProvider(ModelFactoryRegistry::kTextProviderName,
//                          std::make_shared<TrampolineModelFactory>());
#include "runtime/loading/Registries/model_factory_registry.h"

namespace corlith {

void registerBuiltInModelFactories(ModelFactoryProviderTable& table) { (void)table; }

}  // namespace corlith
