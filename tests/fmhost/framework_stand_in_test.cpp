// The custom-model side of the framework stand-in: the host's executor bookkeeping, the
// recording channel's lines, and the transcript builder.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "fm-executor/download_progress.h"
#include "fm-executor/mlx_language_model.h"
#include "fm-executor/model_cache.h"
#include "fm-executor/schema_converter.h"
#include "fm-executor/tool_calling.h"
#include "fm-executor/transcript_converter.h"
#include "platform/fm/custom_model/language_model_error.h"
#include "platform/fm/custom_model/language_model_executor.h"
#include "platform/fm/custom_model/recording_channel.h"
#include "platform/fm/custom_model/transcript_builder.h"
#include "platform/json/json.h"

namespace corlith::fm::custom {
namespace {

using Channel = LanguageModelExecutorGenerationChannel;

// A model whose executor echoes the request id and counts its makes.
struct EchoModel {
  std::string name;
  // Shared by every host and executor in the program, so a test that counts makes has to set it to
  // zero first.
  static inline int makes = 0;
  struct Executor {
    struct Configuration {
      std::string name;
      bool operator==(const Configuration&) const = default;
    };
    std::string name;
    static Executor make(const Configuration& c) {
      ++makes;
      return {c.name};
    }
    void prewarm(const EchoModel&, const Transcript&) const {}
    void respond(const LanguageModelExecutorGenerationRequest& r, const EchoModel&,
                 Channel& channel) const {
      // Looks at the current task, as no token is passed in. It comes before the send, so a
      // request cancelled by then adds nothing to the channel.
      checkTaskCancellation();
      channel.send(Channel::Event::response(
          "e", Channel::Response::appendText(name + ":" + r.id, std::nullopt, 1)));
    }
  };
  LanguageModelCapabilities capabilities() const {
    return {LanguageModelCapabilities::Capability::vision};
  }
  Executor::Configuration executorConfiguration() const { return {name}; }
};

}  // namespace
}  // namespace corlith::fm::custom

// The specialization has to come before the first use that needs the hash, which is why the
// namespace is closed here and opened again below. It hashes the name alone, the same field
// equality compares, so equal configurations hash alike.
template <>
struct std::hash<corlith::fm::custom::EchoModel::Executor::Configuration> {
  size_t operator()(const corlith::fm::custom::EchoModel::Executor::Configuration& c) const {
    return std::hash<std::string>{}(c.name);
  }
};

