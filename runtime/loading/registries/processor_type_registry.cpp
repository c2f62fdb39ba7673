/*
 * Maps processor type names to creator functions and builds a processor by calling the one
 * registered for the requested type. Registration and creation go through the same mutex, and
 * registering a name again replaces its creator.
 */
#include "runtime/loading/registries/processor_type_registry.h"

#include "runtime/loading/model_factory_error.h"

namespace corlith {

ProcessorTypeRegistry::ProcessorTypeRegistry(std::map<std::string, Creator> creators)
    : creators_(std::move(creators)) {}

void ProcessorTypeRegistry::registerProcessorType(const std::string& processorType,
                                                  Creator creator) {
  mutex_.withLock([&] { creators_[processorType] = std::move(creator); });
}

std::shared_ptr<const UserInputProcessor> ProcessorTypeRegistry::createModel(
    const std::string& configuration, const std::string& processorType,
    std::shared_ptr<const Tokenizer> tokenizer) {
  return mutex_.withLock([&]() -> std::shared_ptr<const UserInputProcessor> {
    auto it = creators_.find(processorType);
    if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
    // The creator runs while the mutex is held, so it must not call back into this registry.
    return it->second(configuration, std::move(tokenizer));
  });
}

}  // namespace corlith
