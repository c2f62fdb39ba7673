// Loading a multi-token-prediction drafter from a folder the way a model folder loads: the
// drafter type table (filled by family registrations; empty at first), the known drafter
// configurations, and the factory that reads config.json, builds the drafter and loads its
// weights. No tokenizer is read.
//
//   MTPDrafterTypeRegistry::shared().registerModelType("qwen3_5", makeQwen35Drafter);
//   auto drafter = MTPDrafterModelFactory::shared().loadContainer(folder, loader);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/generation/mtp_drafter.h"
#include "runtime/loading/model_factory.h"

namespace corlith {

class MTPDrafterTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<MTPDrafterModel>(const std::string& configuration)>;
  using Matcher = std::function<bool(const std::string& configuration)>;

  static MTPDrafterTypeRegistry& shared();

  // Replaces the type's entries by one that always applies.
  void registerModelType(const std::string& modelType, Creator creator);
  // Appends an entry behind the type's existing ones.
  void registerModelType(const std::string& modelType, Matcher matches, Creator creator);
  // The first entry of the type whose test accepts the bytes builds the drafter; none:
  // ModelFactoryError::unsupportedModelType.
  std::shared_ptr<MTPDrafterModel> createModel(const std::string& configuration, const std::string& modelType) const;
  bool contains(const std::string& modelType) const;

 private:
  struct Entry {
    Matcher matches;
    Creator create;
  };
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::vector<Entry>> creators_;
};

class MTPDrafterRegistry : public AbstractModelRegistry {
 public:
  using AbstractModelRegistry::AbstractModelRegistry;
  static MTPDrafterRegistry& shared();
  static ModelConfiguration gemma4_26B_assistant_bf16();
  static ModelConfiguration gemma4_31B_assistant_bf16();
};

// Every use of the drafter runs under one lock.
class MTPDrafterContainer {
 public:
  explicit MTPDrafterContainer(MTPDrafterContext context) : context_(std::move(context)) {}
  ModelConfiguration configuration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return context_.configuration;
  }
  template <class Action>
  auto perform(Action&& action) -> decltype(action(std::declval<MTPDrafterContext&>())) {
    std::lock_guard<std::mutex> guard(lock_);
    return action(context_);
  }

 private:
  mutable std::mutex lock_;
  MTPDrafterContext context_;
};

class MTPDrafterModelFactory : public GenericModelFactory<MTPDrafterContext, std::shared_ptr<MTPDrafterContainer>> {
 public:
  MTPDrafterModelFactory(MTPDrafterTypeRegistry& typeRegistry, const AbstractModelRegistry& modelRegistry)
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
