// The schema and required-tool modes over the tiny random Qwen3: its byte-level vocabulary lets
// the grammar spell any value.
#include <gtest/gtest.h>

#include "fm-executor/guided/guided_diagnostics.h"
#include "platform/concurrency/cancellation.h"
#include "platform/fm/custom_model/language_model_error.h"
#include "platform/json/json.h"
#include "request_fixtures.h"

namespace corlith::test_fmexec {
namespace {

namespace fmc = fm::custom;
using Capability = MLXLanguageModel::Capability;

// The shortest instance, {"city":""}, is 11 characters, so over a byte-level vocabulary a limit of
// two tokens must cut it short.
const char* kCitySchema =
    R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})";

// The schema text has to be valid JSON even where it is a bad schema: {"type": 5} parses here and
// is refused only once the request runs.
fmc::LanguageModelExecutorGenerationRequest schemaRequest(const std::string& schema,
                                                          int64_t maxTokens) {
  auto r = promptRequest("What is the capital of France?", maxTokens);
  r.schema = fmc::GenerationSchema(parseJSON(schema));
  return r;
}

// Joins the text chunks in the order they were sent. Metadata and usage updates are response
// events too, so the action check keeps them out. The result is empty when no text was sent, which
// the tool-call tests use to show that the call did not leak out as text.
std::string responseText(const Outcome& o) {
  std::string text;
  for (const auto& l : ofEvent(o, "response"))
    if (action(l) == "appendText") text += l["text"].asString();
  return text;
}

TEST(SchemaMode, StreamsAValueThenUsage) {
  auto request = schemaRequest(kCitySchema, 64);
  Outcome o = respond(folderModel(qwenFolder(), {}), request);
  ASSERT_FALSE(o.error) << errorText(o);
  expectRequestMetadataFirst(o, request);
  // Single chunks need not be valid JSON; only their concatenation is parsed.
  JSONValue value = parseJSON(responseText(o));
  ASSERT_TRUE(value.isObject());
  EXPECT_TRUE(value["city"].isString());
  const JSONValue& usage = o.lines.back();
  ASSERT_EQ(action(usage), "updateUsage");
  EXPECT_GT(usage["input"]["totalTokenCount"].asInt(), 0);
  EXPECT_EQ(usage["input"]["cachedTokenCount"].asInt(), 0);
  EXPECT_GT(usage["output"]["totalTokenCount"].asInt(), 0);
  EXPECT_LE(usage["output"]["totalTokenCount"].asInt(), 64);
}

TEST(SchemaMode, CutShortOrRefusedSchemas) {
  // Two tokens cannot finish the value: the chunks, then the marker, and no usage.
  Outcome cut = respond(folderModel(qwenFolder(), {}), schemaRequest(kCitySchema, 2));
  ASSERT_FALSE(cut.error) << errorText(cut);
  // Metadata, at least one chunk and the marker. Without this minimum the loop below could run
  // zero times and prove nothing.
  ASSERT_GE(cut.lines.size(), 3u);
  for (size_t i = 1; i + 1 < cut.lines.size(); ++i) EXPECT_EQ(action(cut.lines[i]), "appendText");
  EXPECT_EQ(writeJSON(cut.lines.back()["metadata"]), R"({"incompleteOutput":true})");
  for (const auto& l : cut.lines) EXPECT_NE(action(l), "updateUsage");

  // A schema the grammar engine refuses: the framework's generation-guide error, after the
  // metadata.
  Outcome refused = respond(folderModel(qwenFolder(), {}), schemaRequest(R"({"type": 5})", 16));
  auto error = errorOf<fmc::LanguageModelError>(refused);
  ASSERT_TRUE(error);
  // The context comes back as a pointer, so it is checked before the next line reads through it.
  ASSERT_NE(error->guideContext(), nullptr);
  EXPECT_FALSE(error->guideContext()->schemaName.has_value());
  EXPECT_FALSE(error->debugDescription().empty());
  // The one line is the metadata: the refusal comes before any text is sent.
  EXPECT_EQ(refused.lines.size(), 1u);
}

fmc::LanguageModelExecutorGenerationRequest requiredWeatherCall(int64_t maxTokens) {
  auto r = promptRequest("Weather in Paris?", maxTokens);
  r.enabledToolDefinitions = {weatherTool()};
  r.generationOptions.toolCallingMode = fmc::GenerationOptions::ToolCallingMode::required();
  return r;
}

