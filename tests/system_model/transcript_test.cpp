// Chat messages to the framework's transcript and the prompt of the new turn.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "scripted_run.h"
#include "system-model/apple_transcript.h"
#include "system-model/bridge_input.h"

namespace corlith::testing {
namespace {

// The text must itself be valid JSON. A slip in it would surface as the reader's error, the same
// type the last check of MessageFormatErrors expects, and not as a format error.
AppleTranscript::Built build(const std::string& messages) {
  return AppleTranscript::build(parseJSON(messages).asArray(), {});
}

// Lists the entry kinds in order, so a test can check the shape of a whole transcript in one
// comparison.
std::vector<std::string> kinds(const AppleTranscript::Built& b) {
  std::vector<std::string> out;
  JSONValue entries = b.transcript.describe();
  for (const auto& e : entries.asArray()) out.push_back(e["kind"].asString());
  return out;
}

// System and developer texts are joined with a blank line between them, and the message whose
// content is not usable text adds neither text nor a separator. The last user message becomes the
// prompt and gets no entry.
TEST(AppleTranscript, InstructionsJoinSystemAndDeveloper) {
  auto b = build(R"([{"role":"system","content":"A"},{"role":"developer","content":"B"},)"
                 R"({"role":"system","content":[1]},{"role":"user","content":"C"}])");
  EXPECT_EQ(kinds(b), std::vector<std::string>{"instructions"});
  EXPECT_EQ(b.transcript.describe()[0]["segments"][0].asString(), "A\n\nB");
  EXPECT_EQ(b.prompt, "C");

  auto single = build(R"([{"role":"user","content":"only"}])");
  // The instructions entry is there even when no message supplies any, so the other entries start
  // at index 1.
  EXPECT_EQ(single.transcript.describe()[0]["segments"][0].asString(), "");
  EXPECT_EQ(single.prompt, "only");
}

// The conversation ends with a tool result, so there is no new user text to send. The earlier
// question stays in the transcript as a prompt entry and a fixed sentence becomes the prompt.
TEST(AppleTranscript, ToolRoundTripEndsWithTheContinuePrompt) {
  auto b = build(
      R"([{"role":"user","content":"Weather?"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"x","function":{"name":"weather","arguments":{"b":2,"a":1}}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"Sunny"}])");
  // The extra parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(kinds(b),
            (std::vector<std::string>{"instructions", "prompt", "toolCalls", "toolOutput"}));
  JSONValue d = b.transcript.describe();
  EXPECT_EQ(d[1]["segments"][0].asString(), "Weather?");
  // A null value here means the option is not set.
  EXPECT_EQ(d[1]["options"]["temperature"], JSONValue());
  EXPECT_EQ(d[1]["options"]["maximumResponseTokens"], JSONValue());
  EXPECT_EQ(d[2]["calls"][0]["id"].asString(), "c1");
  EXPECT_EQ(d[2]["calls"][0]["toolName"].asString(), "weather");
  // Arguments given as an object are written as text with sorted keys, so b before a comes out as
  // a before b.
  EXPECT_EQ(d[2]["calls"][0]["arguments"].asString(), R"({"a":1,"b":2})");
  EXPECT_EQ(d[3]["id"].asString(), "c1");
  // The tool message carries only the call's id; the name is found through the earlier call with
  // that id.
  EXPECT_EQ(d[3]["toolName"].asString(), "weather");
  EXPECT_EQ(d[3]["segments"][0].asString(), "Sunny");
  EXPECT_EQ(b.prompt, "Continue using the tool results.");
}

// An assistant message with both text and calls gives two entries, the response first. Results may
// arrive in another order than the calls, here "2" before "1". An empty list of calls adds no
// entry.
TEST(AppleTranscript, AssistantTextAndArgumentForms) {
  auto b = build(
      R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
      R"({"role":"assistant","content":"c","tool_calls":[{"id":"1","function":{"name":"f"}},)"
      R"({"id":"2","function":{"name":"g","arguments":"{\"z\":1, \"y\":2}"}}]},)"
      R"({"role":"tool","tool_call_id":"2"},{"role":"tool","tool_call_id":"1","content":"r"},)"
      R"({"role":"assistant","content":"done","tool_calls":[]}])");
  EXPECT_EQ(kinds(b),
            (std::vector<std::string>{"instructions", "prompt", "response", "response", "toolCalls",
                                      "toolOutput", "toolOutput", "response"}));
  JSONValue d = b.transcript.describe();
  // A call without arguments gets an empty object.
  EXPECT_EQ(d[4]["calls"][0]["arguments"].asString(), "{}");
  // Arguments given as text keep their key order, z before y, unlike those given as an object.
  EXPECT_EQ(d[4]["calls"][1]["arguments"].asString(),
            R"({"z":1,"y":2})");  // given text is kept as written
  // A tool message without content counts as empty output.
  EXPECT_EQ(d[5]["segments"][0].asString(), "");
  // A conversation that ends with an assistant message gets the same fixed prompt as one that ends
  // with a tool result.
  EXPECT_EQ(b.prompt, "Continue using the tool results.");
}

