// The committed tiny model folders (tests/models/data/<name>/: 4-bit weights on the 4-bit
// grid, with the oracle's reference logits) and their float twins rebuilt by dequantizing.
#pragma once

#include <mlx/array.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corlith {
class LLMModel;
}

namespace corlith::test_models {

std::filesystem::path dataFolder();
std::filesystem::path tinyFolder(const std::string& name);
std::vector<std::string> tinyFolderNames();
// The "name" of every recipe of a recipes.json file (a family's own data folder), in order.
std::vector<std::string> recipeNames(const std::filesystem::path& recipesFile);
// Token ids as a [1, n] int32 batch.
mlx::core::array promptArray(const std::vector<int>& prompt);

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

// Few-row quantized products (decode steps) round their activations to int16 while many-row
// ones (a prompt) keep float32, so one 4-bit model's logits differ between a prompt position
// and the same position decoded by up to a few 1e-4. A cache fault shows far above this.
constexpr float kDecodePathTolerance = 1e-3f;

// The folder as stored and its float twin both give the logits of <folder>/reference_logits.json
// for its 16-token prompt (max |Δ| < 1e-4, vocabulary 256). Reports through gtest assertions.
void expectFolderAndFloatTwinMatchOracle(const std::filesystem::path& folder);

// Chunked prefill of the first 12 tokens of a 16-token prompt (step 5: chunks 5, 5, 1 leaving
// one token), then one token per step: every position's logits equal the full forward's
// (max |Δ| < 1e-4), and the cache of `offsetLayer` (each child of a CacheList) ends holding all
// 16 positions.
// Reports through gtest assertions.
void expectPrefillThenDecodeEqualsFullForward(LLMModel& model, const std::vector<int>& prompt,
                                              size_t offsetLayer = 0);

// A family's committed folders (tests/<family>/data/<name>/, written by its oracle script):
// the float twin loaded matches the oracle's logits for its prompt (max |Δ| < 1e-4).
void expectFloatTwinMatchesReference(const std::filesystem::path& quantizedFolder);
// Converting the float twin to 4 bits writes the model's own layout; loading the result must
// compute what the converted model did (a second conversion on reload would show).
void expectConvertedFolderReloadsAsConverted(const std::filesystem::path& quantizedFolder);
// Greedy generation of `steps` tokens after the first 8 prompt tokens through the engine's
// token iterator, with plain and with 8-bit attention caches, follows the argmax of the full
// forward (the quantized run only for its first token, 8-bit keys may move a later near tie).
void expectGreedyGenerationFollowsFullForward(const std::filesystem::path& folder, int steps);

}  // namespace corlith::test_models
