/*
 * Turns a model folder into a model with its weights in place. The text of config.json is read
 * once, and that same string feeds the decoding of the common keys, the size check and the
 * registry's builder, so they judge the same bytes. loadTextModel runs the steps in order, and the
 * helpers above it wrap one stage each, turning low-level read and decoding errors into
 * ModelFactoryError with the file and model name attached. The size check needs only the
 * configuration and the folder, which lets it run before the model is built.
 */
#include "models/text_model_loading.h"

#include "models/model_type_table.h"
#include "platform/io/bounded_file.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/model_size_check.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/resolved_model_configuration.h"
#include "runtime/nn/precision.h"

namespace corlith {

std::string readConfigurationFile(const std::filesystem::path& modelDirectory,
                                  const std::string& modelName) {
  auto file = modelDirectory / "config.json";
  std::optional<std::string> text;
  try {
    text = io::readBoundedFile(file, io::kMaxTextFileBytes);
  } catch (const io::FileReadError& e) {
    throw ModelFactoryError::configurationFileError("config.json", modelName, e);
  }
  // An empty result arrives without an exception to wrap, so one is made here with the full path;
  // callers then get the same error kind as for a failed read.
  if (!text) {
    std::runtime_error error("The file \"config.json\" couldn't be opened (" + file.string() +
                             ").");
    throw ModelFactoryError::configurationFileError("config.json", modelName, error);
  }
  // *text is an lvalue inside the optional, so without the move the whole file text would be
  // copied on return.
  return std::move(*text);
}

BaseConfiguration decodeBaseConfiguration(const std::string& configuration,
                                          const std::string& modelName) {
  try {
    return BaseConfiguration::decode(readConfigurationJSON(configuration));
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError("config.json", modelName, e);
  }
}

std::shared_ptr<LanguageModel> createTextModel(const std::string& configuration,
                                               const std::string& modelType,
                                               const std::string& modelName,
                                               const ModelTypeRegistry& registry) {
  try {
    return registry.createModel(configuration, modelType);
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError("config.json", modelName, e);
  }
}

void checkTextModelSize(const std::filesystem::path& modelDirectory,
                        const std::string& configuration, const std::string& modelName,
                        WeightFileSelection selection) {
  try {
    checkModelSize(configuration, modelDirectory, selection);
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError("config.json", modelName, e);
  }
}

std::shared_ptr<LanguageModel> createTextModel(const std::filesystem::path& modelDirectory,
                                               WeightFileSelection selection,
                                               const std::string& configuration,
                                               const std::string& modelType,
                                               const std::string& modelName,
                                               const ModelTypeRegistry& registry) {
  if (registry.contains(modelType))
    checkTextModelSize(modelDirectory, configuration, modelName, selection);
  // The four-argument overload does the building, and for an unregistered type it is also what
  // raises the error.
  return createTextModel(configuration, modelType, modelName, registry);
}

LayerQuantization layerQuantization(
    const std::optional<BaseConfiguration::PerLayerQuantization>& quantization) {
  if (!quantization) return {};
  // The lambda owns a copy of the settings, so the returned function stays usable after the
  // argument is gone.
  return [q = *quantization](const std::string& path) -> std::optional<nn::QuantizationSpec> {
    auto settings = q.quantizationFor(path);
    if (!settings) return std::nullopt;
    return nn::QuantizationSpec{settings->groupSize, settings->bits, settings->mode()};
  };
}

LoadedTextModel loadTextModel(const std::filesystem::path& modelDirectory,
                              WeightFileSelection selection, const ModelTypeRegistry* registry,
                              std::string modelName) {
  // Settled before the first step that can fail, because the errors raised below carry this name.
  if (modelName.empty()) modelName = directoryModelName(modelDirectory);
  auto bytes = readConfigurationFile(modelDirectory, modelName);
  auto base = decodeBaseConfiguration(bytes, modelName);
  auto model = createTextModel(modelDirectory, selection, bytes, base.modelType, modelName,
                               registry ? *registry : *LLMTypeRegistry::shared());
  loadWeights(modelDirectory, *model, layerQuantization(base.perLayerQuantization()), selection);
  // Comes after loadWeights so that it works on the loaded parameters and not on the fresh ones
  // they take over from.
  nn::upcastHalfPrecisionParameters(*model);
  model->train(false);
  // base is given away only here, once its model type and quantization have been used.
  return {std::move(base), std::move(model)};
}

}  // namespace corlith
