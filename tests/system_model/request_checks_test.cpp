// The checks a request line passes before any generation.
#include <gtest/gtest.h>

#include "scripted_run.h"

namespace corlith::testing {
namespace {

// A request of exactly `size` bytes: a user message padded inside its content.
std::string requestOfSize(size_t size) {
  // The head and tail are measured below, so the wording can change without upsetting the total
  // size.
  std::string head = R"({"messages":[{"role":"user","content":")";
  std::string tail = R"("}]})";
  // The subtraction is unsigned: a `size` smaller than head and tail together would wrap round to
  // a huge padding length.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(RequestChecks, LineLengthLimitIsInclusive) {
  // 524288 bytes, or 512 KiB, is still accepted and one byte more is refused. The third request
  // has 524289 bytes with its CR, and passes because the CR is removed before measuring.
  ScriptedRun run =
      runScripted(R"({"context_size":8192})",
                  {requestOfSize(524288), requestOfSize(524289), requestOfSize(524288) + "\r"});
  // Three lines, one error and three lines again, so the refused request starts at index 3 and the
  // last one at index 4.
  ASSERT_EQ(run.lines().size(), 7u);
  EXPECT_EQ(run.line(0)["event"].asString(), "metadata");
  EXPECT_EQ(run.lines()[2], R"({"event":"done","finish_reason":"stop"})");
  EXPECT_EQ(
      run.lines()[3],
      R"({"code":"invalid-request","event":"error","message":"Apple could not read this text, tool or )"
      R"(schema request. Use the Apple on-device configuration or a supported simple schema."})");
  // A CRLF terminator is not part of the line.
  EXPECT_EQ(run.line(4)["event"].asString(), "metadata");
}

TEST(RequestChecks, VeryLongLineIsRefusedAndTheNextLineStillRuns) {
  // Six times the limit. The line must give one error, not one for each piece read, and its
  // remainder must not be taken for the next request.
  std::string huge(3 * 1024 * 1024, 'x');
  ScriptedRun run = runScripted(R"({})", {huge, userRequest("Hi")});
  ASSERT_EQ(run.lines().size(), 4u);
  EXPECT_EQ(run.line(0)["code"].asString(), "invalid-request");
  EXPECT_EQ(run.lines()[3], R"({"event":"done","finish_reason":"stop"})");
}

TEST(RequestChecks, MalformedLines) {
  const char* failed =
      R"({"code":"generation-failed","event":"error","message":"Apple could not complete this request. Check )"
      R"(availability, shorten the conversation or choose another local model. Nothing was replayed or sent )"
      R"(to the cloud."})";
  struct Case {
    std::string line;
    // Text that cannot be read as a JSON object or array gives "generation-failed"; JSON of the
    // wrong shape gives "invalid-request". The invalid UTF-8 byte 0xFF also belongs to the second
    // group.
    const char* code;
  } cases[] = {
      {"", "generation-failed"},
      {"not json", "generation-failed"},
      {R"({"messages":[)", "generation-failed"},
      {"\"text\"", "generation-failed"},  // fragments are not read
      {"[1,2]", "invalid-request"},
      {"{}", "invalid-request"},
      {R"({"messages":[]})", "invalid-request"},
      {R"({"messages":"hi"})", "invalid-request"},
      {R"({"messages":[{"role":"user","content":"a"},"b"]})", "invalid-request"},
      {std::string("{\"messages\":[{\"role\":\"user\",\"content\":\"\xff\"}]}"), "invalid-request"},
  };
  for (const auto& c : cases) {
    ScriptedRun run = runScripted(R"({})", {c.line});
    ASSERT_EQ(run.lines().size(), 1u) << c.line;
    EXPECT_EQ(run.line(0)["code"].asString(), c.code) << c.line;
    if (std::string(c.code) == "generation-failed") {
      EXPECT_EQ(run.lines()[0], failed);
    }
    // A refused line must not reach the framework, so no session is made for it.
    EXPECT_TRUE(run.callsNamed("makeSession").empty());
  }
}

TEST(RequestChecks, SlashesAndNonASCIIAreWrittenPlainly) {
  ScriptedRun run =
      runScripted(R"({"turns":[{"snapshots":["a/b é \u0001"]}]})", {userRequest("Hi")});
  ASSERT_EQ(run.lines().size(), 3u);
  // The slash stays unescaped, é is written as its two UTF-8 bytes and only the control character
  // is escaped. The space after \xa9 also ends that hex escape in the C++ literal.
  EXPECT_EQ(run.lines()[1], "{\"event\":\"text\",\"text\":\"a/b \xc3\xa9 \\u0001\"}");
}

}  // namespace
}  // namespace corlith::testing
