// Requests through the executor over a tiny random Qwen3 (byte-level vocabulary, a template
// with a thinking flag) and a scripted model whose greedy output is fixed.
#include <gtest/gtest.h>

#include <thread>

#include "fm-executor/executor/mode_dispatch.h"
#include "fm-executor/executor/request_handling.h"
#include "fm-executor/tool_calling.h"
#include "platform/fm/custom_model/language_model_error.h"
#include "platform/fm/custom_model/transcript_builder.h"
#include "platform/json/json.h"
#include "request_fixtures.h"
#include "runtime/tools/rejected_tool_call.h"

namespace corlith::test_fmexec {
namespace {

namespace fmc = fm::custom;
using Capability = MLXLanguageModel::Capability;
using Request = fmc::LanguageModelExecutorGenerationRequest;
using ToolMode = fmc::GenerationOptions::ToolCallingMode;

// "<|im_start|>user\n…<|im_end|>\n<|im_start|>assistant\n": the three markers are one token
// each, every other byte one token.
int64_t renderedPromptTokens(const std::string& userText) {
  return 3 + static_cast<int64_t>(std::string("user\n").size() + userText.size() + 1 +
                                  std::string("assistant\n").size());
}

TEST(PlainMode, MetadataTextEventsThenUsage) {
  // Thinking can be switched off, so without .reasoning the flag renders false (no "<think>").
  MLXLanguageModel model = folderModel(qwenFolder(), {}, thinkFlag(true));
  Request request = promptRequest("Hello");
  Outcome o = respond(model, request);
  ASSERT_FALSE(o.error) << errorText(o);
  expectRequestMetadataFirst(o, request);
  EXPECT_EQ(o.lines.front()["metadata"]["modelID"].asString(), "models/tiny-qwen3");
  const std::string entry = o.lines.front()["entryID"].asString();
  EXPECT_EQ(entry.size(), 36u);
  ASSERT_GE(o.lines.size(), 2u);
  for (size_t i = 1; i + 1 < o.lines.size(); ++i) {
    EXPECT_EQ(action(o.lines[i]), "appendText");
    EXPECT_EQ(o.lines[i]["tokenCount"].asInt(), 1);
    EXPECT_TRUE(o.lines[i]["segmentID"].isNull());
    EXPECT_EQ(o.lines[i]["entryID"].asString(), entry);
  }
  const JSONValue& usage = o.lines.back();
  EXPECT_EQ(action(usage), "updateUsage");
  EXPECT_EQ(usage["input"]["totalTokenCount"].asInt(), renderedPromptTokens("Hello"));
  EXPECT_EQ(usage["input"]["cachedTokenCount"].asInt(), 0);
  EXPECT_GE(usage["output"]["totalTokenCount"].asInt(), 1);
  EXPECT_LE(usage["output"]["totalTokenCount"].asInt(), 8);
  EXPECT_EQ(usage["output"]["reasoningTokenCount"].asInt(), 0);
}

TEST(PlainMode, EmptyTranscriptAndTheDefaultLimit) {
  Request empty;
  empty.id = "0A1B2C3D-0000-4000-8000-000000000002";
  empty.generationOptions.maximumResponseTokens = 4;
  // Greedy, as every other request here: sampled, the random model now and then opens a JSON
  // tool call within its four tokens, and the plain answer ends as a rejected call.
  empty.generationOptions.samplingMode = fmc::GenerationOptions::SamplingMode::greedy();
  Outcome o = respond(folderModel(qwenFolder(), {}), empty);
  ASSERT_FALSE(o.error) << errorText(o);
  EXPECT_EQ(action(o.lines.back()), "updateUsage");

  // The scripted model repeats "la" forever: without a limit it stops at 4096 tokens.
  Request endless = promptRequest("long", std::nullopt);
  Outcome e = respond(folderModel(scriptedFolder(), {}), endless);
  ASSERT_FALSE(e.error) << errorText(e);
  EXPECT_EQ(e.lines.back()["output"]["totalTokenCount"].asInt(), 4096);
}

TEST(PlainMode, WarmUpsAndRequestsOnOneContainerAllFinish) {
  // A warm-up generates through the container while requests hold their own turn: neither waits
  // for the other in a cycle.
  MLXLanguageModel model = folderModel(scriptedFolder(), {});
  for (int round = 0; round < 4; ++round) {
    std::thread warmUp([&] { model.warmUp(); });
    Outcome o = respond(model, promptRequest("long", 64));
    warmUp.join();
    ASSERT_FALSE(o.error) << errorText(o);
    EXPECT_EQ(o.lines.back()["output"]["totalTokenCount"].asInt(), 64);
  }
}

TEST(PlainMode, CancelledWhileStreaming) {
  StopSource stop;
  int seen = 0;
  Outcome o = respond(folderModel(scriptedFolder(), {}), promptRequest("long", std::nullopt), &stop,
                      nullptr, [&](const auto&) {
                        if (++seen == 3) stop.request_stop();
                      });
  EXPECT_TRUE(errorOf<CancellationError>(o));
  EXPECT_EQ(o.lines.size(), 3u);  // metadata and two texts; nothing after the stop
  for (const auto& l : o.lines) EXPECT_NE(action(l), "updateUsage");
}

TEST(Refusals, BeforeAnyEventOrRightAfterTheMetadata) {
  Request image = promptRequest("x");
  image.transcript =
      fmc::TranscriptBuilder()
          .prompt(std::vector<fmc::Transcript::Segment>{
              fmc::TranscriptBuilder::text("look"),
              fmc::TranscriptBuilder::image(fmc::TranscriptBuilder::solidImage(2, 2))})
          .build();
  Outcome noVision = respond(folderModel(qwenFolder(), {}), image);
  auto visionError = errorOf<fmc::LanguageModelError>(noVision);
  ASSERT_TRUE(visionError);
  EXPECT_EQ(visionError->debugDescription(), kImageWithoutVision);
  EXPECT_EQ(visionError->capabilityContext()->capability, Capability::vision);
  EXPECT_TRUE(noVision.lines.empty());
  // Declared, the same request gets past the check to the model.
  Outcome withVision = respond(folderModel(qwenFolder(), {Capability::vision}), image);
  EXPECT_FALSE(errorOf<fmc::LanguageModelError>(withVision)) << errorText(withVision);
  expectRequestMetadataFirst(withVision, image);

  Request required = promptRequest("x");
  required.generationOptions.toolCallingMode = ToolMode::required();
  Outcome noTools = respond(folderModel(qwenFolder(), {}), required);
  EXPECT_TRUE(errorOf<ToolCallingModeResolution::Error>(noTools));
  EXPECT_TRUE(noTools.lines.empty());

  struct Case {
    std::vector<Capability> capabilities;
    std::optional<fmc::ContextOptions::ReasoningLevel> level;
    std::string text;
  };
  const std::vector<Case> alwaysOn = {
      {{}, std::nullopt, kReasoningMustBeDeclared},
      {{Capability::reasoning},
       fmc::ContextOptions::ReasoningLevel::custom(" No_Think "),
       kReasoningCannotBeDisabled},
  };
  for (const Case& c : alwaysOn) {
    Request r = promptRequest("x");
    r.contextOptions.reasoningLevel = c.level;
    Outcome o =
        respond(folderModel(qwenFolder(), c.capabilities, ReasoningConfig::alwaysOnThinking()), r);
    auto error = errorOf<fmc::LanguageModelError>(o);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->debugDescription(), c.text);
    EXPECT_EQ(error->capabilityContext()->capability, Capability::reasoning);
    ASSERT_EQ(o.lines.size(), 1u) << c.text;
    expectRequestMetadataFirst(o, r);
  }
}

TEST(Refusals, APromptThatFillsTheModelsContextBeforeAnyPrefill) {
  // The folder states 8192 positions; one must be left for the answer.
  MLXLanguageModel model = folderModel(qwenFolder(), {}, thinkFlag(true));
  const int64_t room = 8192;
  struct Case {
    int64_t promptTokens;
    bool refused;
  };
  for (const Case& c :
       std::vector<Case>{{room - 1, false}, {room, true}, {room + 1, true}, {40 * room, true}}) {
    SCOPED_TRACE(c.promptTokens);
    const int64_t textLength = c.promptTokens - renderedPromptTokens("");
    Request r = promptRequest(std::string(static_cast<size_t>(textLength), 'w'), 1);
    ASSERT_EQ(renderedPromptTokens(std::string(static_cast<size_t>(textLength), 'w')),
              c.promptTokens);
    Outcome o = respond(model, r);
    auto error = errorOf<fmc::LanguageModelError>(o);
    if (!c.refused) {
      ASSERT_FALSE(o.error) << errorText(o);
      EXPECT_EQ(o.lines.back()["input"]["totalTokenCount"].asInt(), c.promptTokens);
      continue;
    }
    ASSERT_TRUE(error) << errorText(o);
    EXPECT_EQ(error->caseName(), "contextSizeExceeded");
    EXPECT_EQ(error->debugDescription(),
              "The prompt is " + std::to_string(c.promptTokens) +
                  " tokens long and the model's context holds 8192 tokens: nothing is "
                  "left for the answer. Shorten the conversation.");
    ASSERT_EQ(o.lines.size(), 1u);  // the metadata, and nothing generated
    expectRequestMetadataFirst(o, r);
  }
}

Request toolRequest(const std::string& prompt, std::vector<fmc::Transcript::ToolDefinition> tools) {
  Request r = promptRequest(prompt, 16);
  r.enabledToolDefinitions = std::move(tools);
  return r;
}

std::vector<fmc::Transcript::ToolDefinition> pathTools() {
  auto schema = parseJSON(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  return {fmc::TranscriptBuilder::tool("f", "reads a file", schema),
          fmc::TranscriptBuilder::tool("g", "other", schema)};
}

TEST(AllowedTools, CallsRejectionsReasoningAndTheSchemaFallback) {
  MLXLanguageModel scripted = folderModel(scriptedFolder(), {});
  // A call without an id is reported under a fresh UUID, arguments as compact JSON.
  Outcome call = respond(scripted, toolRequest("calls", pathTools()));
  ASSERT_FALSE(call.error) << errorText(call);
  auto calls = ofEvent(call, "toolCalls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"].asString(), "f");
  EXPECT_EQ(calls[0]["id"].asString().rfind("call_", 0), 0u);  // the processor's own id is kept
  EXPECT_EQ(parseJSON(calls[0]["arguments"].asString()), parseJSON(R"({"path":"/tmp/x"})"));
  EXPECT_EQ(action(call.lines.back()), "updateUsage");
  EXPECT_TRUE(ofEvent(call, "reasoning").empty());

  // One valid call, then a refused one: the refusal ends the request, nothing of the answer is
  // sent.
  Outcome rejected = respond(scripted, toolRequest("twice", pathTools()));
  auto rejection = errorOf<RejectedToolCallError>(rejected);
  ASSERT_TRUE(rejection);
  EXPECT_EQ(rejection->rejection().reason(), RejectedToolCall::Reason::malformedSyntax);
  EXPECT_TRUE(ofEvent(rejected, "toolCalls").empty());
  ASSERT_EQ(rejected.lines.size(), 1u);

  // Ended inside reasoning: the incomplete marker and usage only.
  MLXLanguageModel reasoning =
      folderModel(scriptedFolder(), {Capability::reasoning}, thinkFlag(true));
  Request cut = toolRequest("think", pathTools());
  cut.generationOptions.maximumResponseTokens = 2;  // "<think> r"
  Outcome inside = respond(reasoning, cut);
  ASSERT_FALSE(inside.error) << errorText(inside);
  ASSERT_FALSE(ofEvent(inside, "reasoning").empty());
  ASSERT_GE(inside.lines.size(), 3u);
  const JSONValue& marker = inside.lines[inside.lines.size() - 2];
  EXPECT_EQ(action(marker), "updateMetadata");
  EXPECT_EQ(writeJSON(marker["metadata"]), R"({"incompleteOutput":true})");
  EXPECT_EQ(action(inside.lines.back()), "updateUsage");
  EXPECT_EQ(inside.lines.back()["output"]["totalTokenCount"].asInt(), 2);
  EXPECT_EQ(inside.lines.back()["output"]["reasoningTokenCount"].asInt(), 1);
  for (const auto& l : ofEvent(inside, "response")) EXPECT_NE(action(l), "appendText");
}

TEST(AllowedTools, ProtocolDecoderStopsAtTheExtraEndTokensWithoutStopStrings) {
  struct Case {
    std::optional<std::set<std::string>> stopStrings;
    bool stopsAtExtraEnd;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{std::set<std::string>{"NEVER"}, false}}) {
    ModelSettings settings;
    settings.toolCallFormat = ToolCallFormat::gptOSS;
    settings.extraEOSTokens = {"ST OP"};  // two tokens: a stop string, never a stop token
    settings.stopStrings = c.stopStrings;
    MLXLanguageModel model = folderModel(harmonyFolder(), {}, std::nullopt, settings);
    Outcome o = respond(model, toolRequest("harmony", pathTools()));
    model.evict();  // the next case loads the folder with its own settings
    ASSERT_FALSE(o.error) << errorText(o);
    std::string text;
    for (const auto& l : ofEvent(o, "response"))
      if (action(l) == "appendText") text += l["text"].asString();
    EXPECT_NE(text.find("Hi"), std::string::npos) << text;
    EXPECT_EQ(text.find("OP") == std::string::npos, c.stopsAtExtraEnd) << text;
    EXPECT_EQ(text.find("there") == std::string::npos, c.stopsAtExtraEnd) << text;
  }
}

