// The tiny "gemma3n" folder of tests/gemma3n/data (scripts/oracle/tiny_gemma3n.py: 8 layers of
// which 4 KV-shared, two AltUp streams, sparse MLPs in the first two layers, a 6-token window,
// a multimodal checkpoint layout), 4-bit and float, against the oracle's logits for a 16-token
// prompt and 5 decode steps; and prompts fed in chunks against one forward call.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/gemma/gemma3n_text.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/prefill_parameters.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

std::filesystem::path folder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/gemma3n/data/gemma3n";
}

mx::array row(const std::vector<int>& tokens, size_t from, size_t to) {
  std::vector<int> part(tokens.begin() + from, tokens.begin() + to);
  return mx::array(part.data(), {1, static_cast<int>(part.size())}, mx::int32);
}

mx::array rows(const mx::array& a, int from, int to) {
  return mx::slice(a, {from, 0}, {to, a.shape(1)});
}

// The 16-token prompt in one call, then one call per decoded token: logits [21, vocab].
mx::array promptThenDecode(LanguageModel& model, const std::vector<int>& tokens,
                           KVCacheList& cache) {
  std::vector<mx::array> out{mx::take(model.callAsFunction(row(tokens, 0, 16), cache), 0, 0)};
  for (size_t i = 16; i < tokens.size(); ++i)
    out.push_back(mx::take(model.callAsFunction(row(tokens, i, i + 1), cache), 0, 0));
  return mx::concatenate(out, 0);
}

TEST(Gemma3nOracle, QuantizedAndFloatFoldersMatchOracleOverPromptAndDecode) {
  auto ref = test_models::readReferenceLogits(folder() / "reference_logits.json");
  ASSERT_EQ(ref.prompt.size(), 21u);
  test_support::ScratchFolder scratch;
  test_models::writeFloatTwin(folder(), scratch / "fp32");
  for (const auto& path : {folder(), scratch / "fp32"}) {
    SCOPED_TRACE(path.string());
    auto loaded = loadTextModel(path);
    auto cache = loaded.model->newCache(nullptr);
    ASSERT_EQ(cache.size(), 4u);
    auto logits = promptThenDecode(*loaded.model, ref.prompt, cache);
    ASSERT_EQ(logits.shape(), (mx::Shape{21, 256}));
    EXPECT_LT(maxAbsDifference(rows(logits, 0, 16), rows(ref.logits, 0, 16)), 1e-4f);
    EXPECT_LT(maxAbsDifference(rows(logits, 16, 21), rows(ref.logits, 16, 21)),
              test_models::kDecodePathTolerance);
    for (const auto& c : cache) EXPECT_EQ(c->offset(), 21);
  }
}

TEST(Gemma3nOracle, ChunkedPromptThenDecodeEqualsOneForward) {
  auto ref = test_models::readReferenceLogits(folder() / "reference_logits.json");
  auto loaded = loadTextModel(folder());
  auto& model = *loaded.model;
  auto whole = model.newCache(nullptr);
  auto full = mx::take(model.callAsFunction(row(ref.prompt, 0, 21), whole), 0, 0);

  // prepare runs nothing: the whole prompt comes back for the first step.
  auto cache = model.newCache(nullptr);
  auto prompt = mx::array(ref.prompt.data(), {16}, mx::int32);
  auto prepared = model.prepare(LMInput(prompt), cache, std::nullopt, PrefillParameters{});
  ASSERT_TRUE(prepared.isTokens());
  EXPECT_TRUE(mx::array_equal(prepared.tokens().tokens, prompt).item<bool>());
  EXPECT_EQ(cache[0]->offset(), 0);

  // Chunks of 5, 5 and 6 pass the 6-token window of the sliding caches, then 5 single steps.
  std::vector<mx::array> out;
  for (auto [a, b] :
       {std::pair{0, 5}, {5, 10}, {10, 16}, {16, 17}, {17, 18}, {18, 19}, {19, 20}, {20, 21}})
    out.push_back(mx::take(model.callAsFunction(row(ref.prompt, a, b), cache), 0, 0));
  EXPECT_LT(maxAbsDifference(mx::concatenate(out, 0), full), test_models::kDecodePathTolerance);
  EXPECT_LT(maxAbsDifference(full, ref.logits), 1e-4f);
}

}  // namespace
}  // namespace corlith
