// Streamed conversations end to end through the line protocol: metadata, text deltas, the
// warm-session cache, the token budget, the token limit and the temperature.
#include <gtest/gtest.h>

#include "scripted_run.h"

namespace corlith::testing {
namespace {

TEST(Conversation, MetadataTextDoneOnEachSystemVersion) {
  // The script lists cumulative snapshots, while the protocol sends differences: "Hel" goes out
  // whole and "Hello" then yields only "lo". With the metadata first and done last, that makes
  // four lines.
  ScriptedRun run = runScripted(R"({"os_version":"26.4","turns":[{"snapshots":["Hel","Hello"]}]})",
                                {userRequest("Hi")});
  ASSERT_EQ(run.lines().size(), 4u);
  EXPECT_EQ(
      run.lines()[0],
      R"({"event":"metadata","on_device":true,"protocol":2,"sdk_prompt_tokens":10,"session_reused":false})");
  EXPECT_EQ(run.lines()[1], R"({"event":"text","text":"Hel"})");
  EXPECT_EQ(run.lines()[2], R"({"event":"text","text":"lo"})");
  EXPECT_EQ(run.lines()[3], R"({"event":"done","finish_reason":"stop"})");

  // Below 26.4 no token count is requested, so the sdk_prompt_tokens key is left out of the
  // metadata instead of being sent as zero.
  ScriptedRun older = runScripted(R"({"os_version":"26.3"})", {userRequest("Hi")});
  ASSERT_EQ(older.lines().size(), 3u);
  EXPECT_EQ(older.lines()[0],
            R"({"event":"metadata","on_device":true,"protocol":2,"session_reused":false})");
  EXPECT_TRUE(older.callsNamed("tokenCount").empty());
  // A new session is prewarmed without a prefix.
  ASSERT_EQ(older.callsNamed("prewarm").size(), 1u);
  EXPECT_FALSE(older.callsNamed("prewarm")[0]["prefix"].asBool());
}

TEST(Conversation, SnapshotsThatRepeatOrRevise) {
  ScriptedRun same =
      runScripted(R"({"turns":[{"snapshots":["a","a","ab"]}]})", {userRequest("Hi")});
  ASSERT_EQ(same.lines().size(), 4u);  // metadata, "a", "b", done
  EXPECT_EQ(same.line(2)["text"].asString(), "b");

  // "Help" does not start with the "Hello" already sent, so no added text can express it. The
  // error takes the place of the done line, and the deltas "Hel" and "lo" stay sent.
  ScriptedRun revised =
      runScripted(R"({"turns":[{"snapshots":["Hel","Hello","Help"]}]})", {userRequest("Hi")});
  ASSERT_EQ(revised.lines().size(), 4u);
  EXPECT_EQ(revised.line(1)["text"].asString(), "Hel");
  EXPECT_EQ(revised.line(2)["text"].asString(), "lo");
  EXPECT_EQ(
      revised.lines()[3],
      R"({"code":"stream-revised","event":"error","message":"Apple revised text that was already )"
      R"(streamed. The response was stopped without replaying the request."})");
}

TEST(Conversation, WhiteSpaceReplyIsEmptyResponse) {
  // White space is streamed as it arrives, and the reply is judged empty only at its end. U+3000,
  // the ideographic space, counts as white space too. The first request gives metadata, two text
  // lines and the error; the second has no snapshots and gives just metadata and the error, so
  // there are six lines.
  ScriptedRun run =
      runScripted(R"({"turns":[{"snapshots":[" ","  \n\t\u3000"]},{"snapshots":[]}]})",
                  {userRequest("Hi"), userRequest("Hi")});
  ASSERT_EQ(run.lines().size(), 6u);
  EXPECT_EQ(run.line(1)["text"].asString(), " ");
  EXPECT_EQ(run.line(2)["text"].asString(), " \n\t\u3000");
  const char* expected =
      R"({"code":"empty-response","event":"error","message":"Apple returned no text. Try a more specific )"
      R"(prompt or explicitly choose another model. Nothing was retried or sent to the cloud."})";
  EXPECT_EQ(run.lines()[3], expected);
  EXPECT_EQ(run.line(4)["event"].asString(), "metadata");
  EXPECT_EQ(run.lines()[5], expected);
}