TEST(ReasoningMode, ReasoningAndAnswerUnderTheirEntries) {
  MLXLanguageModel model = folderModel(scriptedFolder(), {Capability::reasoning}, thinkFlag(true));
  struct Case {
    int64_t limit;
    std::string answer;
    bool incomplete;
    int64_t generated, reasoning;
  };
  // Tokens counted as reasoning are those that arrive inside the block: "r" and "</think>".
  for (const Case& c : {Case{16, "Hi there", false, 5, 2}, Case{2, "", true, 2, 1}}) {
    Request request = promptRequest("think", c.limit);
    Outcome o = respond(model, request);
    ASSERT_FALSE(o.error) << errorText(o);
    expectRequestMetadataFirst(o, request);
    std::string reasoning, answer;
    for (const auto& l : ofEvent(o, "reasoning")) reasoning += l["text"].asString();
    for (const auto& l : ofEvent(o, "response"))
      if (action(l) == "appendText") answer += l["text"].asString();
    EXPECT_EQ(reasoning, "r") << c.limit;
    EXPECT_EQ(answer, c.answer) << c.limit;
    EXPECT_NE(ofEvent(o, "reasoning").front()["entryID"], o.lines.front()["entryID"]);
    const JSONValue& usage = o.lines.back();
    ASSERT_EQ(action(usage), "updateUsage");
    EXPECT_EQ(usage["output"]["totalTokenCount"].asInt(), c.generated);
    EXPECT_EQ(usage["output"]["reasoningTokenCount"].asInt(), c.reasoning);
    bool marked = action(o.lines[o.lines.size() - 2]) == "updateMetadata" && o.lines.size() > 2 &&
                  o.lines[o.lines.size() - 2]["metadata"].asObject().contains("incompleteOutput");
    EXPECT_EQ(marked, c.incomplete) << c.limit;
  }
}

