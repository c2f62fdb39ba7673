// Converting a text model: the source folder's config.json picks the model class through the
// text-model type table (no weights loaded), and the conversion writer does the rest.
//
//   ModelConversionOptions options(4, 64, QuantizationMode::affine);
//   auto result = convertTextModel("/models/org/Model", std::nullopt, "/models/org/Model-4bit",
//   options);
#pragma once

#include <filesystem>
#include <optional>

#include "runtime/loading/convert/model_conversion_records.h"
#include "runtime/loading/downloader.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/model_type_registry.h"
#include "runtime/loading/resolved_model_configuration.h"

namespace corlith {

// The core: config.json (configurationFileError when unreadable), a quantized source refused
// (sourceAlreadyQuantized) before any model is built, the model built for its "model_type"
// (configurationDecodingError, unsupportedModelType), then the writer with both folders.
// `registry` defaults to LLMTypeRegistry::shared().
ModelConversionResult convertTextModel(const ResolvedModelConfiguration& configuration,
                                       const std::filesystem::path& outputDirectory,
                                       const ModelConversionOptions& options,
                                       const ModelConversionProgressHandler& progressHandler = {},
                                       const ModelTypeRegistry* registry = nullptr);

// Resolves the configuration (fetching hub files), then the core. Each download report goes
// to `downloadProgressHandler`, then to `progressHandler` as a downloading stage report with
// the same fraction.
ModelConversionResult convertTextModel(
    Downloader& downloader, const ModelConfiguration& configuration,
    const std::filesystem::path& outputDirectory, const ModelConversionOptions& options,
    bool useLatest = false, const Downloader::ProgressHandler& downloadProgressHandler = {},
    const ModelConversionProgressHandler& progressHandler = {},
    const ModelTypeRegistry* registry = nullptr);

// Options from bits, group size and mode (standard calibration, 5 GiB shards, no overwrite);
// the caller hears download progress only.
ModelConversionResult convertTextModel(Downloader& downloader,
                                       const ModelConfiguration& configuration,
                                       const std::filesystem::path& outputDirectory,
                                       std::optional<int> bits, std::optional<int> groupSize,
                                       QuantizationMode mode, bool useLatest = false,
                                       const Downloader::ProgressHandler& progressHandler = {},
                                       const ModelTypeRegistry* registry = nullptr);

// Local folders; an absent tokenizer folder means the source folder. Nothing is fetched.
ModelConversionResult convertTextModel(
    const std::filesystem::path& modelDirectory,
    const std::optional<std::filesystem::path>& tokenizerDirectory,
    const std::filesystem::path& outputDirectory, const ModelConversionOptions& options,
    const ModelConversionProgressHandler& progressHandler = {},
    const ModelTypeRegistry* registry = nullptr);

}  // namespace corlith
