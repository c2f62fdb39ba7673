// The production program on this host: the framework is absent.
#include <gtest/gtest.h>

#include "scripted_run.h"

namespace corlith::testing {
namespace {

// Compared as a whole line, so key order and spacing count as well as values; the keys stand in
// alphabetical order. The adjacent literals join without a line break.
const char* kUnsupportedStatus =
    R"({"available":false,"docs_url":"https://support.apple.com/en-us/121115",)"
    R"("guidance":"Apple on-device support needs macOS 26 or later and an app build containing the )"
    R"(Foundation Models SDK. Other local runtimes remain available.","model":"system-on-device",)"
    R"("on_device":true,"protocol":2,"state":"unsupported-system","supports_images":false,)"
    R"("supports_structured_output":true,"supports_tools":true})";

// Standard input holds a line that --stdio would answer, so the single output line shows that
// --status takes over in either order. The 10 is the number of keys in the status object.
TEST(CommandLine, StatusWinsWhereverItStands) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--status"}, {"--stdio", "--status"}, {"--status", "--stdio"}}) {
    RunResult r = runProgram("CorlithAppleModel", args, "ignored\n");
    expectWellFormed(r);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], kUnsupportedStatus);
    EXPECT_EQ(r.json(0).size(), 10u);
  }
}

// "--status=1" and a bare "stdio" are near misses: neither may pass for the real flag.
TEST(CommandLine, NoModeGivesInvalidModeLine) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"--status=1", "stdio"}}) {
    RunResult r = runProgram("CorlithAppleModel", args, "");
    expectWellFormed(r);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(
        r.lines[0],
        R"({"code":"invalid-mode","event":"error","message":"Use --status or the app's private --stdio protocol."})");
  }
}

// The input splits into four lines: "x", a proper request, an empty line and "y". Malformed and
// empty lines must get the same error as the proper one, with the status object's guidance as
// message and no fourth key.
TEST(CommandLine, EveryRequestLineGetsTheUnsupportedSystemError) {
  RunResult r = runProgram("CorlithAppleModel", {"--stdio"},
                           "x\n" + userRequest("Hi") + "\n\ny");  // the last line has no LF
  expectWellFormed(r);
  ASSERT_EQ(r.lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    JSONValue v = r.json(i);
    EXPECT_EQ(v["code"].asString(), "unsupported-system");
    EXPECT_EQ(v["event"].asString(), "error");
    EXPECT_EQ(v["message"].asString(), parseJSON(kUnsupportedStatus)["guidance"].asString());
    EXPECT_EQ(v.size(), 3u);
  }
}

// Version 25.6 lies below the 26 the guidance asks for. The status line must match the one given
// without the framework, and the empty call list shows that no scripted call was recorded.
TEST(CommandLine, OlderSystemWithTheScriptedFrameworkIsUnsupportedToo) {
  ScriptedRun run = runScripted(R"({"os_version":"25.6"})", {}, {"--status"});
  ASSERT_EQ(run.lines().size(), 1u);
  EXPECT_EQ(run.lines()[0], kUnsupportedStatus);
  EXPECT_TRUE(run.calls.empty());
}

}  // namespace
}  // namespace corlith::testing
