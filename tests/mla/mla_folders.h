// The committed tiny latent-attention folders (tests/mla/data/<name>/, written by
// scripts/oracle/tiny_mla.py) with the oracle's logits, and float twins of the quantized ones.
#pragma once

#include <mlx/array.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corlith {
class LLMModel;
}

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

// Chunked prefill of the first 12 tokens of a [1, 16] prompt (chunks of 5, 5 and 1, one token
// left for the first step), then one token a step: each step's logits equal the full forward's
// within 1e-4 (gtest expectations).
void expectPrefillThenDecodeEqualsFullForward(LLMModel& model, const mlx::core::array& prompt);

}  // namespace corlith::test_mla
