// Test helper: tiny model folders on disk (single file, sharded with an index, quantized), and
// raw safetensors bytes for malformed-file cases.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace corlith::test_support {

using ArrayMap = std::unordered_map<std::string, mlx::core::array>;
using TextMap = std::unordered_map<std::string, std::string>;

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeSafetensors(const std::filesystem::path& file, const ArrayMap& arrays,
                      const TextMap& metadata = {});

// Writes "model.safetensors" (shards == 1) or "model-0000i-of-0000n.safetensors" shards with
// "model.safetensors.index.json"; tensors are dealt to shards in name order.
void writeModelFolder(const std::filesystem::path& folder, const ArrayMap& weights, int shards = 1);

// Replaces "<layer>.weight" of each layer by its quantized form with "<layer>.scales" (and
// "<layer>.biases" for affine).
ArrayMap quantizeLayers(ArrayMap weights, const std::vector<std::string>& layers, int groupSize,
                        int bits, const std::string& mode = "affine");

// A file with the given 8-byte length field, header bytes and data bytes, as they are.
void writeRawFile(const std::filesystem::path& file, uint64_t headerLength,
                  const std::string& header, const std::string& data);

void writeText(const std::filesystem::path& file, const std::string& text);

}  // namespace corlith::test_support
