/*
 * Builds the model class that a source folder's configuration names and passes it, with the model
 * and tokenizer folders, to the conversion writer. The overloads all end in the first one: two
 * resolve a configuration through a downloader beforehand, and one wraps local folders directly.
 * Errors from any step pass through to the caller, since nothing here catches them.
 */
#include "models/llm_model_conversion.h"

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/convert/model_conversion_checks.h"
#include "runtime/loading/convert/model_conversion_error.h"

namespace corlith {

ModelConversionResult convertTextModel(const ResolvedModelConfiguration& configuration,
                                       const std::filesystem::path& outputDirectory,
                                       const ModelConversionOptions& options,
                                       const ModelConversionProgressHandler& progressHandler,
                                       const ModelTypeRegistry* registry) {
  // The file is read once, and the same bytes serve the quantization check, the common keys and
  // the model creation, so the three can't disagree if the file changes on disk meanwhile.
  auto bytes = readConfigurationFile(configuration.modelDirectory, configuration.name);
  if (sourceConfigurationIsQuantized(bytes))
    throw ModelConversionError::sourceAlreadyQuantized(configuration.modelDirectory);
  auto base = decodeBaseConfiguration(bytes, configuration.name);
  auto model = createTextModel(configuration.modelDirectory, WeightFileSelection::automatic, bytes,
                               base.modelType, configuration.name,
                               registry ? *registry : *LLMTypeRegistry::shared());
  // The model is lent by reference and stays owned by the local variable until the writer returns.
  return convert(configuration.modelDirectory, configuration.tokenizerDirectory, *model,
                 outputDirectory, options, progressHandler, std::nullopt);
}

ModelConversionResult convertTextModel(Downloader& downloader,
                                       const ModelConfiguration& configuration,
                                       const std::filesystem::path& outputDirectory,
                                       const ModelConversionOptions& options, bool useLatest,
                                       const Downloader::ProgressHandler& downloadProgressHandler,
                                       const ModelConversionProgressHandler& progressHandler,
                                       const ModelTypeRegistry* registry) {
  // Both handlers are captured by reference, so the relay must not be called after this function
  // returns. Each is tested first because calling an empty std::function throws. A download at 40
  // percent reaches the first handler as the raw progress and the second as a downloading stage at
  // 0.4.
  Downloader::ProgressHandler relay = [&](const DownloadProgress& progress) {
    if (downloadProgressHandler) downloadProgressHandler(progress);
    if (progressHandler)
      progressHandler(ModelConversionProgress{ModelConversionStage::downloading,
                                              progress.fractionCompleted(), std::nullopt});
  };
  // Resolving has to finish first, as the core reads config.json from the resolved folder. If it
  // throws, no conversion has started.
  auto resolved = resolveForModelConversion(configuration, downloader, useLatest, relay);
  return convertTextModel(resolved, outputDirectory, options, progressHandler, registry);
}

ModelConversionResult convertTextModel(Downloader& downloader,
                                       const ModelConfiguration& configuration,
                                       const std::filesystem::path& outputDirectory,
                                       std::optional<int> bits, std::optional<int> groupSize,
                                       QuantizationMode mode, bool useLatest,
                                       const Downloader::ProgressHandler& progressHandler,
                                       const ModelTypeRegistry* registry) {
  ModelConversionOptions options(bits, groupSize, mode);
  auto resolved = resolveForModelConversion(configuration, downloader, useLatest, progressHandler);
  // The empty handler means the stages after the download go unreported; the caller's handler was
  // given to the resolver directly, without the relay used above.
  return convertTextModel(resolved, outputDirectory, options, {}, registry);
}

ModelConversionResult convertTextModel(
    const std::filesystem::path& modelDirectory,
    const std::optional<std::filesystem::path>& tokenizerDirectory,
    const std::filesystem::path& outputDirectory, const ModelConversionOptions& options,
    const ModelConversionProgressHandler& progressHandler, const ModelTypeRegistry* registry) {
  // The name comes from the folder because no hub id is at hand. Default settings are enough,
  // since the core reads only the two directories and the name.
  ResolvedModelConfiguration configuration(modelDirectory,
                                           tokenizerDirectory.value_or(modelDirectory),
                                           directoryModelName(modelDirectory), ModelSettings{});
  return convertTextModel(configuration, outputDirectory, options, progressHandler, registry);
}

}  // namespace corlith
