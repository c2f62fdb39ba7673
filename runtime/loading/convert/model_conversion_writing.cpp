/*
 * Splits a converted model's tensors into size-bounded safetensors shards, saves them with a
 * name-to-file index, and records quantization in config.json. saveModelConversionWeights drives
 * the weight path: it plans the shards, evaluates and saves them in turn while filling the name
 * map, and writes the index last. The config update is a separate read, change and rewrite of one
 * file. The saving path does not clear old weights, so removeExistingModelWeights has to run
 * before it, never after, when a folder is reused.
 */
#include "runtime/loading/convert/model_conversion_writing.h"

#include <mlx/io.h>
#include <mlx/transforms.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

constexpr const char* kIndexFileName = "model.safetensors.index.json";

void writeTextFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot write " + file.string());
  out << text;
  // Closing here flushes the buffer, so a late failure such as a full disk shows in the stream
  // state tested next; the destructor would swallow it.
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + file.string());
}

// The same three-key object serves as the default entry and as a layer's own entry.
JSONValue quantizationKeys(const ModelConversionQuantization& q) {
  JSONObject o;
  o.set("bits", JSONValue(q.effectiveBits()));
  o.set("group_size", JSONValue(q.effectiveGroupSize()));
  o.set("mode", JSONValue(quantizationModeName(q.effectiveMode())));
  return JSONValue(std::move(o));
}

JSONWriteOptions prettySorted() {
  JSONWriteOptions options;
  options.sortKeys = true;
  options.indent = 2;
  return options;
}

}  // namespace

std::vector<nn::NamedArrays> makeModelConversionShards(const nn::NamedArrays& weights,
                                                       int64_t maxShardSize) {
  if (maxShardSize < 1) throw ModelConversionError::invalidShardSize(maxShardSize);
  std::vector<nn::NamedArrays> shards;
  nn::NamedArrays current;
  int64_t total = 0;
  for (const auto& pair : weights) {
    auto n = static_cast<int64_t>(pair.second.nbytes());
    // A tensor that exactly fills the limit still fits. With a limit of 10 and sizes 4, 6, 12, 3
    // the shards are [4, 6], [12] and [3]. The emptiness test keeps an oversized first tensor from
    // producing an empty shard before it.
    if (!current.empty() && total + n > maxShardSize) {
      shards.push_back(std::move(current));
      // A moved-from vector has unspecified contents, so it must be cleared before it is filled
      // again.
      current.clear();
      total = 0;
    }
    current.push_back(pair);
    total += n;
  }
  if (!current.empty()) shards.push_back(std::move(current));
  return shards;
}

// `index` counts from 1. The zero padding makes name order equal shard order up to 99999 shards.
std::string modelConversionShardName(size_t index, size_t count) {
  if (count == 1) return "model.safetensors";
  char name[64];
  std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", index, count);
  return name;
}

std::vector<fs::path> saveModelConversionWeights(const nn::NamedArrays& weights,
                                                 const fs::path& directory, int64_t maxShardSize,
                                                 const StringMap& metadata,
                                                 const ModelConversionProgressHandler& progress) {
  // The shards copy array handles, not tensor data, so they share their buffers with `weights`.
  auto shards = makeModelConversionShards(weights, maxShardSize);
  int64_t totalSize = 0;
  for (const auto& [name, a] : weights) totalSize += static_cast<int64_t>(a.nbytes());
  auto fileMetadata = modelConversionSafetensorsMetadata(metadata);

  std::map<std::string, std::string> weightMap;
  std::vector<fs::path> files;
  size_t tensorsDone = 0;
  int64_t bytesDone = 0;
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string fileName = modelConversionShardName(i + 1, shards.size());
    std::vector<mx::array> arrays;
    std::unordered_map<std::string, mx::array> tensors;
    for (const auto& [name, a] : shards[i]) {
      ++tensorsDone;
      bytesDone += static_cast<int64_t>(a.nbytes());
      arrays.push_back(a);
      tensors.insert_or_assign(name, a);
      weightMap[name] = fileName;
    }
    // MLX arrays are lazy. Evaluating one shard at a time splits pending conversion work into
    // shard-sized pieces instead of running the whole model's at once.
    mx::eval(arrays);
    fs::path file = directory / fileName;
    mx::save_safetensors(file.string(), std::move(tensors), fileMetadata);
    files.push_back(std::move(file));
    if (progress) {
      std::string done = std::to_string(i + 1) + " of " + std::to_string(shards.size()) +
                         " files, " + std::to_string(tensorsDone) + " of " +
                         std::to_string(weights.size()) + " tensors, " + std::to_string(bytesDone) +
                         " of " + std::to_string(totalSize) + " bytes";
      // The fraction follows bytes, not files: shards of 10, 12 and 3 bytes report 0.4, 0.88 and
      // 1.0. When the tensors hold no bytes at all it is 1.0, which avoids dividing by zero.
      progress(ModelConversionProgress{ModelConversionStage::savingWeights,
                                       totalSize > 0 ? double(bytesDone) / double(totalSize) : 1.0,
                                       done});
    }
  }
  // Written after the last shard, so a save that throws leaves no new index naming files that were
  // never written.
  saveModelConversionIndex(weightMap, totalSize, directory);
  return files;
}

