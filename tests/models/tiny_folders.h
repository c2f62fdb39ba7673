// The committed tiny model folders (tests/models/data/<name>/: 4-bit weights on the 4-bit
// grid, with the oracle's reference logits) and their float twins rebuilt by dequantizing.
#pragma once

#include <mlx/array.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corlith::test_models {

std::filesystem::path dataFolder();
std::filesystem::path tinyFolder(const std::string& name);
std::vector<std::string> tinyFolderNames();

// Writes into `target` the same model with float32 weights (the quantized ones dequantized)
// and a config.json without "quantization".
void writeFloatTwin(const std::filesystem::path& quantizedFolder,
                    const std::filesystem::path& target);

struct ReferenceLogits {
  std::vector<int> prompt;
  mlx::core::array logits;  // [positions, vocab] float32
};
ReferenceLogits referenceLogits(const std::string& name);
// A reference_logits.json file anywhere ({"prompt": [...], "logits": [[...], ...]}).
ReferenceLogits readReferenceLogits(const std::filesystem::path& file);

float maxAbsDifference(const mlx::core::array& a, const mlx::core::array& b);

}  // namespace corlith::test_models
