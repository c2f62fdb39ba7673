// The committed tiny latent-attention folders (tests/mla/data/<name>/, written by
// scripts/oracle/tiny_mla.py) with the oracle's logits, and float twins of the quantized ones.
#pragma once

#include <mlx/array.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corlith::test_mla {

std::filesystem::path folder(const std::string& name);
std::vector<std::string> folderNames();
// Whether the folder's config.json has "quantization" (its float twin then exists).
bool isQuantized(const std::string& name);

// The same model with float32 weights (quantized ones dequantized) and no "quantization".
void writeFloatTwin(const std::filesystem::path& quantizedFolder,
                    const std::filesystem::path& target);

struct Reference {
  mlx::core::array prompt;  // int32 [1, 16]
  mlx::core::array logits;  // float32 [16, vocab]
};
Reference reference(const std::string& name);

float maxAbsDifference(const mlx::core::array& a, const mlx::core::array& b);

}  // namespace corlith::test_mla
