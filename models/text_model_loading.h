// The model half of loading a text-model folder: config.json to a built model (through the
// model-type table), then its weights. The text-model factory adds tokenizer, generation
// settings and the input processor around these steps.
//
//   auto loaded = loadTextModel("/models/org/SmolLM2-135M");   // built, weights in, eval mode
//   auto logits = loaded.model->callAsFunction(tokens, cache);
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/loading/base_configuration.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/load.h"
#include "runtime/loading/model_type_registry.h"
#include "runtime/loading/weight_file_selection.h"

namespace corlith {

// config.json of `modelDirectory`, read whole. Throws ModelFactoryError::configurationFileError.
std::string readConfigurationFile(const std::filesystem::path& modelDirectory,
                                  const std::string& modelName);

// The common keys of config.json; a DecodingError or text that is not JSON becomes
// ModelFactoryError::configurationDecodingError("config.json", modelName, ...).
BaseConfiguration decodeBaseConfiguration(const std::string& configuration,
                                          const std::string& modelName);

// Builds the model for the file's "model_type" with fresh parameters. A family decoding error
// becomes configurationDecodingError; unsupportedModelType, invalidConfiguration and other
// errors pass through unchanged.
std::shared_ptr<LanguageModel> createTextModel(const std::string& configuration,
                                               const std::string& modelType,
                                               const std::string& modelName,
                                               const ModelTypeRegistry& registry);

// Refuses, before anything is built, a configuration that implies far more weights than the
// folder's weight files declare (checkModelSize) as configurationDecodingError naming the key.
// A weight file whose header is unreadable gives its WeightLoadingError here.
void checkTextModelSize(const std::filesystem::path& modelDirectory,
                        const std::string& configuration, const std::string& modelName,
                        WeightFileSelection selection);

// The folder's model: checkTextModelSize, then createTextModel. A model type the registry
// lacks skips the check, so it fails as unsupportedModelType.
std::shared_ptr<LanguageModel> createTextModel(const std::filesystem::path& modelDirectory,
                                               WeightFileSelection selection,
                                               const std::string& configuration,
                                               const std::string& modelType,
                                               const std::string& modelName,
                                               const ModelTypeRegistry& registry);

// The per-layer quantization of config.json as the weight loader asks for it (an empty
// function when the file has no "quantization").
LayerQuantization layerQuantization(
    const std::optional<BaseConfiguration::PerLayerQuantization>& quantization);

struct LoadedTextModel {
  BaseConfiguration baseConfiguration;
  std::shared_ptr<LanguageModel> model;  // weights loaded, out of training mode
};

// read → decode → create → load weights → train(false). `modelName` defaults to
// "<parent folder>/<folder>".
LoadedTextModel loadTextModel(const std::filesystem::path& modelDirectory,
                              WeightFileSelection selection = WeightFileSelection::automatic,
                              const ModelTypeRegistry* registry = nullptr,
                              std::string modelName = "");

}  // namespace corlith