const char* kFirst = R"({"session_id":"s1","messages":[{"role":"user","content":"Hi"}]})";
// `assistant` is pasted in as raw JSON, so a case can add keys or alter the text. The user message
// has its keys in the opposite order to kFirst, and the reuse test still expects a match, so the
// comparison must not depend on key order.
std::string second(const std::string& id, const std::string& assistant) {
  return R"({"session_id":")" + id + R"(","messages":[{"content":"Hi","role":"user"},)" +
         assistant + R"(,{"role":"user","content":"And then?"}]})";
}

TEST(ConversationCache, ContinuedConversationReusesTheSession) {
  ScriptedRun run =
      runScripted(R"({"turns":[{"snapshots":["Hello there"]},{"snapshots":["More"]}]})",
                  {kFirst, second("s1", R"({"role":"assistant","content":"Hello there"})")});
  ASSERT_EQ(run.lines().size(), 6u);
  EXPECT_FALSE(run.line(0)["session_reused"].asBool());
  EXPECT_TRUE(run.line(3)["session_reused"].asBool());
  EXPECT_EQ(run.callsNamed("makeSession").size(), 1u);
  auto streams = run.callsNamed("streamResponse");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1]["session"].asInt(), 1);
  // Only the new message is sent as the prompt. The earlier turns are already in the session's
  // transcript, so sending them again would repeat them to the model.
  EXPECT_EQ(streams[1]["prompt"].asString(), "And then?");
  // The budget counts the session's grown transcript plus the new prompt.
  auto counts = run.callsNamed("tokenCount");
  ASSERT_EQ(counts.size(), 2u);
  // The new prompt sits at index 3, after the three entries the session already holds.
  EXPECT_EQ(counts[1]["entries"].size(), 4u);
  EXPECT_EQ(counts[1]["entries"][3]["segments"][0].asString(), "And then?");
}

TEST(ConversationCache, AnyChangeBuildsANewSession) {
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"extra key", second("s1", R"({"role":"assistant","content":"Hello there","name":"x"})")},
      {"changed text", second("s1", R"({"role":"assistant","content":"Hello there!"})")},
      {"other id", second("s2", R"({"role":"assistant","content":"Hello there"})")},
      {"tools",
       R"({"session_id":"s1","tools":[{"name":"t","parameters":{"type":"object"}}],"messages":[{"content":"Hi","role":"user"},{"role":"assistant","content":"Hello there"},{"role":"user","content":"x"}]})"},
  };
  for (const auto& c : cases) {
    // Each case gets its own run, so kFirst alone decides what is cached. The second request then
    // departs from the cached conversation in one respect: a key, the reply text, the id or the
    // tools. A different last user message does not count as a change, since that message is new
    // anyway.
    ScriptedRun run =
        runScripted(R"({"turns":[{"snapshots":["Hello there"]}]})", {kFirst, c.request});
    ASSERT_EQ(run.lines().size(), 6u) << c.what;
    EXPECT_FALSE(run.line(3)["session_reused"].asBool()) << c.what;
    EXPECT_EQ(run.callsNamed("makeSession").size(), 2u) << c.what;
  }
}