namespace corlith::fm::custom {
namespace {

// Checked at compile time: the small test model and the real one must both satisfy the concept the
// host is written against.
static_assert(LanguageModel<EchoModel>);
static_assert(LanguageModel<MLXLanguageModel>);

TEST(FrameworkStandIn, HostMakesOneExecutorPerConfigurationAndHonoursCancellation) {
  EchoModel::makes = 0;
  LanguageModelHost<EchoModel> host;
  RecordingChannel channel;
  LanguageModelExecutorGenerationRequest request;
  request.id = "R1";
  host.respond({"a"}, request, channel);
  host.respond({"a"}, request, channel);
  host.respond({"b"}, request, channel);
  // Three requests but two makes: the second "a" finds the executor of the first, and "b" needs
  // its own. The joined text shows that the reused executor still answers each request.
  EXPECT_EQ(EchoModel::makes, 2);
  EXPECT_EQ(host.executorCount(), 2u);
  EXPECT_EQ(channel.text(), "a:R1a:R1b:R1");

  StopSource stop;
  // The stop is requested before the call, so the outcome does not depend on timing. An executor
  // for "a" exists already, and the request must still end in an error.
  stop.request_stop();
  EXPECT_THROW(host.respond({"a"}, request, channel, stop.get_token()), CancellationError);
}

TEST(FrameworkStandIn, RecordingChannelWritesOneJSONLinePerEvent) {
  std::ostringstream out;
  RecordingChannel channel(&out);
  channel.send(Channel::Event::response(
      "R", Channel::Response::updateMetadata(JSONObject{{"modelID", "m/x"}})));
  channel.send(
      Channel::Event::reasoning("T", Channel::Reasoning::appendText("hm", std::nullopt, 1)));
  channel.send(Channel::Event::toolCalls(
      "C", Channel::ToolCalls::toolCall(
               "id1", "get", Channel::ToolCalls::ToolCall::appendArguments("{\"a\":1}", 1))));
  channel.send(Channel::Event::response("R", Channel::Response::updateUsage({150, 30}, {80, 80})));

  // The lines are compared as exact text, so key order counts too. An absent segment ID is written
  // as null and empty metadata as {}, rather than being left out, and the tool's arguments stay a
  // JSON string with its quotes escaped.
  std::vector<std::string> expected = {
      R"({"event":"response","entryID":"R","action":"updateMetadata","metadata":{"modelID":"m/x"}})",
      R"({"event":"reasoning","entryID":"T","action":"appendText","text":"hm","segmentID":null,"tokenCount":1})",
      R"({"event":"toolCalls","entryID":"C","action":"toolCall","id":"id1","name":"get","callAction":"appendArguments","arguments":"{\"a\":1}","tokenCount":1})",
      R"({"event":"response","entryID":"R","action":"updateUsage","input":{"totalTokenCount":150,"cachedTokenCount":30},"output":{"totalTokenCount":80,"reasoningTokenCount":80},"metadata":{}})",
  };
  EXPECT_EQ(channel.lines(), expected);
  std::string joined;
  // The stream gets the same lines as the channel keeps in memory, each closed by a newline, the
  // last one included.
  for (const auto& l : expected) joined += l + "\n";
  EXPECT_EQ(out.str(), joined);
}

TEST(FrameworkStandIn, TranscriptBuilderMakesEveryEntryKind) {
  Transcript t = TranscriptBuilder()
                     .instructions("be brief")
                     .prompt({TranscriptBuilder::text("look"),
                              TranscriptBuilder::image(TranscriptBuilder::solidImage(2, 1), "cat")})
                     .reasoning("thinking")
                     .toolCall("c1", "get", JSONValue::object({{"q", 1}}))
                     .toolOutput("c1", "get", "42")
                     .response("done")
                     .other("summary")
                     .build();
  std::vector<std::string> kinds;
  for (const auto& e : t) kinds.push_back(Transcript::kindName(e));
  // A single `toolCall` becomes an entry of kind "toolCalls", and `other` takes its kind name from
  // its argument.
  EXPECT_EQ(kinds, (std::vector<std::string>{"instructions", "prompt", "reasoning", "toolCalls",
                                             "toolOutput", "response", "summary"}));
  // Entry 0 is the instructions, so the prompt is entry 1. Its description gives an image's size,
  // orientation and label but no pixels.
  JSONValue prompt = Transcript::describe(t.entries[1]);
  EXPECT_EQ(
      writeJSON(prompt["segments"]),
      R"([{"text":"look"},{"attachment":{"image":{"width":2,"height":1,"orientation":1}},"label":"cat"}])");
}

TEST(FrameworkStandIn, LanguageModelErrorKeepsItsContext) {
  Transcript t = TranscriptBuilder().prompt("x").build();
  auto e = LanguageModelError::unsupportedTranscriptContent({t.entries, "nope", {}});
  EXPECT_EQ(e.caseName(), "unsupportedTranscriptContent");
  EXPECT_EQ(e.debugDescription(), "nope");
  // The error hands out the context of its own case and gives null for another kind, so a caller
  // can ask for either without first looking at the case name.
  ASSERT_NE(e.transcriptContext(), nullptr);
  EXPECT_EQ(e.transcriptContext()->unsupportedContent.size(), 1u);
  EXPECT_EQ(e.capabilityContext(), nullptr);
}

}  // namespace
}  // namespace corlith::fm::custom

namespace corlith {
namespace {

// Bindings nest like a stack: -1 by default, 7 inside the body, 8 inside the inner one, then 7 and
// -1 again as each body ends.
TEST(TaskLocal, BindingsHoldForTheBodyAndReachInheritingTasks) {
  static const TaskLocal<int> value(-1);
  EXPECT_EQ(value.get(), -1);
  int inTask = 0;
  value.withValue(7, [&] {
    EXPECT_EQ(value.get(), 7);
    value.withValue(8, [&] { EXPECT_EQ(value.get(), 8); });
    EXPECT_EQ(value.get(), 7);
    // The task runs on its own but reads the 7 bound where it was started. Waiting inside the body
    // also makes `inTask` ready to read afterwards.
    Task task = startInheritingTask([&] { inTask = value.get(); });
    task.wait();
  });
  EXPECT_EQ(inTask, 7);
  EXPECT_EQ(value.get(), -1);
  // A body that throws must undo its binding as well, or the 3 would still be in force on this
  // thread for whatever runs next.
  EXPECT_THROW(value.withValue(3, []() -> int { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_EQ(value.get(), -1);
  int plainThread = 0;
  value.withValue(9, [&] { std::thread([&] { plainThread = value.get(); }).join(); });
  EXPECT_EQ(plainThread, -1);  // only inheriting tasks see the binding
}

}  // namespace
}  // namespace corlith
