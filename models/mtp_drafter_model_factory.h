// Loading a multi-token-prediction drafter from a folder the way a model folder loads: the
// drafter type table (filled by family registrations; empty at first), the known drafter
// configurations, and the factory that reads config.json, builds the drafter and loads its
// weights. No tokenizer is read.
//
//   MTPDrafterTypeRegistry::shared().registerModelType("qwen3_5", makeQwen35Drafter);
//   auto drafter = MTPDrafterModelFactory::shared().loadContainer(folder, loader);
#pragma once

#include <memory>
#include <utility>

#include "runtime/generation/mtp_drafter.h"
#include "runtime/loading/model_factory.h"
#include "runtime/loading/serial_access/serial_access_container.h"
#include "runtime/loading/type_registry.h"

namespace corlith {

class MTPDrafterTypeRegistry : public TypeRegistry<MTPDrafterModel> {
 public:
  using TypeRegistry::TypeRegistry;
  static MTPDrafterTypeRegistry& shared();
};

class MTPDrafterRegistry : public AbstractModelRegistry {
 public:
  using AbstractModelRegistry::AbstractModelRegistry;
  static MTPDrafterRegistry& shared();
  static ModelConfiguration gemma4_26B_assistant_bf16();
  static ModelConfiguration gemma4_31B_assistant_bf16();
};

// Every use of the drafter runs under one lock, in arrival order.
class MTPDrafterContainer {
 public:
  explicit MTPDrafterContainer(MTPDrafterContext context) : context_(std::move(context)) {}
  ModelConfiguration configuration() {
    return context_.update([](MTPDrafterContext& c) { return c.configuration; });
  }
  template <class Action>
  auto perform(Action&& action) -> decltype(action(std::declval<MTPDrafterContext&>())) {
    return context_.update(std::forward<Action>(action));
  }

 private:
  SerialAccessContainer<MTPDrafterContext> context_;
};

class MTPDrafterModelFactory
    : public GenericModelFactory<MTPDrafterContext, std::shared_ptr<MTPDrafterContainer>> {
 public:
  MTPDrafterModelFactory(MTPDrafterTypeRegistry& typeRegistry,
                         const AbstractModelRegistry& modelRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}
  static MTPDrafterModelFactory& shared();

  MTPDrafterTypeRegistry& typeRegistry() const { return typeRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }
  // The tokenizer loader is never called.
  MTPDrafterContext _load(const ResolvedModelConfiguration& configuration,
                          const TokenizerLoader& tokenizerLoader) const override;
  std::shared_ptr<MTPDrafterContainer> _wrap(MTPDrafterContext context) const override {
    return std::make_shared<MTPDrafterContainer>(std::move(context));
  }

 private:
  MTPDrafterTypeRegistry& typeRegistry_;
  const AbstractModelRegistry& modelRegistry_;
};

}  // namespace corlith
