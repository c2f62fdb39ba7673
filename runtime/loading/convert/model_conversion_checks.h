// The checks a model conversion makes before it writes anything: the source holds unquantized
// safetensors weights, and the output is neither the source folder, inside it nor above it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corlith {

// The folder (top level, hidden files skipped) has *.safetensors files and none of them holds
// quantized weights. Throws ModelConversionError::sourceAlreadyQuantized,
// unsupportedPyTorchWeights (only *.bin files) or noSafetensorsFiles; listing errors pass through.
void validateConvertibleWeights(const std::filesystem::path& modelDirectory);

// The folder's config.json, when it can be read, has no quantization. Throws
// sourceAlreadyQuantized.
void validateSourceConfigurationForModelConversion(const std::filesystem::path& modelDirectory);

// The config.json text (JSON5 accepted) is an object with "quantization" or
// "quantization_config". Text that does not decode counts as unquantized.
bool sourceConfigurationIsQuantized(const std::string& configuration);

// The file's header names a "*.scales" tensor. A header that is short, longer than 100 MiB,
// truncated or not a JSON object gives false; open and read errors throw.
bool safetensorsFileContainsQuantizedWeights(const std::filesystem::path& file);

// Throws ModelConversionError::outputDirectoryMatchesSource when the output (symbolic links
// resolved) is the model or tokenizer folder, inside one or one of its ancestors.
void validateModelConversionOutputDirectory(
    const std::filesystem::path& outputDirectory, const std::filesystem::path& modelDirectory,
    const std::optional<std::filesystem::path>& tokenizerDirectory);

// Without the flag an existing item at the path is outputDirectoryExists; with it the item is
// removed. Then the folder is created with its parents.
void prepareOutputDirectoryForModelConversion(const std::filesystem::path& outputDirectory,
                                              bool overwriteExistingOutput);

}  // namespace corlith
