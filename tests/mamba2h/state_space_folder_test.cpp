// Tiny "mamba2" and "nemotron_h" folders (scripts/oracle/tiny_mamba2h.py) against transformers'
// logits for a 16-token prompt, and the prompt at once = in two calls = token by token, in the
// logits and in every cache's state. The "_q4" folders hold the same recipes in 4 bits.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/kv_cache.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
using test_models::promptArray;

// The folders are loaded as ordinary models and run on a stored prompt. One test compares a run
// without caches with the reference logits. The other takes a cached run over the whole prompt as
// its baseline, then replays the prompt through new caches in two pieces and one token at a time.
// It compares the logits at the matching positions and, once all tokens are consumed, the cache
// states.
const std::filesystem::path kData =
    std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/mamba2h/data";

const std::vector<std::string> kFolders = {
    "mamba2_n16_g1",    "mamba2_n32_g2",    "nemotron_h_all_blocks",    "nemotron_h_n16_g1",
    "mamba2_n16_g1_q4", "mamba2_n32_g2_q4", "nemotron_h_all_blocks_q4", "nemotron_h_n16_g1_q4"};

// One-token calls of a 4-bit folder take the kernels' other activation rounding.
float stepTolerance(const std::string& folder) {
  return folder.ends_with("_q4") ? test_models::kDecodePathTolerance : 1e-4f;
}

// The range is half-open, and the batch axis is kept so that the slice lines up with the logits of
// a shorter call.
mx::array positions(const mx::array& logits, int from, int to) {
  return mx::slice(logits, {0, from, 0}, {1, to, logits.shape(2)});
}

mx::array tokens(const std::vector<int>& prompt, int from, int to) {
  return promptArray(std::vector<int>(prompt.begin() + from, prompt.begin() + to));
}

void expectSameStates(const KVCacheList& a, const KVCacheList& b, float tolerance) {
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    auto sa = a[i]->state(), sb = b[i]->state();
    ASSERT_EQ(sa.size(), sb.size()) << "cache " << i;
    for (size_t s = 0; s < sa.size(); ++s) {
      // Shapes are checked first because broadcasting could otherwise hide a mismatch in the
      // subtraction.
      ASSERT_EQ(sa[s].shape(), sb[s].shape()) << "cache " << i << " slot " << s;
      EXPECT_LT(maxAbsDifference(sa[s], sb[s]), tolerance) << "cache " << i << " slot " << s;
    }
  }
}

class TinyStateSpace : public ::testing::TestWithParam<std::string> {};

TEST_P(TinyStateSpace, MatchesOracle) {
  auto ref = test_models::readReferenceLogits(kData / GetParam() / "reference_logits.json");
  auto loaded = loadTextModel(kData / GetParam());
  // The empty cache list makes this a single pass that keeps no state.
  auto logits = loaded.model->callAsFunction(promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(TinyStateSpace, AtOnceEqualsTwoCallsEqualsTokenByToken) {
  auto prompt =
      test_models::readReferenceLogits(kData / GetParam() / "reference_logits.json").prompt;
  auto loaded = loadTextModel(kData / GetParam());
  auto& model = *loaded.model;
  const int n = static_cast<int>(prompt.size());

  // This run needs caches too, since their final states are what the other two runs are held
  // against.
  auto whole = model.newCache(nullptr);
  auto full = model.callAsFunction(promptArray(prompt), whole);
  mx::eval(full);

  auto split = model.newCache(nullptr);
  // The second call starts from the states left after 9 tokens, so it fails if they are not
  // carried over.
  auto first = model.callAsFunction(tokens(prompt, 0, 9), split);
  auto second = model.callAsFunction(tokens(prompt, 9, n), split);
  EXPECT_LT(maxAbsDifference(first, positions(full, 0, 9)), stepTolerance(GetParam()));
  EXPECT_LT(maxAbsDifference(second, positions(full, 9, n)), stepTolerance(GetParam()));
  expectSameStates(whole, split, stepTolerance(GetParam()));

  auto stepwise = model.newCache(nullptr);
  for (int t = 0; t < n; ++t) {
    auto one = model.callAsFunction(tokens(prompt, t, t + 1), stepwise);
    EXPECT_LT(maxAbsDifference(one, positions(full, t, t + 1)), stepTolerance(GetParam()))
        << "position " << t;
  }
  // Compared only after the loop, when both cache lists have seen all n tokens.
  expectSameStates(whole, stepwise, stepTolerance(GetParam()));
}

// The folder name becomes the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Folders, TinyStateSpace, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
