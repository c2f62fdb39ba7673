// Model conversion: an unquantized model folder (config.json, tokenizer files, safetensors
// weights) becomes a quantized folder the weight loader reads back. The caller builds the model
// object for the folder's "model_type"; the conversion loads the weights into it, quantizes its
// layers in memory, and writes weights, index, sidecar files and config.json.
//
// Everything is checked (source, settings, layer names, shard size, target) before the file
// system is touched; the copied tokenizer files are checked in the new folder before any weight
// is read. The new folder is written beside the target under a hidden temporary name and moved
// into place only when complete, so a failure leaves the old output as it was and no partial
// folder behind. The model object is changed (weights loaded, layers quantized) even when a
// later step fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/base_configuration.h"
#include "runtime/loading/convert/model_conversion_records.h"
#include "runtime/loading/downloader.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/model_configuration.h"

namespace corlith {

// "*.json", "*.jsonl", "*.jinja", "*.txt", "*.model", "*.tiktoken", "*.py".
const std::vector<std::string>& modelConversionSidecarPatterns();
// "*.safetensors", then the sidecar patterns.
const std::vector<std::string>& modelConversionDownloadPatterns();

// Runs on the caller's thread; `progressHandler` (may be empty) hears each stage start once,
// from copyingFiles to updatingConfiguration, and the share done within quantizing and
// savingWeights. Copied tokenizer files must load (tokenizerDoesNotLoad). Hidden folders that
// a killed conversion into the same target left are cleared first, and an old output it had
// moved aside is put back when the target is missing. A present `perLayerQuantization` (the
// source's own) means the source is quantized: sourceAlreadyQuantized.
ModelConversionResult convert(
    const std::filesystem::path& modelDirectory,
    const std::optional<std::filesystem::path>& tokenizerDirectory, BaseLanguageModel& model,
    const std::filesystem::path& outputDirectory, const ModelConversionOptions& options,
    const ModelConversionProgressHandler& progressHandler = {},
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization =
        std::nullopt);

// The same with calibration standard, 5 GiB shards, no overwriting, no predicate, no progress.
ModelConversionResult convert(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory,
                              BaseLanguageModel& model,
                              const std::filesystem::path& outputDirectory, std::optional<int> bits,
                              std::optional<int> groupSize, QuantizationMode mode,
                              const std::optional<BaseConfiguration::PerLayerQuantization>&
                                  perLayerQuantization = std::nullopt);

// Local folders for a configuration: hub ids are fetched (the model with the download
// patterns and `progressHandler`, a hub tokenizer with the sidecar patterns and no progress).
ResolvedModelConfiguration resolveForModelConversion(
    const ModelConfiguration& configuration, Downloader& downloader, bool useLatest = false,
    const Downloader::ProgressHandler& progressHandler = {});

// Copies the sidecar files (json, jsonl, jinja, txt, model, tiktoken, py; not weights or weight
// indexes) of the model folder, then of a distinct tokenizer folder (never its config.json).
void copyModelConversionFiles(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory,
                              const std::filesystem::path& outputDirectory);

// Test seams for the steps that put a finished folder over an existing one: the hook (may end
// the process) hears "staged", then "exchanged" where the names swap in one step, or
// "movedAside" and "placed" around the two renames otherwise; exchanging can be turned off to
// take the two-rename way. Not for concurrent use.
using ModelConversionStepHook = void (*)(const char* step);
void setModelConversionStepHookForTesting(ModelConversionStepHook hook);
void setModelConversionExchangeForTesting(bool allowed);

}  // namespace corlith
