/*
 * Builds model folders on disk from arrays held in memory. writeModelFolder sends tensors through
 * writeSafetensors and, when sharding, records in an index which file holds each name.
 * quantizeLayers works on the weight map alone, so it is called before the map is written.
 * writeRawFile bypasses the MLX writer, so length, header and data may contradict one another.
 */
#include "tests/support/model_folder.h"

#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "tests/support/temp_names.h"

namespace corlith::test_support {

namespace fs = std::filesystem;
namespace mx = mlx::core;

ScratchFolder::ScratchFolder() : path_(uniqueTempPath("corlith-test")) {
  fs::create_directories(path_);
}

// The error_code overload keeps a failed removal from throwing out of the destructor, which would
// end the process.
ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeSafetensors(const fs::path& file, const ArrayMap& arrays, const TextMap& metadata) {
  mx::save_safetensors(file.string(), arrays, metadata);
}

void writeModelFolder(const fs::path& folder, const ArrayMap& weights, int shards) {
  fs::create_directories(folder);
  if (shards <= 1) {
    writeSafetensors(folder / "model.safetensors", weights);
    return;
  }
  std::vector<std::string> names;
  for (const auto& [k, _] : weights) names.push_back(k);
  // An unordered_map has no fixed iteration order; sorting makes the split the same on each run.
  std::sort(names.begin(), names.end());
  std::vector<ArrayMap> parts(shards);
  std::string index = "{\"metadata\": {}, \"weight_map\": {";
  for (size_t i = 0; i < names.size(); ++i) {
    // Gives contiguous, nearly equal runs: 5 names over 2 shards go to 0, 0, 0, 1, 1. As i stays
    // below names.size(), the result stays below shards.
    int shard = static_cast<int>(i * shards / names.size());
    parts[shard].insert_or_assign(names[i], weights.at(names[i]));
    char file[64];
    std::snprintf(file, sizeof file, "model-%05d-of-%05d.safetensors", shard + 1, shards);
    index += (i ? ", \"" : "\"") + names[i] + "\": \"" + file + "\"";
  }
  index += "}}";
  for (int s = 0; s < shards; ++s) {
    char file[64];
    std::snprintf(file, sizeof file, "model-%05d-of-%05d.safetensors", s + 1, shards);
    writeSafetensors(folder / file, parts[s]);
  }
  writeText(folder / "model.safetensors.index.json", index);
}

// The map is taken by value, so the caller's stays as it was. A layer without a weight entry makes
// at() throw.
ArrayMap quantizeLayers(ArrayMap weights, const std::vector<std::string>& layers, int groupSize,
                        int bits, const std::string& mode) {
  for (const auto& layer : layers) {
    auto q = mx::quantize(weights.at(layer + ".weight"), groupSize, bits, mode);
    weights.insert_or_assign(layer + ".weight", q[0]);
    weights.insert_or_assign(layer + ".scales", q[1]);
    if (q.size() > 2) weights.insert_or_assign(layer + ".biases", q[2]);
  }
  return weights;
}

void writeRawFile(const fs::path& file, uint64_t headerLength, const std::string& header,
                  const std::string& data) {
  std::ofstream out(file, std::ios::binary);
  unsigned char len[8];
  // Least significant byte first, as safetensors stores it: 258 becomes 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(headerLength >> (8 * i));
  out.write(reinterpret_cast<const char*>(len), 8);
  out << header << data;
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

}  // namespace corlith::test_support
