/*
 * Checks how reasoning settings and tool call formats are chosen for a model id. A resolver
 * answers or declines each lookup, the registry asks its resolvers from newest to oldest, and the
 * `resolve` functions put an explicit configuration value before the registry and the model
 * class's default after it. Small resolvers defined here give fixed answers or call back into the
 * registry, which shows the order of precedence and that lookups and registrations may overlap.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/input/chat_conventions_registry.h"

namespace corlith {
namespace {

struct Case {
  const char* modelId;
  bool alwaysOn;
};

TEST(DeepSeekR1Conventions, RecognisesModelIdsByText) {
  // The accepted ids contain "deepseek-r1" or "r1-distill" in some mix of upper and lower case.
  // The hyphen counts: an underscore, a space or nothing in its place is no match.
  const Case cases[] = {
      {"models/DeepSeek-R1-Distill-Qwen-7B", true},
      {"any/parent/r1-DISTILL-llama", true},
      {"deepseek-ai/DeepSeek-R1", true},
      {"deepseek-ai/deepseek-r1-0528-more-text", true},
      {"mlx-community/deepseek_r1", false},
      {"somebody/R1Distill-Qwen", false},
      {"somebody/r1 distill", false},
      {"Qwen/Qwen2.5-7B-Instruct", false},
  };
  DeepSeekR1ConventionsResolver resolver;
  for (const auto& c : cases) {
    // The model type varies, even to empty, while the expected answer stays the same: only the id
    // decides.
    for (const char* type : {"qwen2", "llama", ""}) {
      auto answer = resolver.reasoningConfig(c.modelId, type);
      ASSERT_EQ(answer.has_value(), c.alwaysOn) << c.modelId << " " << type;
      if (answer) {
        EXPECT_EQ(*answer, ReasoningConfig::alwaysOnThinking());
      }
      EXPECT_FALSE(resolver.toolCallFormat(c.modelId, type)) << c.modelId;
    }
  }
}

TEST(DeepSeekR1Conventions, PresetHoldsThinkTagsAlwaysOn) {
  const auto& preset = ReasoningConfig::alwaysOnThinking();
  EXPECT_EQ(preset.startDelimiter, "<think>");
  EXPECT_EQ(preset.endDelimiter, "</think>");
  EXPECT_EQ(preset.promptStrategy, ReasoningPromptStrategy::alwaysOn());
  EXPECT_TRUE(preset.implicitEndDelimiters.empty());
  EXPECT_FALSE(preset.budgetTransition);
  EXPECT_FALSE(preset.isSpecialToken);
}

TEST(ChatConventionsRegistry, SharedRegistryGivesTheDeepSeekPresetAndNoToolFormat) {
  auto& shared = ChatConventionsRegistry::shared();
  // Both calls must give the same object, or a resolver registered through one would be missing
  // from the other.
  EXPECT_EQ(&shared, &ChatConventionsRegistry::shared());
  auto reasoning = shared.reasoningConfig("models/DeepSeek-R1-Distill-Qwen-7B", "qwen2");
  ASSERT_TRUE(reasoning);
  EXPECT_EQ(*reasoning, ReasoningConfig::alwaysOnThinking());
  EXPECT_FALSE(shared.toolCallFormat("models/DeepSeek-R1-Distill-Qwen-7B", "qwen2"));
  EXPECT_FALSE(shared.reasoningConfig("Qwen/Qwen3-8B", "qwen3"));
}

// Answers only for one id, and only the lookups it was given values for.
struct FixedResolver : ChatConventionsResolving {
  std::string id;
  std::optional<ToolCallFormatName> format;
  std::optional<ReasoningConfig> reasoning;
  std::optional<ToolCallFormatName> toolCallFormat(const std::string& modelId,
                                                   const std::string&) const override {
    // An unset value also comes back as no answer, so one resolver can answer one lookup and
    // decline the other.
    return modelId == id ? format : std::nullopt;
  }
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string&) const override {
    return modelId == id ? reasoning : std::nullopt;
  }
};

// Differs from the DeepSeek preset in its delimiters and strategy, so a comparison shows which
// source supplied the answer.
ReasoningConfig customReasoning() {
  return {
      "<reason>",   "</reason>",  ReasoningPromptStrategy::templateFlag("enable_thinking", true),
      {"<answer>"}, std::nullopt, true};
}

TEST(ChatConventionsRegistry, NewestAnsweringResolverWinsPerLookup) {
  // The id also matches the built-in DeepSeek resolver, so both resolvers compete for it.
  const std::string id = "org/DeepSeek-R1-Custom";
  ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});

  auto formatOnly = std::make_shared<FixedResolver>();
  formatOnly->id = id;
  formatOnly->format = "xml_function";
  registry.registerResolver(formatOnly);
  // A newer resolver without a reasoning answer leaves the DeepSeek preset in place.
  EXPECT_EQ(registry.toolCallFormat(id, "qwen2"), ToolCallFormatName("xml_function"));
  // The newer resolver declines this lookup, and the search goes on to the older one.
  EXPECT_EQ(registry.reasoningConfig(id, "qwen2"), ReasoningConfig::alwaysOnThinking());

  auto reasoningOnly = std::make_shared<FixedResolver>();
  reasoningOnly->id = id;
  reasoningOnly->reasoning = customReasoning();
  registry.registerResolver(reasoningOnly);
  EXPECT_EQ(registry.reasoningConfig(id, "qwen2"), customReasoning());
  // The newest resolver has no format, so the answer still comes from the one registered before
  // it. Precedence is settled for each lookup, not for each resolver.
  EXPECT_EQ(registry.toolCallFormat(id, "qwen2"), ToolCallFormatName("xml_function"));
  // Other ids still reach the oldest resolver.
  EXPECT_EQ(registry.reasoningConfig("x/deepseek-r1", ""), ReasoningConfig::alwaysOnThinking());
}

TEST(ChatConventionsRegistry, EmptyRegistryAnswersNothing) {
  ChatConventionsRegistry registry;
  EXPECT_FALSE(registry.toolCallFormat("deepseek-ai/DeepSeek-R1", "deepseek_v3"));
  EXPECT_FALSE(registry.reasoningConfig("deepseek-ai/DeepSeek-R1", "deepseek_v3"));
}

TEST(ChatConventionsRegistry, ConfigurationValuesComeFirstThenRegistryThenModelClass) {
  ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  const std::string id = "models/DeepSeek-R1-Distill-Qwen-7B";
  EXPECT_EQ(resolveReasoningConfig(customReasoning(), registry, id, "qwen2", std::nullopt),
            customReasoning());
  // The registry knows this id, so the model class's default is not used; for "Qwen/Qwen2" below
  // it declines and the default applies.
  EXPECT_EQ(resolveReasoningConfig(std::nullopt, registry, id, "qwen2", customReasoning()),
            ReasoningConfig::alwaysOnThinking());
  EXPECT_EQ(
      resolveReasoningConfig(std::nullopt, registry, "Qwen/Qwen2", "qwen2", customReasoning()),
      customReasoning());
  EXPECT_EQ(resolveToolCallFormat(ToolCallFormatName("json"), registry, id, "qwen2", "pythonic"),
            ToolCallFormatName("json"));
  // The DeepSeek resolver never supplies a tool format, so even a matching id falls through to the
  // model class's "pythonic".
  EXPECT_EQ(resolveToolCallFormat(std::nullopt, registry, id, "qwen2", "pythonic"),
            ToolCallFormatName("pythonic"));
}

// A resolver that consults the registry itself must not deadlock: resolvers run outside the lock.
struct ReentrantResolver : ChatConventionsResolving {
  // Does not own the registry. The registry holds this resolver, so an owning pointer back would
  // form a cycle.
  ChatConventionsRegistry* registry = nullptr;
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string& type) const override {
    // This also ends the recursion: the nested lookup below asks for another id, which this
    // resolver declines when its turn comes.
    if (modelId != "alias/model") return std::nullopt;
    // Registering in the middle of a lookup changes the list that the outer call is working
    // through, so that call must not depend on the live list.
    registry->registerResolver(std::make_shared<DeepSeekR1ConventionsResolver>());
    return registry->reasoningConfig("deepseek-r1", type);
  }
};

TEST(ChatConventionsRegistry, ResolversMayUseTheRegistryAndRegistrationIsThreadSafe) {
  ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  auto reentrant = std::make_shared<ReentrantResolver>();
  reentrant->registry = &registry;
  registry.registerResolver(reentrant);
  EXPECT_EQ(registry.reasoningConfig("alias/model", ""), ReasoningConfig::alwaysOnThinking());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The base class answers nothing, so the 800 resolvers added by the four threads only
        // lengthen the search, and the DeepSeek preset must still be found behind them.
        registry.registerResolver(std::make_shared<ChatConventionsResolving>());
        EXPECT_EQ(registry.reasoningConfig("a/DeepSeek-R1", ""),
                  ReasoningConfig::alwaysOnThinking());
      }
    });
  }
  // The threads use the registry by reference, so they have to finish before it goes out of scope.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace corlith