// The first four inputs break the pairing of calls and results: an id never called, a second
// result for one call, a user message while a call is open, and a result without an id. The others
// have an unknown, missing or non-string role, an id that is not a string, a function that is not
// an object, or a function without a name.
TEST(AppleTranscript, MessageFormatErrors) {
  for (
      const char* messages : {
          R"([{"role":"tool","tool_call_id":"never","content":"x"}])",
          R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f"}}]},{"role":"tool","tool_call_id":"c"},{"role":"tool","tool_call_id":"c"}])",
          R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f"}}]},{"role":"user","content":"x"}])",
          R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f"}}]},{"role":"tool"}])",
          R"([{"role":"function","content":"x"}])",
          R"([{"content":"x"}])",
          R"([{"role":5}])",
          R"([{"role":"assistant","tool_calls":[{"id":1,"function":{"name":"f"}}]}])",
          R"([{"role":"assistant","tool_calls":[{"id":"c","function":"f"}]}])",
          R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"arguments":"{}"}}]}])",
      }) {
    // The kind of the error matters as well as its type, hence the catch. Any other exception type
    // escapes and fails the test.
    try {
      build(messages);
      ADD_FAILURE() << "built: " << messages;
    } catch (const BridgeInput& e) {
      EXPECT_EQ(e.kind(), BridgeInput::Case::invalid) << messages;
    }
  }
  // Arguments that are not JSON text are the JSON reader's error, reported as a failed generation.
  EXPECT_THROW(
      build(
          R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{oops"}}]},)"
          R"({"role":"tool","tool_call_id":"c"}])"),
      JSONError);
}

// Sends one good and two bad conversations through one process to see how each error reaches the
// output.
TEST(AppleTranscript, ThroughTheLineProtocol) {
  ScriptedRun run = runScripted(
      R"({})",
      {R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"},)"
       R"({"role":"assistant","content":"Hello"},{"role":"user","content":[{"type":"text","text":"x"}]}]})",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{oops"}}]},)"
       R"({"role":"tool","tool_call_id":"c"}]})",
       R"({"messages":[{"role":"user","content":"a"},{"role":"function","content":"b"}]})"});
  // Three lines for the first request and one error line for each of the others.
  ASSERT_EQ(run.lines().size(), 5u);
  auto sessions = run.callsNamed("makeSession");
  // Both bad requests fail while the transcript is built, before a session is made.
  ASSERT_EQ(sessions.size(), 1u);
  const JSONValue& t = sessions[0]["transcript"];
  // Instructions, prompt and response; the last user message is the new prompt and is not among
  // them.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["segments"][0].asString(), "Be brief.");
  EXPECT_EQ(t[1]["kind"].asString(), "prompt");
  EXPECT_EQ(t[2]["kind"].asString(), "response");
  // Content given as a list of parts is not read as text, so the prompt is empty.
  EXPECT_EQ(run.callsNamed("streamResponse")[0]["prompt"].asString(), "");
  // Unreadable argument text is reported as a failed generation, while the unknown role in the
  // next request is an invalid request.
  EXPECT_EQ(run.line(3)["code"].asString(), "generation-failed");
  EXPECT_EQ(run.line(4)["code"].asString(), "invalid-request");
}

}  // namespace
}  // namespace corlith::testing
