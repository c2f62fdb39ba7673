#include "models/llm_model_factory.h"

#include <future>

#include "models/llm_model.h"
#include "models/llm_registry.h"
#include "models/llm_user_input_processor.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "runtime/loading/generation_config_file.h"
#include "runtime/nn/precision.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_format_inference.h"

namespace corlith {

LLMModelFactory::LLMModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry,
                                 std::shared_ptr<AbstractModelRegistry> modelRegistry,
                                 ChatConventionsRegistry& conventionsRegistry)
    : typeRegistry_(std::move(typeRegistry)),
      modelRegistry_(std::move(modelRegistry)),
      conventionsRegistry_(conventionsRegistry) {}

std::shared_ptr<LLMModelFactory> LLMModelFactory::shared() {
  static const std::shared_ptr<LLMModelFactory> factory = std::make_shared<LLMModelFactory>(
      LLMTypeRegistry::shared(), LLMRegistry::shared(), ChatConventionsRegistry::shared());
  return factory;
}

ModelContext LLMModelFactory::_load(const ResolvedModelConfiguration& resolved,
                                    const TokenizerLoader& tokenizerLoader) const {
  const std::string& name = resolved.name;
  // 1-3: config.json, its common keys, the model.
  auto bytes = readConfigurationFile(resolved.modelDirectory, name);
  auto base = decodeBaseConfiguration(bytes, name);
  auto model = createTextModel(resolved.modelDirectory, resolved.weightFileSelection, bytes,
                               base.modelType, name, *typeRegistry_);

  // 4-6: end-of-sequence ids of config.json, replaced by generation_config.json's when it has
  // them; the caller's own ids are kept beside them.
  ResolvedModelConfiguration settled = resolved;
  auto configIds = base.effectiveEOSTokenIds();
  mergeGenerationConfig(settled, std::set<int64_t>(configIds.begin(), configIds.end()),
                        GenerationConfigFile::load(resolved.modelDirectory));
  settled.eosTokenIds.insert(resolved.eosTokenIds.begin(), resolved.eosTokenIds.end());

  // 7: tool-call format: the caller's, else the conventions', else the folder's with the model's.
  if (!settled.toolCallFormat) {
    if (auto named = conventionsRegistry_.toolCallFormat(name, base.modelType))
      settled.toolCallFormat = toolCallFormatFromRawValue(*named);
  }
  if (!settled.toolCallFormat) {
    std::optional<ToolCallFormat> own;
    if (auto* conventions = dynamic_cast<const ChatConventionsProviding*>(model.get()))
      if (auto f = conventions->toolCallFormat()) own = toolCallFormatFromRawValue(*f);
    settled.toolCallFormat = resolveToolCallFormat(resolved.tokenizerDirectory, own);
  }

  // 8: reasoning settings: the caller's, else the conventions' (newest resolver first), else the
  // model class's own.
  std::optional<ReasoningConfig> ownReasoning;
  if (auto* conventions = dynamic_cast<const ChatConventionsProviding*>(model.get()))
    ownReasoning = conventions->reasoningConfig();
  settled.reasoningConfig = resolveReasoningConfig(settled.reasoningConfig, conventionsRegistry_,
                                                   name, base.modelType, ownReasoning);

  // 9-12: tokenizer beside the weights; a weight failure waits for the tokenizer and wins.
  auto tokenizerTask = std::async(
      std::launch::async,
      [&tokenizerLoader, dir = resolved.tokenizerDirectory] { return tokenizerLoader.load(dir); });
  try {
    loadWeights(resolved.modelDirectory, *model, layerQuantization(base.perLayerQuantization()),
                resolved.weightFileSelection);
    nn::upcastHalfPrecisionParameters(*model);
  } catch (...) {
    tokenizerTask.wait();
    throw;
  }
  std::shared_ptr<const Tokenizer> tokenizer = tokenizerTask.get();

  // 13: message generator: the caller's, else the model's, else the default one.
  std::shared_ptr<const MessageGenerator> generator = resolved.messageGenerator;
  if (!generator) {
    if (auto* llm = dynamic_cast<const LLMModel*>(model.get()))
      generator = llm->messageGenerator(*tokenizer);
    else
      generator = std::make_shared<DefaultMessageGenerator>();
  }

  // 14-15: the final configuration.
  std::optional<TokenizerSource> tokenizerSource;
  if (resolved.tokenizerDirectory != resolved.modelDirectory)
    tokenizerSource = TokenizerSource::directory(resolved.tokenizerDirectory);
  ModelSettings settings;
  settings.defaultPrompt = settled.defaultPrompt;
  settings.extraEOSTokens = settled.extraEOSTokens;
  settings.stopStrings = settled.stopStrings;
  settings.eosTokenIds = settled.eosTokenIds;
  settings.toolCallFormat = settled.toolCallFormat;
  settings.reasoningConfig = settled.reasoningConfig;
  // Only a caller's own generator is recorded; one chosen from the model stays with the processor.
  settings.messageGenerator = resolved.messageGenerator;
  auto configuration =
      ModelConfiguration::directory(resolved.modelDirectory, tokenizerSource, settings);

  // 16-18: processor; the context switches the model out of training mode.
  auto processor = std::make_shared<LLMUserInputProcessor>(tokenizer, configuration, generator);
  return ModelContext(configuration, model, processor, tokenizer);
}

std::optional<LoRAModelMetadata> LLMModelFactory::loraMetadata(
    const std::string& configurationData) const {
  return typeRegistry_->loraMetadata(configurationData);
}

std::shared_ptr<ModelFactory> TrampolineModelFactory::modelFactory() const {
  return LLMModelFactory::shared();
}

}  // namespace corlith