// Arguments travel as a JSON string inside the event, hence the second parse. The id has the
// length of a UUID in text form, and tokenCount is 1 however many tokens the call took. A fatal
// failure here returns only from this helper, so the calling test carries on with its remaining
// checks.
void expectOneWeatherCall(const Outcome& o) {
  auto calls = ofEvent(o, "toolCalls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"].asString(), "get_weather");
  EXPECT_EQ(calls[0]["id"].asString().size(), 36u);
  EXPECT_EQ(calls[0]["tokenCount"].asInt(), 1);
  JSONValue arguments = parseJSON(calls[0]["arguments"].asString());
  EXPECT_TRUE(arguments["city"].isString());
}

TEST(RequiredToolCall, OneCallThenUsage) {
  auto request = requiredWeatherCall(96);
  Outcome o = respond(folderModel(qwenFolder(), {}), request);
  ASSERT_FALSE(o.error) << errorText(o);
  expectRequestMetadataFirst(o, request);
  expectOneWeatherCall(o);
  EXPECT_TRUE(ofEvent(o, "reasoning").empty());
  EXPECT_EQ(responseText(o), "");
  const JSONValue& usage = o.lines.back();
  ASSERT_EQ(action(usage), "updateUsage");
  EXPECT_EQ(usage["output"]["reasoningTokenCount"].asInt(), 0);
}

TEST(RequiredToolCall, AFlagRenderedOffSkipsTheReasoningPhase) {
  // Declared reasoning, a flag that is off by default and no level: the prompt has thinking off,
  // so the model never opens a block; a reasoning phase would stream the call away as text.
  MLXLanguageModel model = folderModel(qwenFolder(), {Capability::reasoning}, thinkFlag(false));
  Outcome o = respond(model, requiredWeatherCall(96));
  ASSERT_FALSE(o.error) << errorText(o);
  expectOneWeatherCall(o);
  EXPECT_TRUE(ofEvent(o, "reasoning").empty());
  EXPECT_EQ(responseText(o), "");
  EXPECT_EQ(action(o.lines.back()), "updateUsage");
}

TEST(RequiredToolCall, ReasoningThatNeverClosesEndsIncompleteWithoutACall) {
  // The flag is on, so the prompt ends inside "<think>"; eight tokens never close it.
  MLXLanguageModel model = folderModel(qwenFolder(), {Capability::reasoning}, thinkFlag(true));
  auto sink = std::make_shared<GuidedGenerationDiagnosticSink>();
  // The scope has to be open before respond() runs, since the counts read afterwards come from
  // what the run reports to this sink.
  GuidedGenerationDiagnosticSink::Scope scope(sink);
  Outcome o = respond(model, requiredWeatherCall(8));
  ASSERT_FALSE(o.error) << errorText(o);
  EXPECT_FALSE(ofEvent(o, "reasoning").empty());
  EXPECT_TRUE(ofEvent(o, "toolCalls").empty());
  // Running out of tokens is not an error: the request ends normally with the marker as its last
  // event, in place of the usage.
  EXPECT_EQ(writeJSON(o.lines.back()["metadata"]), R"({"incompleteOutput":true})");
  for (const auto& l : o.lines) EXPECT_NE(action(l), "updateUsage");
  EXPECT_EQ(sink->toolReasoningCloseCount(), 0);
  EXPECT_EQ(sink->emitCount(), 0);  // the guided phase never started
}

// Reasoning settings under which the random model's block closes after its first token: its
// first reasoning character becomes the end delimiter.
ReasoningConfig closingAfterTheFirstToken() {
  // The probe sends the same user text as requiredWeatherCall, because the delimiter is learned
  // from the model's output for that text. Changing one text means changing the other, or the
  // block may no longer close where the tests expect it.
  MLXLanguageModel thinker = folderModel(qwenFolder(), {Capability::reasoning}, thinkFlag(true));
  Outcome probe = respond(thinker, promptRequest("Weather in Paris?", 4));
  auto thoughts = ofEvent(probe, "reasoning");
  EXPECT_FALSE(thoughts.empty()) << errorText(probe);
  // A function that returns a value cannot use ASSERT, so after the failed expectation the "x"
  // keeps front() from being called on an empty vector.
  std::string end = thoughts.empty() ? "x" : thoughts.front()["text"].asString().substr(0, 1);
  return ReasoningConfig::make(
      "<think>", end, ReasoningPromptStrategy::templateFlag("enable_thinking", true), false);
}