TEST(AllowedTools, ToolsWithASchema) {
  const char* schema =
      R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})";
  // A call wins over the schema: it is reported, and no text is.
  Request call = toolRequest("calls", pathTools());
  call.schema = fmc::GenerationSchema(parseJSON(schema));
  Outcome called = respond(folderModel(scriptedFolder(), {}), call);
  ASSERT_FALSE(called.error) << errorText(called);
  EXPECT_EQ(ofEvent(called, "toolCalls").size(), 1u);
  for (const auto& l : ofEvent(called, "response")) EXPECT_NE(action(l), "appendText");

  // No call: the tool-free answer is dropped and a schema answer comes instead, with its own usage.
  Request plain =
      toolRequest("Hello there",
                  {fmc::TranscriptBuilder::tool("never", "", parseJSON(R"({"type":"object"})"))});
  plain.schema = fmc::GenerationSchema(parseJSON(schema));
  plain.generationOptions.maximumResponseTokens = 48;
  Outcome answered = respond(folderModel(qwenFolder(), {}), plain);
  ASSERT_FALSE(answered.error) << errorText(answered);
  EXPECT_TRUE(ofEvent(answered, "toolCalls").empty());
  std::string text;
  int usages = 0;
  for (const auto& l : ofEvent(answered, "response")) {
    if (action(l) == "appendText") text += l["text"].asString();
    if (action(l) == "updateUsage") ++usages;
  }
  EXPECT_TRUE(parseJSON(text)["ok"].isBool()) << text;
  EXPECT_EQ(usages, 1);
  EXPECT_EQ(action(answered.lines.back()), "updateUsage");
}

}  // namespace
}  // namespace corlith::test_fmexec
