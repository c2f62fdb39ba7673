// Host tools: calls are recorded and handed back, never run.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "scripted_run.h"
#include "system-model/host_tool.h"

namespace corlith::testing {
namespace {

// The tool's name must match the name in the scripted calls, because the scripted session passes
// over calls to tools it was not given.
const char* kToolRequest =
    R"({"session_id":"s","tools":[{"name":"weather","description":"Weather by city",)"
    R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}],)"
    R"("messages":[{"role":"user","content":"Weather in Oslo?"}]})";

// The scripted session calls the tool, the host tool throws its hand-off, and the stream ends in a
// tool error. The bridge must show this as a normal tool_calls event and finish reason, not as an
// error.
TEST(ToolHandoff, CallIsHandedBackAsToolCallsAndDone) {
  ScriptedRun run = runScripted(
      R"({"turns":[{"snapshots":["Let me check."],"tool_calls":[{"name":"weather","arguments":{"city":"Oslo","b":1}}]}]})",
      {kToolRequest, userRequest("after")});
  // Four lines for the hand-off, with the text and the calls at 1 and 2, then three for the plain
  // request after it.
  ASSERT_EQ(run.lines().size(), 7u);
  EXPECT_EQ(run.line(1)["text"].asString(), "Let me check.");
  JSONValue calls = run.line(2);
  EXPECT_EQ(calls["event"].asString(), "tool_calls");
  ASSERT_EQ(calls["calls"].size(), 1u);
  const JSONValue& call = calls["calls"][0];
  EXPECT_EQ(call.size(), 3u);
  EXPECT_EQ(call["type"].asString(), "function");
  // The form of an upper-case version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, A or B.
  EXPECT_TRUE(std::regex_match(
      call["id"].asString(),
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(call["function"]["name"].asString(), "weather");
  // The arguments travel as a string of JSON text, so they are parsed before they are compared.
  EXPECT_EQ(parseJSON(call["function"]["arguments"].asString()),
            parseJSON(R"({"b":1,"city":"Oslo"})"));
  EXPECT_EQ(run.lines()[3], R"({"event":"done","finish_reason":"tool_calls"})");
  // The model saw the tool with its converted parameters.
  auto sessions = run.callsNamed("makeSession");
  // One session per request: the second does not reuse the one that ended in a hand-off.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["tools"], parseJSON(R"(["weather"])"));
  const JSONValue& def = sessions[0]["transcript"][0]["tools"][0];
  EXPECT_EQ(def["description"].asString(), "Weather by city");
  // The schema name is built from the tool's name, "weather" plus "Arguments".
  EXPECT_EQ(def["parameters"]["name"].asString(), "weatherArguments");
  EXPECT_EQ(def["parameters"]["properties"][0]["schema"]["kind"].asString(), "string");
  // A hand-off is no warm conversation, and the next request runs normally.
  EXPECT_EQ(run.lines()[6], R"({"event":"done","finish_reason":"stop"})");
}

// The turn makes six calls at once on separate threads, so which five are kept is not fixed; only
// the count is checked. With no snapshots there is no text line, which leaves three lines.
TEST(ToolHandoff, AtMostFiveCallsAreRecorded) {
  std::string calls;
  for (int i = 0; i < 6; ++i)
    calls += std::string(i ? "," : "") + R"({"name":"weather","arguments":{"city":"c)" +
             std::to_string(i) + "\"}}";
  ScriptedRun run = runScripted(R"({"turns":[{"tool_calls":[)" + calls + "]}]}", {kToolRequest});
  ASSERT_EQ(run.lines().size(), 3u);
  EXPECT_EQ(run.line(1)["calls"].size(), 5u);
  EXPECT_EQ(run.lines()[2], R"({"event":"done","finish_reason":"tool_calls"})");
}

// Drives the host tool directly, without the bridge process, so that 32 threads compete for five
// places.
TEST(ToolHandoff, RecorderHoldsItsLimitUnderConcurrentCalls) {
  auto requests = std::make_shared<HostToolRequests>();
  HostTool tool(
      "t", "",
      fm::GenerationSchema(fm::DynamicGenerationSchema::ofType(fm::GenerableType::string), {}),
      requests);
  std::vector<std::thread> threads;
  std::atomic<int> handoffs{0};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      // Caught inside the thread, since an exception that leaves a thread function terminates the
      // process.
      try {
        tool.call(fm::GeneratedContent(JSONValue::object({{"k", 1}})), StopToken());
      } catch (const HostToolHandoff&) {
        ++handoffs;
      }
    });
  for (auto& t : threads) t.join();
  // All 32 calls end in a hand-off, including the 27 that find the record full. All calls carry
  // the same arguments, so the first entry can be checked whichever thread wrote it.
  EXPECT_EQ(handoffs.load(), 32);
  JSONArray recorded = requests->snapshot();
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[0]["function"]["arguments"].asString(), R"({"k":1})");
}

// The stop is requested before the call. The tool must then throw CancellationError instead of its
// hand-off and leave the shared list empty.
TEST(ToolHandoff, CancelledCallRecordsNothing) {
  auto requests = std::make_shared<HostToolRequests>();
  HostTool tool(
      "t", "",
      fm::GenerationSchema(fm::DynamicGenerationSchema::ofType(fm::GenerableType::string), {}),
      requests);
  StopSource stop;
  stop.request_stop();
  EXPECT_THROW(tool.call(fm::GeneratedContent(), stop.get_token()), CancellationError);
  EXPECT_TRUE(requests->snapshot().empty());
}

// Separates what is refused from what is ignored. A "tools" value that is not an array, a
// description that is not a string and a schema that is an array are passed over and the request
// runs. Six tools, a tool without a name or parameters, a "null" parameter type, and tools
// together with an object schema are refused.
TEST(ToolHandoff, ToolChecks) {
  std::string six;
  for (int i = 0; i < 6; ++i)
    six += std::string(i ? "," : "") + R"({"name":"t)" + std::to_string(i) +
           R"(","parameters":{"type":"object"}})";
  struct Case {
    std::string extra;
    const char* code;  // nullptr: runs
  } cases[] = {
      {R"("tools":[)" + six + "]", "invalid-request"},
      {R"("tools":"weather")", nullptr},
      {R"("tools":{"name":"t"})", nullptr},
      {R"("tools":[{"parameters":{"type":"object"}}])", "invalid-request"},
      {R"("tools":[{"name":"t"}])", "invalid-request"},
      {R"("tools":[{"name":"t","parameters":{"type":"object"},"description":5}])", nullptr},
      {R"("tools":[{"name":"t","parameters":{"type":"null"}}])", "invalid-request"},
      {R"("tools":[{"name":"t","parameters":{"type":"object"}}],"schema":{"type":"string"})",
       "invalid-request"},
      {R"("tools":[{"name":"t","parameters":{"type":"object"}}],"schema":[1])", nullptr},
  };
  for (const auto& c : cases) {
    // Every case starts a new process, so nothing carries over from one to the next.
    ScriptedRun run = runScripted(R"({})", {userRequest("Hi", c.extra)});
    if (c.code) {
      // A refusal is the only line of output, so no metadata may come before it.
      ASSERT_EQ(run.lines().size(), 1u) << c.extra;
      EXPECT_EQ(run.line(0)["code"].asString(), c.code) << c.extra;
    } else {
      EXPECT_EQ(run.lines().back(), R"({"event":"done","finish_reason":"stop"})") << c.extra;
    }
  }
}

}  // namespace
}  // namespace corlith::testing
