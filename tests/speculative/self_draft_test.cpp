// A model as its own draft (one model object, two caches): every draft must be accepted, and the
// tokens must be those of plain greedy decoding. This is the case where a verification pass that
// computed its positions differently from single-token steps (other kernels, other rounding)
// would show up as a rejected draft. On the tiny test model always, and on the real SmolLM2
// folder when it is there.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <filesystem>

#include "models/text_model_loading.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/token_iterator.h"
#include "speculative/speculative_test_support.h"
#include "speculative/support/model_pair.h"

using namespace corlith;
namespace mx = mlx::core;

namespace {

using corlith::test_speculative::drain;

std::filesystem::path smollm2Folder() {
  if (const char* dir = std::getenv("CORLITH_SMOLLM2_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache/corlith/models/smollm2-135m-instruct";
}

void expectSelfDraftMatchesPlain(const std::shared_ptr<LanguageModel>& model,
                                 const mx::array& prompt, int64_t limit) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = limit;
  TokenIterator plain(LMInput(prompt), model, std::optional<KVCacheList>(), std::nullopt,
                      parameters);
  const auto expected = drain(plain);
  ASSERT_EQ(expected.size(), static_cast<size_t>(limit));
  for (int64_t n : {2, 4}) {
    SCOPED_TRACE(std::to_string(n) + " drafts per round");
    SpeculativeTokenIterator it(LMInput(prompt), model, model, std::nullopt, std::nullopt,
                                std::nullopt, parameters, n);
    EXPECT_EQ(drain(it), expected);
    auto t = it.speculativeDecodingTelemetry();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->acceptedDraftTokenCount, t->draftTokenCount);
    // All accepted: every round but the last settles n + 1 tokens.
    EXPECT_EQ(t->roundCount, (limit + n) / (n + 1));
  }
}

}  // namespace

TEST(SelfDraft, EveryDraftAcceptedAndTokensArePlainGreedy) {
  expectSelfDraftMatchesPlain(test_speculative::modelPair().main, test_speculative::promptArray(),
                              20);

  auto folder = smollm2Folder();
  if (!std::filesystem::exists(folder / "model.safetensors"))
    GTEST_SKIP() << "no model folder at " << folder;
  auto model = loadTextModel(folder).model;
  std::vector<int> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(1 + (i * 389) % 9000);
  mx::array prompt(ids.data(), {static_cast<int>(ids.size())}, mx::int32);
  expectSelfDraftMatchesPlain(model, prompt, 24);
}
