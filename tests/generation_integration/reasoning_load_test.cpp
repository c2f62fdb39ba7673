// Reasoning settings and message generators settled by a real load of a tiny folder: the
// caller's settings win, then the conventions registry (by the folder's name), then the model
// class; only a caller's own generator is recorded in the loaded configuration.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "generation/piece_tokenizer.h"
#include "models/llm_model_factory.h"
#include "models/llm_registry.h"
#include "models/llm_user_input_processor.h"
#include "models/qwen3.h"
#include "models/tiny_folders.h"
#include "runtime/generation/thinking_budget.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/lm_input.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// The delimiters are ids 250 to 252 of the tiny models' 256-token vocabulary.
class DelimiterPieceLoader : public TokenizerLoader {
 public:
  // The directory is ignored: each tiny folder gets this same vocabulary, whatever tokenizer files
  // it holds.
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    std::vector<std::string> pieces;
    // The numbered pieces take ids 0 to 249, so the delimiters appended next land on 250, 251 and
    // 252. Changing this count moves them, and the budget test below hard-codes 250 and 251.
    for (int i = 0; i < 250; ++i) pieces.push_back("#" + std::to_string(i) + ";");
    pieces.insert(pieces.end(), {"<think>", "</think>", "<tool_call>"});
    return std::make_shared<test_generation::PieceTokenizer>(pieces);
  }
};

// Each test gets its own scratch folder, so one tiny model can be written under several names
// without the tests meeting each other's files.
class ReasoningLoad : public ::testing::Test {
 protected:
  // The last path component is the name the conventions registry sees, so the caller picks it
  // independently of the weights: "qwen3_untied" can be stored as a DeepSeek distill.
  std::filesystem::path folder(const std::string& tiny, const std::string& name) {
    auto target = scratch / "models" / name;
    test_models::writeFloatTwin(test_models::tinyFolder(tiny), target);
    return target;
  }
  // Takes an already resolved configuration so that a test can set its reasoning settings or
  // message generator before the load.
  ModelContext load(const ResolvedModelConfiguration& resolved) {
    return factory._load(resolved, loader);
  }
  test_support::ScratchFolder scratch;
  DelimiterPieceLoader loader;
  const LLMModelFactory& factory = *LLMModelFactory::shared();
};

TEST_F(ReasoningLoad, RegistryThenModelClassThenNothing) {
  struct Case {
    const char* tiny;
    const char* name;
    std::optional<ReasoningConfig> expected;
  };
  // The pairs separate the two sources: one tiny model under two names shows the name deciding,
  // and two models under distill names show the registry answering for either class.
  const Case cases[] = {
      // The model class's own settings.
      {"qwen3_untied", "Qwen3-tiny", qwen3ReasoningConfig()},
      // The name wins over the Qwen3 class: the conventions registry is asked first.
      {"qwen3_untied", "DeepSeek-R1-Distill-Qwen-1.5B", ReasoningConfig::alwaysOnThinking()},
      {"llama_tied", "DeepSeek-R1-Distill-Llama-8B", ReasoningConfig::alwaysOnThinking()},
      {"llama_tied", "tiny-llama", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = load(ResolvedModelConfiguration(folder(c.tiny, c.name)));
    // The result is checked in two places, the loaded configuration and the one the input
    // processor reports, because both must agree on the delimiters.
    EXPECT_EQ(context.configuration.reasoningConfig, c.expected);
    auto* processor = dynamic_cast<const LLMUserInputProcessor*>(context.processor.get());
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->configuration().reasoningConfig, c.expected);
  }
}

TEST_F(ReasoningLoad, CallersSettingsStand) {
  // This name matches the registry and the model class has settings too, so the caller's value has
  // two rivals to beat. Its "<r>" delimiters make it differ from both.
  ResolvedModelConfiguration resolved(folder("qwen3_untied", "DeepSeek-R1-Distill-Qwen-1.5B"));
  auto own = ReasoningConfig::make("<r>", "</r>", ReasoningPromptStrategy::none(), false);
  resolved.reasoningConfig = own;
  EXPECT_EQ(load(resolved).configuration.reasoningConfig, own);
}