TEST(RequiredToolCall, ReasoningThatClosesIsContinuedByTheGuidedCall) {
  // Built before the sink's scope opens, so the probe run cannot add to the counts checked below.
  ReasoningConfig closing = closingAfterTheFirstToken();
  auto sink = std::make_shared<GuidedGenerationDiagnosticSink>();
  GuidedGenerationDiagnosticSink::Scope scope(sink);
  Outcome o =
      respond(folderModel(qwenFolder(), {Capability::reasoning}, closing), requiredWeatherCall(96));
  ASSERT_FALSE(o.error) << errorText(o);
  EXPECT_EQ(sink->toolReasoningCloseCount(), 1);
  expectOneWeatherCall(o);
  // Finds where the call was sent, then checks that no reasoning event follows it: the guided
  // phase must not reopen the block.
  size_t callAt = 0;
  for (size_t i = 0; i < o.lines.size(); ++i)
    if (o.lines[i]["event"].asString() == "toolCalls") callAt = i;
  for (size_t i = callAt; i < o.lines.size(); ++i)
    EXPECT_NE(o.lines[i]["event"].asString(), "reasoning");
  const JSONValue& usage = o.lines.back();
  ASSERT_EQ(action(usage), "updateUsage");
  int64_t reasoning = usage["output"]["reasoningTokenCount"].asInt();
  EXPECT_GE(reasoning, 1);
  // The total covers both phases: with 1 reasoning token and 30 guided ones, usage reports 31
  // output tokens, 1 of them reasoning.
  EXPECT_EQ(usage["output"]["totalTokenCount"].asInt(), reasoning + sink->generatedTokenCount());
}

TEST(RequiredToolCall, CancelledAsReasoningClosesSendsNoCall) {
  ReasoningConfig closing = closingAfterTheFirstToken();
  StopSource stop;
  std::function<void()> cancel = [&stop] { stop.request_stop(); };
  // Unlike the emit count given in the next test, these arguments set no count and make the sink
  // cancel when reasoning closes.
  auto sink = std::make_shared<GuidedGenerationDiagnosticSink>(std::nullopt, true);
  // The sink holds only a pointer, so the function must outlive the run. It stops the same source
  // that respond() receives, which makes the cancellation reach the request's own task.
  sink->cancelTask = &cancel;
  GuidedGenerationDiagnosticSink::Scope scope(sink);
  Outcome o = respond(folderModel(qwenFolder(), {Capability::reasoning}, closing),
                      requiredWeatherCall(96), &stop);
  // Cancellation surfaces as an error, unlike an exhausted token limit, which ends the request
  // with the incomplete marker.
  EXPECT_TRUE(errorOf<CancellationError>(o));
  EXPECT_EQ(sink->toolReasoningCloseCount(), 1);
  EXPECT_LE(sink->emitCount(), 1);  // the guided phase stops at its first chunk
  EXPECT_TRUE(ofEvent(o, "toolCalls").empty());
  for (const auto& l : o.lines) EXPECT_NE(action(l), "updateUsage");
}

TEST(RequiredToolCall, CancelledWhileGuidedSendsNoCall) {
  StopSource stop;
  std::function<void()> cancel = [&stop] { stop.request_stop(); };
  // Cancels at the second emitted chunk, when the call is under way but unfinished; emitCount()
  // staying at 2 shows that the loop stops right there.
  auto sink = std::make_shared<GuidedGenerationDiagnosticSink>(2);
  sink->cancelTask = &cancel;
  GuidedGenerationDiagnosticSink::Scope scope(sink);
  Outcome o = respond(folderModel(qwenFolder(), {}), requiredWeatherCall(96), &stop);
  EXPECT_TRUE(errorOf<CancellationError>(o));
  EXPECT_EQ(sink->emitCount(), 2);
  EXPECT_TRUE(ofEvent(o, "toolCalls").empty());
  // Only the metadata got out. The two chunks counted by the sink never became events, so a
  // cancelled call leaves no partial trace in the channel.
  EXPECT_EQ(o.lines.size(), 1u);
}

}  // namespace
}  // namespace corlith::test_fmexec
