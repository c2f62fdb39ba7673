// The size a model configuration implies, checked against what the weight files declare before
// any module is built: a config.json with a million layers or a hidden size of 10^9 is refused
// as a decoding error naming the key, instead of building a module tree that no weight backs.
//
// The check knows no family. It reads the keys most configurations share (layer count, hidden
// and intermediate sizes, vocabulary, head and expert counts, under their usual spellings) at
// the top level and in nested "*_config" objects, and derives a lower bound of the stored
// weights: one embedding, and per layer one matrix of the hidden size by the smallest width it
// names; one matrix for each width alone. The bound is generous on purpose (tied heads,
// optional tensors, quantized packing, a key a family ignores), so it refuses only configurations
// that are far off the weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/json/json_value.h"
#include "runtime/loading/weight_file_selection.h"

namespace corlith {

// What the safetensors headers of the weight files declare; read from the headers only.
struct DeclaredWeights {
  uint64_t bytes = 0;
  int64_t tensors = 0;
};

// The headers of `files`. A file whose header can't be read is checked as loading would check
// it, so its WeightLoadingError comes before any module is built.
DeclaredWeights declaredWeights(const std::vector<std::filesystem::path>& files);

// Allowance of the comparison: the implied lower bound may exceed the declared bytes by this
// factor plus this many bytes (so small configurations of folders without weights still build
// and report what they lack), and the layer count may exceed the declared tensor count by this
// many layers.
inline constexpr double kModelSizeTolerance = 2.0;
inline constexpr uint64_t kModelSizeSlackBytes = uint64_t(16) << 20;
inline constexpr int64_t kModelSizeSlackLayers = 64;

// Throws DecodingError::dataCorrupted(key, ...) naming the key (dotted for a nested object,
// "text_config.num_hidden_layers") whose value implies more than the weights declare.
void checkModelSize(const JSONValue& configuration, const DeclaredWeights& declared);

// The same for a model folder: config.json's text, the files weight loading would read.
void checkModelSize(const std::string& configuration, const std::filesystem::path& modelDirectory,
                    WeightFileSelection selection);

// A byte count as messages show it: "512 bytes", "1.5 GiB".
std::string formatBytes(double bytes);

}  // namespace corlith
