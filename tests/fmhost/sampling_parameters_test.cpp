// Sampling: the framework's modes in our terms, their resolution with the temperature, the
// parameters every mode starts from, and the usage record.
#include "fm-executor/sampling_parameters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fm-executor/response_events.h"
#include "platform/fm/custom_model/recording_channel.h"

namespace corlith {
namespace {

using FrameworkMode = fm::custom::GenerationOptions::SamplingMode;

TEST(SamplingParameters, ResolutionOfModeAndTemperature) {
  // Each row gives a mode and a requested temperature, then the expected temperature, top-p and
  // top-k in that order. An absent value means that the resolution has no opinion and leaves the
  // parameter alone.
  struct Case {
    std::optional<MLXSamplingMode> mode;
    std::optional<float> temperature;
    ResolvedSamplingParameters expected;
  };
  // Greedy replaces the requested 1.2 with 0, and nucleus(0.0) is treated the same way, so 0.8
  // becomes 0 and no top-p is set. Nucleus 1.5 passes through unclamped. A top-k of 0 or below
  // means no limit: topK(0) with 0.5 keeps just the temperature, and topK(-3) alone resolves to
  // nothing.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {std::nullopt, 0.7f, {0.7f, std::nullopt, std::nullopt}},
      {std::nullopt, -0.0f, {0.0f, std::nullopt, std::nullopt}},
      {MLXSamplingMode::greedy(), 1.2f, {0.0f, std::nullopt, std::nullopt}},
      {MLXSamplingMode::nucleus(0.9), 0.8f, {0.8f, 0.9f, std::nullopt}},
      {MLXSamplingMode::nucleus(0.0), 0.8f, {0.0f, std::nullopt, std::nullopt}},
      {MLXSamplingMode::nucleus(1.5), std::nullopt, {std::nullopt, 1.5f, std::nullopt}},
      {MLXSamplingMode::topK(40), std::nullopt, {std::nullopt, std::nullopt, 40}},
      {MLXSamplingMode::topK(0), 0.5f, {0.5f, std::nullopt, std::nullopt}},
      {MLXSamplingMode::topK(-3), std::nullopt, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ResolvedSamplingParameters r = resolveSamplingParameters(c.mode, c.temperature);
    EXPECT_EQ(r, c.expected) << "case " << i;
    // Equality cannot see the sign of zero, since -0.0f == 0.0f. The row that passes -0.0f needs
    // this separate check that the result is positive zero.
    if (r.temperature) {
      EXPECT_FALSE(std::signbit(*r.temperature)) << "case " << i;
    }
  }
}

TEST(SamplingParameters, ApplyingOverwritesOnlyWhatIsPresent) {
  GenerateParameters p;
  // Set by hand so that a write of an absent value would show. The resolved parameters carry a
  // top-k of 40 and nothing else, so temperature and top-p must survive.
  p.temperature = 0.6f;
  p.topP = 1.0f;
  ResolvedSamplingParameters{std::nullopt, std::nullopt, 40}.apply(p);
  EXPECT_EQ(p.temperature, 0.6f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 40);
}

TEST(SamplingParameters, FrameworkModesBecomeOurs) {
  EXPECT_EQ(samplingConfiguration(std::nullopt), std::nullopt);
  EXPECT_EQ(samplingConfiguration(FrameworkMode::greedy()),
            (MLXSamplingConfiguration{MLXSamplingMode::greedy(), {}}));
  // The argument's type picks the mode: the 64-bit integer 40 becomes top-k, while the double 0.9
  // below becomes nucleus. The second argument is the seed, which is carried over or stays absent.
  EXPECT_EQ(samplingConfiguration(FrameworkMode::random(int64_t{40}, 7)),
            (MLXSamplingConfiguration{MLXSamplingMode::topK(40), 7}));
  EXPECT_EQ(samplingConfiguration(FrameworkMode::random(0.9, std::nullopt)),
            (MLXSamplingConfiguration{MLXSamplingMode::nucleus(0.9), {}}));
  // A framework mode with no counterpart here gives the same answer as no mode, so the defaults
  // apply instead of a guess.
  EXPECT_EQ(samplingConfiguration(FrameworkMode::other()), std::nullopt);
}

TEST(SamplingParameters, TheParametersEveryModeStartsFrom) {
  // With neither temperature nor sampling given, the result shows the bare defaults, apart from
  // the token limit, which is the first argument. Changing a default changes generation wherever
  // nothing overrides it.
  GenerateParameters defaults = makeParameters(4096, std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.maxTokens, 4096);
  EXPECT_EQ(defaults.temperature, 0.6f);
  EXPECT_EQ(defaults.topP, 1.0f);
  EXPECT_EQ(defaults.topK, 0);
  EXPECT_EQ(defaults.minP, 0.0f);
  EXPECT_EQ(defaults.seed, std::nullopt);
  EXPECT_EQ(defaults.kvGroupSize, 64);
  EXPECT_EQ(defaults.quantizedKVStart, 0);
  // One check for several optionals: the expression is true as soon as one of them is set.
  EXPECT_FALSE(defaults.kvBits || defaults.maxKVSize || defaults.kvCache || defaults.kvScheme);
  EXPECT_FALSE(defaults.repetitionPenalty || defaults.presencePenalty || defaults.frequencyPenalty);
  EXPECT_FALSE(defaults.prefill.stepSize);
  EXPECT_EQ(defaults.prefill.chunking, PrefillParameters::Chunking::balanced);
  EXPECT_FALSE(defaults.prefill.progress);
  EXPECT_EQ(defaults.toolCallPolicy, (ToolCallPolicy{ToolCallRecoveryPolicy::conservative,
                                                     ToolCallValidationPolicy::permissive}));

  struct Case {
    std::optional<double> temperature;
    float expected;
  };
  // A negative temperature is raised to 0, and so is NaN, which a plain "less than zero" test
  // would let through because comparisons with NaN are false. 1.25 is exact in both double and
  // float, so it can be compared directly.
  for (const Case& c : {Case{-0.5, 0.0f}, Case{std::nan(""), 0.0f}, Case{1.25, 1.25f}}) {
    EXPECT_EQ(makeParameters(10, c.temperature, std::nullopt).temperature, c.expected);
  }

  // Top-k and seed come from the configuration. Neither argument gives a temperature, so the
  // default 0.6 stays.
  GenerateParameters topK =
      makeParameters(10, std::nullopt, MLXSamplingConfiguration{MLXSamplingMode::topK(40), 7});
  EXPECT_EQ(topK.topK, 40);
  EXPECT_EQ(topK.seed, 7u);
  EXPECT_EQ(topK.temperature, 0.6f);
  // Greedy beats an explicit temperature here too: the requested 0.9 ends as 0.
  EXPECT_EQ(
      makeParameters(10, 0.9, MLXSamplingConfiguration{MLXSamplingMode::greedy(), 3}).temperature,
      0.0f);
}

TEST(ResponseEvents, UsageCountsReasoningWithinTheGeneratedTokens) {
  GenerateCompletionInfo info;
  info.promptTokenCount = 120;
  info.cachedPromptTokenCount = 30;
  info.generationTokenCount = 80;
  // Prompt tokens and cached ones are counted apart and added for the total: 120 + 30 = 150, of
  // which 30 cached. Reasoning is part of the generated tokens, so a count of 95 is capped at the
  // 80 generated, while 12 stays as it is.
  EXPECT_EQ(makeUsage(info, 95), (UsageRecord{{150, 30}, {80, 80}}));
  EXPECT_EQ(makeUsage(info, 12), (UsageRecord{{150, 30}, {80, 12}}));
}

TEST(ResponseEvents, TheObserverSeesEachEventBeforeTheChannel) {
  fm::custom::RecordingChannel channel;
  std::vector<std::string> order;
  MLXLanguageModel::Executor::Observer observer =
      [&](const MLXLanguageModel::Executor::GenerationEvent& e) {
        // Records which alternative of the event variant arrived and how many events the channel
        // held at that moment. If the channel were written first, each number after "after" would
        // be one higher.
        order.push_back("observer " + std::to_string(e.value.index()) + " after " +
                        std::to_string(channel.events().size()));
      };
  // The observer is in force just while the closure runs. The emit after it reaches the channel
  // alone, so `order` ends with five entries and the channel with six lines.
  MLXLanguageModel::Executor::generationObserver().withValue(observer, [&] {
    emitMetadata(JSONObject{{"incompleteOutput", true}}, "R", channel);
    emitResponseText("hi", "R", channel);
    emitReasoningText("hm", "T", channel);
    emitToolCall("c1", "get", "{}", "C", channel);
    emitUsage(UsageRecord{{3, 0}, {2, 0}}, "R", channel);
  });
  emitResponseText("unobserved", "R", channel);
  // Response text and reasoning text both arrive as alternative 0, so the index does not tell them
  // apart; the channel lines below do, by their "event" member.
  EXPECT_EQ(order, (std::vector<std::string>{"observer 2 after 0", "observer 0 after 1",
                                             "observer 0 after 2", "observer 1 after 3",
                                             "observer 3 after 4"}));
  // Lines are compared as whole strings, so member order and explicit nulls count as well as
  // values. Each text or tool-call event is written with a token count of 1.
  std::vector<std::string> expected = {
      R"({"event":"response","entryID":"R","action":"updateMetadata","metadata":{"incompleteOutput":true}})",
      R"({"event":"response","entryID":"R","action":"appendText","text":"hi","segmentID":null,"tokenCount":1})",
      R"({"event":"reasoning","entryID":"T","action":"appendText","text":"hm","segmentID":null,"tokenCount":1})",
      R"({"event":"toolCalls","entryID":"C","action":"toolCall","id":"c1","name":"get","callAction":"appendArguments","arguments":"{}","tokenCount":1})",
      R"({"event":"response","entryID":"R","action":"updateUsage","input":{"totalTokenCount":3,"cachedTokenCount":0},"output":{"totalTokenCount":2,"reasoningTokenCount":0},"metadata":{}})",
      R"({"event":"response","entryID":"R","action":"appendText","text":"unobserved","segmentID":null,"tokenCount":1})",
  };
  EXPECT_EQ(channel.lines(), expected);
}

}  // namespace
}  // namespace corlith
