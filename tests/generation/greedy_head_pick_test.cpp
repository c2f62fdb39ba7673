// Greedy decoding with nothing between the head and the pick: the token iterator picks inside
// the head's product (runtime/nn/row_argmax.h) on the prompt's tail and every step, and its
// tokens are the oracle's (float weights) and those of the unfused pick (the committed 4-bit
// folders, tied and untied heads). A processor or another sampler keeps the full row.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>
#include <string>
#include <vector>

#include "models/text_model_loading.h"
#include "runtime/generation/logit_processor.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/nn/row_argmax.h"
#include "tests/models/tiny_folders.h"
#include "tiny_generation_model.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// The same pick as ArgMaxSampler, as a sampler of another type: the iterator gives it the row.
class RowArgMaxSampler : public ArgMaxSampler {};

// Hands the row on unchanged.
class PassingProcessor : public LogitProcessor {
 public:
  void prompt(const mx::array&) override {}
  mx::array process(const mx::array& logits) override { return logits; }
  void didSample(const mx::array&) override {}
  std::unique_ptr<LogitProcessor> copy() const override {
    return std::make_unique<PassingProcessor>();
  }
};

struct GreedyRun {
  std::vector<int> tokens;
  std::size_t fused = 0;  // picks made inside the head
};

GreedyRun greedy(std::shared_ptr<LanguageModel> model, const std::vector<int>& prompt, int count,
                 std::shared_ptr<LogitSampler> sampler, std::unique_ptr<LogitProcessor> processor) {
  GreedyRun run;
  const std::size_t before = nn::fusedArgmaxCount();
  {
    TokenIterator it(
        LMInput(mx::array(prompt.data(), {static_cast<int>(prompt.size())}, mx::int32)),
        std::move(model), std::nullopt, std::nullopt, std::move(processor), std::move(sampler),
        PrefillParameters{}, count);
    while (auto t = it.next()) run.tokens.push_back(*t);
  }
  mx::synchronize();
  run.fused = nn::fusedArgmaxCount() - before;
  return run;
}

TEST(GreedyHeadPick, FloatModelsGiveTheOraclesTokens) {
  const int count = 12;
  for (const std::string name : {"llama_tied", "qwen3_untied"}) {
    SCOPED_TRACE(name);
    auto ref = test_generation::greedyReference(name);
    auto model = test_generation::tinyFloatModel(name);
    const std::vector<int> expected(ref.tokens.begin(), ref.tokens.begin() + count);
    GreedyRun fused = greedy(model, ref.prompt, count, std::make_shared<ArgMaxSampler>(), nullptr);
    EXPECT_EQ(fused.tokens, expected);
    // The prompt's tail and every step, one ahead of the last token.
    EXPECT_EQ(fused.fused, static_cast<std::size_t>(count + 1));
    GreedyRun plain =
        greedy(model, ref.prompt, count, std::make_shared<RowArgMaxSampler>(), nullptr);
    EXPECT_EQ(plain.tokens, expected);
    EXPECT_EQ(plain.fused, 0u);
    GreedyRun processed = greedy(model, ref.prompt, count, std::make_shared<ArgMaxSampler>(),
                                 std::make_unique<PassingProcessor>());
    EXPECT_EQ(processed.tokens, expected);
    EXPECT_EQ(processed.fused, 0u);
  }
}

TEST(GreedyHeadPick, QuantizedModelsPickAsTheUnfusedPick) {
  const int count = 24;
  for (const std::string name : {"llama_tied", "qwen3_untied", "mistral_untied"}) {
    SCOPED_TRACE(name);
    auto model = loadTextModel(test_models::tinyFolder(name)).model;
    const auto prompt = test_models::referenceLogits(name).prompt;
    GreedyRun fused = greedy(model, prompt, count, std::make_shared<ArgMaxSampler>(), nullptr);
    GreedyRun plain = greedy(model, prompt, count, std::make_shared<RowArgMaxSampler>(), nullptr);
    ASSERT_EQ(fused.tokens.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(fused.tokens, plain.tokens);
    EXPECT_EQ(fused.fused, static_cast<std::size_t>(count + 1));
    EXPECT_EQ(plain.fused, 0u);
  }
}

}  // namespace
}  // namespace corlith