TEST(ConversationCache, EmptiedByErrorsLengthAndEmptyId) {
  std::string cont = second("s1", R"({"role":"assistant","content":"Hello there"})");
  // An error in between ends the warm conversation.
  ScriptedRun afterError = runScripted(R"({"turns":[{"snapshots":["Hello there"]}]})",
                                       {kFirst, R"({"messages":[]})", cont});
  // The first request gives three lines, the refused one a single line and the continuation three.
  // `cont` matches the first conversation exactly, so only the error in between explains the new
  // session.
  ASSERT_EQ(afterError.lines().size(), 7u);
  EXPECT_EQ(afterError.line(3)["code"].asString(), "invalid-request");
  EXPECT_FALSE(afterError.line(4)["session_reused"].asBool());

  // On 27.0 a reply that reaches the token limit ends with "length" and is not cached.
  ScriptedRun length = runScripted(
      R"({"os_version":"27.0","turns":[{"snapshots":[{"content":"Hello there","tokens":3}]}]})",
      {R"({"session_id":"s1","max_tokens":3,"messages":[{"role":"user","content":"Hi"}]})", cont});
  // Three tokens against a max_tokens of 3 already count as reaching the limit. `cont` repeats the
  // reply word for word, so a new session shows that the cut-off reply was not kept.
  ASSERT_EQ(length.lines().size(), 6u);
  EXPECT_EQ(length.lines()[2], R"({"event":"done","finish_reason":"length"})");
  EXPECT_FALSE(length.line(3)["session_reused"].asBool());

  // Before 27.0 there are no usage counts: always "stop".
  ScriptedRun older = runScripted(
      R"({"os_version":"26.4","turns":[{"snapshots":[{"content":"Hello","tokens":5000}]}]})",
      {userRequest("Hi", R"("max_tokens":1)")});
  EXPECT_EQ(older.lines().back(), R"({"event":"done","finish_reason":"stop"})");

  ScriptedRun noID = runScripted(
      R"({"turns":[{"snapshots":["Hello there"]}]})",
      {userRequest("Hi"),
       R"({"session_id":"","messages":[{"content":"Hi","role":"user"},{"role":"assistant","content":"Hello there"},{"role":"user","content":"x"}]})"});
  EXPECT_FALSE(noID.line(3)["session_reused"].asBool());
}

TEST(Budget, PromptPlusLimitPlusReserveMustFit) {
  // Of the 4096 tokens, 3500 go to the prompt and 128 to the reserve, which leaves 468 for the
  // reply. A limit of 512 brings the sum to 4140, which is too much.
  const char* script = R"({"context_size":4096,"token_count":{"entries":3500}})";
  ScriptedRun over = runScripted(script, {userRequest("Hi", R"("max_tokens":512)")});
  // The budget is checked before the metadata is written, so the refusal is the only line.
  ASSERT_EQ(over.lines().size(), 1u);
  EXPECT_EQ(
      over.lines()[0],
      R"({"code":"context-full","event":"error","message":"Apple's conversation context is full. Start )"
      R"(a new thread or shorten the prompt and tool output. Nothing was silently removed or sent to )"
      R"(another model."})");
  // 3500 + 468 + 128 is exactly 4096. A sum equal to the context size still fits; only a greater
  // one is refused.
  ScriptedRun exact = runScripted(script, {userRequest("Hi", R"("max_tokens":468)")});
  ASSERT_EQ(exact.lines().size(), 3u);
  EXPECT_EQ(exact.line(0)["sdk_prompt_tokens"].asInt(), 3500);

  // The host's own limit: below 512 is always full; above the model's size the model's holds.
  ScriptedRun small = runScripted(R"({})", {userRequest("Hi", R"("context":256)")});
  EXPECT_EQ(small.line(0)["code"].asString(), "context-full");
  // The host's 100000 is cut to the model's 4096, so the sum of 4140 fails as before. Taken as
  // given, it would let this request through.
  ScriptedRun large =
      runScripted(script, {userRequest("Hi", R"("max_tokens":512,"context":100000)")});
  EXPECT_EQ(large.line(0)["code"].asString(), "context-full");
  // 100 + 300 + 128 = 528, one more than the host allows. As 527 lies above the floor of 512, the
  // sum decides here, and 527.0 must have been read as a whole number.
  ScriptedRun hostLimit = runScripted(R"({"token_count":{"entries":100}})",
                                      {userRequest("Hi", R"("max_tokens":300,"context":527.0)")});
  EXPECT_EQ(hostLimit.line(0)["code"].asString(), "context-full");
  // Below 26.4 nothing is counted and "context" is not read.
  ScriptedRun older =
      runScripted(R"({"os_version":"26.2"})", {userRequest("Hi", R"("context":256)")});
  EXPECT_EQ(older.lines().back(), R"({"event":"done","finish_reason":"stop"})");
}

