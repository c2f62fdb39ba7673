// The model factories present in the process, found at run time by well-known provider names
// so that loading code never names the libraries that hold the factories.
//
// A provider (ModelFactoryTrampoline) is registered under its qualified name in a
// ModelFactoryProviderTable. The registry's trampolines look providers up by name each time
// the factories are asked for; an absent provider is skipped.
//
// Safe from any thread. modelFactories() runs the trampolines (and through them the providers)
// under the registry's lock, so neither may call back into the same registry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corlith {

class ModelFactory;  // runtime/loading/model_factory.h

// What a factory provider implements: gives its factory, or null.
class ModelFactoryTrampoline {
 public:
  virtual ~ModelFactoryTrampoline() = default;
  virtual std::shared_ptr<ModelFactory> modelFactory() const = 0;
};

// Providers by qualified name ("TextModels.TrampolineModelFactory"). Safe from any thread.
class ModelFactoryProviderTable {
 public:
  // Replaces a provider already registered under the name.
  void registerProvider(const std::string& name,
                        std::shared_ptr<const ModelFactoryTrampoline> provider);
  // Null when no provider has the name.
  std::shared_ptr<const ModelFactoryTrampoline> provider(const std::string& name) const;

  // The process's table, filled on first use by registerBuiltInModelFactories().
  static const std::shared_ptr<ModelFactoryProviderTable>& process();

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const ModelFactoryTrampoline>> providers_;
};

// Registers the providers built into this program into `table`. Called exactly once, on first
// use of ModelFactoryProviderTable::process(); must not use process() itself. An explicit call
// rather than static registrars, which a static library would silently drop.
void registerBuiltInModelFactories(ModelFactoryProviderTable& table);

class ModelFactoryRegistry {
 public:
  // A factory, or null.
  using Trampoline = std::function<std::shared_ptr<ModelFactory>()>;

  static constexpr const char* kVisionProviderName = "VisionModels.TrampolineModelFactory";
  static constexpr const char* kTextProviderName = "TextModels.TrampolineModelFactory";

  // The process-wide registry over the process's provider table, created on first use.
  static ModelFactoryRegistry& shared();

  // Starts with the two built-in trampolines, in this order: the vision-model provider's,
  // then the text-model provider's, each looked up in `providers` by name.
  explicit ModelFactoryRegistry(std::shared_ptr<const ModelFactoryProviderTable> providers);
  ModelFactoryRegistry(const ModelFactoryRegistry&) = delete;
  ModelFactoryRegistry& operator=(const ModelFactoryRegistry&) = delete;

  // Asks every trampoline in order (nothing is cached) and gives the factories they give.
  std::vector<std::shared_ptr<ModelFactory>> modelFactories();
  // Asked after those already present.
  void addTrampoline(Trampoline trampoline);

 private:
  std::mutex lock_;
  std::vector<Trampoline> trampolines_;
};

}  // namespace corlith
