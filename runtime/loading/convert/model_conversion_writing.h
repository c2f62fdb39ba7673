// Writing a converted model: the weights as size-bounded safetensors shards with an index
// ("model.safetensors", or "model-00001-of-00002.safetensors" ... and
// "model.safetensors.index.json"), and the quantization recorded in config.json under
// "quantization" and "quantization_config".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/loading/convert/model_conversion_records.h"
#include "runtime/loading/language_model.h"

namespace corlith {

// Consecutive runs of the pairs, in order, each at most `maxShardSize` bytes unless it holds a
// single larger tensor. Throws ModelConversionError::invalidShardSize for a limit below 1.
std::vector<nn::NamedArrays> makeModelConversionShards(const nn::NamedArrays& weights,
                                                       int64_t maxShardSize);

// The shard file name: "model.safetensors" for one shard, else "model-00002-of-00003.safetensors".
std::string modelConversionShardName(size_t index, size_t count);

// Writes the shards (each evaluated just before its file is written; metadata with "format"
// "mlx") and the index, also for one shard or none. Gives the files in shard order. `progress`
// (may be empty) hears a savingWeights report after each file.
std::vector<std::filesystem::path> saveModelConversionWeights(
    const nn::NamedArrays& weights, const std::filesystem::path& directory, int64_t maxShardSize,
    const StringMap& metadata = {}, const ModelConversionProgressHandler& progress = {});

// "model.safetensors.index.json": {"metadata": {"total_size": n}, "weight_map": {name: file}},
// pretty-printed with sorted keys, replacing any file there.
void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap,
                              int64_t totalSize, const std::filesystem::path& directory);

// The model's ModelConversionMetadataProvider metadata (or none), with "format" set to "mlx".
StringMap modelConversionSafetensorsMetadata(const nn::Module& model);
StringMap modelConversionSafetensorsMetadata(StringMap metadata);

// Sets "quantization" and "quantization_config" of the folder's config.json to the default's
// "bits", "group_size" and "mode" plus one key per layer entry (false for skip, else the
// layer's three keys); every other key is kept. No config.json: nothing happens. A file that
// does not decode (JSON5 accepted) throws and stays as it was.
void updateModelConfigWithQuantization(
    const std::filesystem::path& directory, const ModelConversionQuantization& quantization,
    const std::map<std::string, ModelConversionQuantizationDecision>& layerQuantization);
void updateModelConfigWithQuantization(const std::filesystem::path& directory,
                                       std::optional<int> bits, std::optional<int> groupSize,
                                       QuantizationMode mode);

// Removes the folder's *.safetensors files and weight index files (top level only); keeps
// everything else. A missing folder is not an error.
void removeExistingModelWeights(const std::filesystem::path& directory);

}  // namespace corlith