TEST(Options, TokenLimitAndTemperatureAreClamped) {
  struct Case {
    // Raw JSON members that are added to the request.
    std::string extra;
    // The expected limit, held within 1 to 2048. A string or a fraction such as 12.5 falls back to
    // 512, while 300.0 counts as whole. 1e300 must be clamped before any conversion to an integer,
    // which could not hold it.
    JSONValue maxTokens;
    // The expected temperature, held within 0 to 1. A null JSONValue means that the option is not
    // set, as for a request that gives null or no temperature.
    JSONValue temperature;
  } cases[] = {
      {R"("max_tokens":0,"temperature":1.7)", 1, 1.0},
      {R"("max_tokens":5000,"temperature":-0.5)", 2048, 0.0},
      {R"("max_tokens":"100","temperature":null)", 512, JSONValue()},
      {R"("max_tokens":300.0,"temperature":0.25)", 300, 0.25},
      {R"("max_tokens":12.5,"temperature":1)", 512, 1.0},
      {R"("max_tokens":1e300)", 2048, JSONValue()},
  };
  for (const auto& c : cases) {
    // The larger context keeps the budget out of the way: the highest limit needs 10 + 2048 + 128
    // = 2186 tokens, so each case gets as far as streamResponse.
    ScriptedRun run = runScripted(R"({"context_size":8192})", {userRequest("Hi", c.extra)});
    auto streams = run.callsNamed("streamResponse");
    ASSERT_EQ(streams.size(), 1u) << c.extra;
    EXPECT_EQ(streams[0]["options"]["maximumResponseTokens"], c.maxTokens) << c.extra;
    EXPECT_EQ(streams[0]["options"]["temperature"], c.temperature) << c.extra;
    EXPECT_EQ(streams[0]["options"]["sampling"], JSONValue()) << c.extra;
  }
  // The limit counts in the budget: 5000 becomes 2048, and 10 + 2048 + 128 > 2048.
  ScriptedRun budget =
      runScripted(R"({"context_size":2048})", {userRequest("Hi", R"("max_tokens":5000)")});
  EXPECT_EQ(budget.line(0)["code"].asString(), "context-full");
  // And in the finish reason on 27.0: 0 becomes 1, reached by the first token.
  ScriptedRun one =
      runScripted(R"({"os_version":"27.0","turns":[{"snapshots":[{"content":"x","tokens":1}]}]})",
                  {userRequest("Hi", R"("max_tokens":0)")});
  EXPECT_EQ(one.lines().back(), R"({"event":"done","finish_reason":"length"})");

  // A temperature of the wrong type refuses the request before the metadata, unlike max_tokens,
  // where a wrong type falls back to the default. Only null passes as no temperature.
  for (const char* bad :
       {R"("temperature":true)", R"("temperature":"0.5")", R"("temperature":[1])"}) {
    ScriptedRun run = runScripted(R"({})", {userRequest("Hi", bad)});
    ASSERT_EQ(run.lines().size(), 1u) << bad;
    EXPECT_EQ(run.line(0)["code"].asString(), "invalid-request") << bad;
  }
}

TEST(Options, InitializerFollowsTheSystemVersion) {
  // The options record which initializer built them: "samplingMode" on 27.0 and "sampling" on
  // 26.4. The choice must follow the running system's version.
  ScriptedRun newer = runScripted(R"({"os_version":"27.0"})", {userRequest("Hi")});
  EXPECT_EQ(newer.callsNamed("streamResponse")[0]["options"]["initializer"].asString(),
            "samplingMode");
  ScriptedRun older = runScripted(R"({"os_version":"26.4"})", {userRequest("Hi")});
  EXPECT_EQ(older.callsNamed("streamResponse")[0]["options"]["initializer"].asString(), "sampling");
}

}  // namespace
}  // namespace corlith::testing