void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap,
                              int64_t totalSize, const fs::path& directory) {
  JSONObject map;
  for (const auto& [name, file] : weightMap) map.set(name, JSONValue(file));
  JSONObject meta;
  // This is the sum of the tensors' bytes, not of the file sizes, which also include the
  // safetensors headers.
  meta.set("total_size", JSONValue(static_cast<long long>(totalSize)));
  JSONObject index;
  index.set("metadata", JSONValue(std::move(meta)));
  index.set("weight_map", JSONValue(std::move(map)));
  writeTextFile(directory / kIndexFileName, writeJSON(JSONValue(std::move(index)), prettySorted()));
}

StringMap modelConversionSafetensorsMetadata(const nn::Module& model) {
  StringMap metadata;
  // The provider interface is not a base of nn::Module, so only a run-time cast can find it; a
  // model without it starts from an empty map.
  if (auto* provider = dynamic_cast<const ModelConversionMetadataProvider*>(&model))
    metadata = provider->modelConversionMetadata();
  return modelConversionSafetensorsMetadata(std::move(metadata));
}

StringMap modelConversionSafetensorsMetadata(StringMap metadata) {
  // Replaces a "format" entry that the caller or model supplied.
  metadata.insert_or_assign("format", "mlx");
  return metadata;
}

void updateModelConfigWithQuantization(
    const fs::path& directory, const ModelConversionQuantization& quantization,
    const std::map<std::string, ModelConversionQuantizationDecision>& layers) {
  fs::path file = directory / "config.json";
  if (!fs::exists(file)) return;
  JSONValue config = readJSON5File(file);
  if (!config.isObject()) throw JSONError::dataCorrupted("config.json is not a JSON object");

  JSONValue object = quantizationKeys(quantization);
  for (const auto& [path, decision] : layers) {
    // Layer paths sit beside the default's own keys. With 4 bits, group size 64 and a skipped
    // "lm_head", the object holds those settings plus "lm_head": false. A layer that is quantized
    // without settings of its own gets the default's written out.
    if (decision.isSkip())
      object.mutableObject().set(path, JSONValue(false));
    else
      object.mutableObject().set(path,
                                 quantizationKeys(decision.quantization().value_or(quantization)));
  }
  // Both keys get the same content, and each old value is replaced whole, so layer entries from an
  // earlier quantization do not linger.
  config.mutableObject().set("quantization", object);
  config.mutableObject().set("quantization_config", object);
  // The file's own layout, unnormalised: a {"__float__": ...} marker stays a marker, and a JSON5
  // Infinity literal is written back as one.
  JSONWriteOptions options = prettySorted();
  options.json5NonFinite = true;
  writeTextFile(file, writeJSON(config, options));
}

void updateModelConfigWithQuantization(const fs::path& directory, std::optional<int> bits,
                                       std::optional<int> groupSize, QuantizationMode mode) {
  updateModelConfigWithQuantization(directory, ModelConversionQuantization{bits, groupSize, mode},
                                    {});
}

void removeExistingModelWeights(const fs::path& directory) {
  // symlink_status does not follow links, so a dangling link counts as present and the iteration
  // below throws instead of passing it off as a missing folder.
  if (!fs::exists(fs::symlink_status(directory))) return;
  // Paths are collected first because it is unspecified whether a directory iterator notices
  // entries removed while it runs.
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    if (entry.is_directory()) continue;
    // The index needs its own test since its extension is just ".json". That test ignores case;
    // the shard extension must match exactly.
    if (entry.path().extension() == ".safetensors" ||
        unicode::asciiLowercase(name).ends_with(".safetensors.index.json"))
      doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) fs::remove(path);
}

}  // namespace corlith
