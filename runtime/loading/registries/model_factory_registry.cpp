/*
 * Collects model factories through two levels: the registry holds an ordered list of trampolines,
 * and the built-in ones look up a named provider in a shared table and ask it for its factory.
 * Table and registry have separate locks.
 */
#include "runtime/loading/registries/model_factory_registry.h"

namespace corlith {

void ModelFactoryProviderTable::registerProvider(
    const std::string& name, std::shared_ptr<const ModelFactoryTrampoline> provider) {
  std::lock_guard guard(lock_);
  providers_[name] = std::move(provider);
}

std::shared_ptr<const ModelFactoryTrampoline> ModelFactoryProviderTable::provider(
    const std::string& name) const {
  std::lock_guard guard(lock_);
  auto it = providers_.find(name);
  // The returned shared_ptr keeps the provider alive even if its name is registered anew
  // meanwhile.
  return it == providers_.end() ? nullptr : it->second;
}

const std::shared_ptr<ModelFactoryProviderTable>& ModelFactoryProviderTable::process() {
  static const std::shared_ptr<ModelFactoryProviderTable> table = [] {
    auto t = std::make_shared<ModelFactoryProviderTable>();
    // Runs inside the static's initialisation, so the table is filled before any caller of
    // process() sees it.
    registerBuiltInModelFactories(*t);
    return t;
  }();
  return table;
}

namespace {

ModelFactoryRegistry::Trampoline providerTrampoline(
    std::shared_ptr<const ModelFactoryProviderTable> providers, std::string name) {
  // The lookup happens when the trampoline is called, so a provider registered after the registry
  // was built is still found. Capturing the shared_ptr keeps the table alive.
  return [providers = std::move(providers),
          name = std::move(name)]() -> std::shared_ptr<ModelFactory> {
    auto provider = providers->provider(name);
    return provider ? provider->modelFactory() : nullptr;
  };
}

}  // namespace

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  static ModelFactoryRegistry registry(ModelFactoryProviderTable::process());
  return registry;
}

ModelFactoryRegistry::ModelFactoryRegistry(
    std::shared_ptr<const ModelFactoryProviderTable> providers) {
  // Order matters: factories come back in this order, vision before text.
  trampolines_.push_back(providerTrampoline(providers, kVisionProviderName));
  trampolines_.push_back(providerTrampoline(providers, kTextProviderName));
}

std::vector<std::shared_ptr<ModelFactory>> ModelFactoryRegistry::modelFactories() {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<ModelFactory>> out;
  for (const auto& trampoline : trampolines_)
    if (auto factory = trampoline()) out.push_back(std::move(factory));
  return out;
}

void ModelFactoryRegistry::addTrampoline(Trampoline trampoline) {
  std::lock_guard guard(lock_);
  trampolines_.push_back(std::move(trampoline));
}

}  // namespace corlith