TEST_F(ReasoningLoad, OnlyTheCallersGeneratorIsRecorded) {
  ResolvedModelConfiguration resolved(folder("llama_tied", "tiny-llama"));
  auto chosen = load(resolved);
  // With no generator given, the load still picks one for the processor but leaves the
  // configuration's field empty.
  EXPECT_FALSE(chosen.configuration.messageGenerator);
  auto* processor = dynamic_cast<const LLMUserInputProcessor*>(chosen.processor.get());
  ASSERT_TRUE(processor && processor->messageGenerator());

  auto own = std::make_shared<const NoSystemMessageGenerator>();
  resolved.messageGenerator = own;
  auto context = load(resolved);
  EXPECT_EQ(context.configuration.messageGenerator, own);
  // Looked up again, since the earlier pointer belongs to the first context's processor.
  processor = dynamic_cast<const LLMUserInputProcessor*>(context.processor.get());
  ASSERT_TRUE(processor);
  EXPECT_EQ(processor->messageGenerator(), own);
}

TEST_F(ReasoningLoad, ThinkingBudgetActsOnTheLoadedSettings) {
  auto context = load(ResolvedModelConfiguration(folder("qwen3_untied", "Qwen3-tiny")));
  ASSERT_TRUE(context.configuration.reasoningConfig);
  // A budget of zero with an immediate transition leaves no room for reasoning tokens, so the end
  // delimiter is due as the very first token.
  auto components = applyingThinkingBudget(
      {}, ThinkingBudgetConfiguration(0, 0, ReasoningBudgetTransition::immediate()),
      *context.configuration.reasoningConfig, context.tokenizer);
  std::vector<int> prompt{3, 1, 4, 1, 5, 250};  // the prompt opens the reasoning block
  LMInput input(mx::array(prompt.data(), {static_cast<int>(prompt.size())}, mx::int32));
  GenerateParameters p;
  // Temperature 0 picks the likeliest token, so neither iterator depends on random sampling.
  p.temperature = 0;
  p.maxTokens = 6;
  TokenIterator budgeted(input, context.model, std::nullopt, std::nullopt, p, components);
  EXPECT_EQ(budgeted.next(), std::optional<int>(251));  // the end delimiter, forced
  // The control run: same model, prompt and parameters but no budget components. Its first token
  // must not be 251, or the check above would prove nothing.
  TokenIterator free(input, context.model, std::nullopt, std::nullopt, p);
  EXPECT_NE(free.next(), std::optional<int>(251));
  // Waits for work still queued on the default stream before the iterators and the model go out of
  // scope.
  mx::synchronize();
}

TEST(ModelConfigurationGenerator, KeptThroughResolutionAndComparedByType) {
  auto a = ModelConfiguration::directory("/models/org/m");
  auto b = a;
  // Only one side has a generator here, which is enough to make the configurations unequal.
  a.messageGenerator = std::make_shared<const NoSystemMessageGenerator>();
  EXPECT_NE(a, b);
  b.messageGenerator = std::make_shared<const NoSystemMessageGenerator>();
  EXPECT_EQ(a, b);  // two generators of one type
  b.messageGenerator = std::make_shared<const DefaultMessageGenerator>();
  EXPECT_NE(a, b);
  a.reasoningConfig = ReasoningConfig::alwaysOnThinking();
  auto resolved = a.resolved("/local/m", "/local/m");
  EXPECT_EQ(resolved.messageGenerator, a.messageGenerator);
  EXPECT_EQ(resolved.reasoningConfig, ReasoningConfig::alwaysOnThinking());
  EXPECT_NE(a.resolved("/local/m", "/local/m"), b.resolved("/local/m", "/local/m"));
}

}  // namespace
}  // namespace corlith
