/*
 * Provides the process-wide drafter registries and factory, and loads a drafter from a resolved
 * model directory. Loading reads the configuration once, uses the same bytes to find the model
 * type and to build the drafter, then fills that drafter with weights.
 */
#include "models/mtp_drafter_model_factory.h"

#include "models/text_model_loading.h"
#include "runtime/loading/load.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

MTPDrafterTypeRegistry& MTPDrafterTypeRegistry::shared() {
  static MTPDrafterTypeRegistry registry;
  return registry;
}

ModelConfiguration MTPDrafterRegistry::gemma4_26B_assistant_bf16() {
  return ModelConfiguration::hub("mlx-community/gemma-4-26B-A4B-it-assistant-bf16", "main");
}

ModelConfiguration MTPDrafterRegistry::gemma4_31B_assistant_bf16() {
  return ModelConfiguration::hub("mlx-community/gemma-4-31B-it-assistant-bf16", "main");
}

MTPDrafterRegistry& MTPDrafterRegistry::shared() {
  static MTPDrafterRegistry registry(
      std::vector<ModelConfiguration>{gemma4_26B_assistant_bf16(), gemma4_31B_assistant_bf16()});
  return registry;
}

MTPDrafterModelFactory& MTPDrafterModelFactory::shared() {
  // Evaluating these arguments constructs both registries before the factory finishes, so they are
  // destroyed after it and its stored references stay valid throughout its life.
  static MTPDrafterModelFactory factory(MTPDrafterTypeRegistry::shared(),
                                        MTPDrafterRegistry::shared());
  return factory;
}

MTPDrafterContext MTPDrafterModelFactory::_load(const ResolvedModelConfiguration& configuration,
                                                const TokenizerLoader&) const {
  const auto& name = configuration.name;
  std::string bytes = readConfigurationFile(configuration.modelDirectory, name);
  BaseConfiguration base = decodeBaseConfiguration(bytes, name);
  // An unregistered model type skips the size check and goes straight to createModel.
  if (typeRegistry_.contains(base.modelType))
    checkTextModelSize(configuration.modelDirectory, bytes, name,
                       configuration.weightFileSelection);
  std::shared_ptr<MTPDrafterModel> drafter;
  try {
    drafter = typeRegistry_.createModel(bytes, base.modelType);
  } catch (const DecodingError& e) {
    // Only a DecodingError raised while building is rewrapped, to add the file and model name;
    // other exceptions pass through unchanged.
    throw ModelFactoryError::configurationDecodingError("config.json", name, e);
  }
  // The per-layer quantization comes from the base configuration, not from the drafter, and the
  // weights go into the object just built.
  loadWeights(configuration.modelDirectory, *drafter,
              layerQuantization(base.perLayerQuantization()), configuration.weightFileSelection);
  // The context identifies the model by its local directory, not by the name used in the errors
  // above.
  return MTPDrafterContext{ModelConfiguration::directory(configuration.modelDirectory), drafter};
}

}  // namespace corlith
