// The text-model factory: a local model folder to a loaded ModelContext (configuration, model,
// input processor, tokenizer). One shared factory serves the process; the factory registry finds
// it under "TextModels.TrampolineModelFactory".
//
//   auto container = LLMModelFactory::shared()->loadContainer(folder, tokenizerLoader);
//
// Loads read local files only, keep no state and may run concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/input/chat_conventions_registry.h"
#include "runtime/loading/lora_model.h"
#include "runtime/loading/model_factory.h"
#include "runtime/loading/model_type_registry.h"

namespace corlith {

class LLMRegistry;

class LLMModelFactory : public ModelFactory {
 public:
  LLMModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry,
                  std::shared_ptr<AbstractModelRegistry> modelRegistry,
                  ChatConventionsRegistry& conventionsRegistry);

  // Built once from the shared type table, known-model registry and conventions registry.
  static std::shared_ptr<LLMModelFactory> shared();

  const ModelTypeRegistry& typeRegistry() const { return *typeRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return *modelRegistry_; }
  const ChatConventionsRegistry& conventionsRegistry() const { return conventionsRegistry_; }

  // The load sequence: config.json, the model from the type table, end-of-sequence ids and
  // generation_config.json, tool-call format, tokenizer and weights side by side, processor.
  ModelContext _load(const ResolvedModelConfiguration& configuration,
                     const TokenizerLoader& tokenizerLoader) const override;

  // The type registry's loraMetadata: the adapter metadata of the model config.json describes,
  // or absent when that model takes no adapters. Creation errors pass through.
  std::optional<LoRAModelMetadata> loraMetadata(const std::string& configurationData) const;

 private:
  std::shared_ptr<ModelTypeRegistry> typeRegistry_;
  std::shared_ptr<AbstractModelRegistry> modelRegistry_;
  ChatConventionsRegistry& conventionsRegistry_;
};

// What the factory registry looks up by name to reach LLMModelFactory::shared().
class TrampolineModelFactory : public ModelFactoryTrampoline {
 public:
  std::shared_ptr<ModelFactory> modelFactory() const override;
};

}  // namespace corlith
