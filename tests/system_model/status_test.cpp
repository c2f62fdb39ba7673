// The status report and the availability gate of the line loop, over the scripted framework.
#include <gtest/gtest.h>

#include "scripted_run.h"

namespace corlith::testing {
namespace {

// One reason as the script gives it, with the state and guidance expected. The state doubles as
// the error code of a refused request line.
struct Unavailable {
  const char* reason;
  const char* state;
  const char* guidance;
};
// GoogleTest finds this by argument-dependent lookup and names the case by its reason instead of
// dumping the bytes of the struct.
void PrintTo(const Unavailable& c, std::ostream* os) { *os << c.reason; }

class StatusUnavailable : public ::testing::TestWithParam<Unavailable> {};

TEST_P(StatusUnavailable, ReasonGivesStateAndGuidanceInStatusAndRequestLines) {
  const Unavailable& c = GetParam();
  std::string script = std::string(R"({"os_version":"26.4","availability":")") + c.reason + "\"}";
  ScriptedRun status = runScripted(script, {}, {"--status"});
  ASSERT_EQ(status.lines().size(), 1u);
  JSONValue s = status.line(0);
  // An unavailable model reports ten keys; a ready one reports fifteen, as StatusReady checks.
  EXPECT_EQ(s.size(), 10u);
  EXPECT_FALSE(s["available"].asBool());
  EXPECT_EQ(s["state"].asString(), c.state);
  EXPECT_EQ(s["guidance"].asString(), c.guidance);

  // The second line is not JSON, yet it must get the same availability error as the valid request.
  // This pins the order: availability is checked before the line's content is judged.
  ScriptedRun lines = runScripted(script, {userRequest("Hi"), "not json"});
  ASSERT_EQ(lines.lines().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines.lines()[i],
              writeJSON(JSONValue::object(
                            {{"code", c.state}, {"event", "error"}, {"message", c.guidance}}),
                        JSONWriteOptions{false, true}));
  }
  // A refused line must not get as far as making a session.
  EXPECT_TRUE(lines.callsNamed("makeSession").empty());
}

// The last reason is one with no state of its own and must fall back to the general "unavailable"
// state and guidance.
INSTANTIATE_TEST_SUITE_P(
    Reasons, StatusUnavailable,
    ::testing::Values(
        Unavailable{"deviceNotEligible", "device-ineligible",
                    "This Mac is not eligible for Apple Intelligence. Use Ollama, MLX or llama.cpp "
                    "instead."},
        Unavailable{"appleIntelligenceNotEnabled", "intelligence-disabled",
                    "Enable Apple Intelligence in System Settings, then check again. No API key is "
                    "needed."},
        Unavailable{
            "modelNotReady", "model-not-ready",
            "Apple's system model is not ready. Keep your Mac connected to power while Apple "
            "Intelligence finishes setup, then check again."},
        Unavailable{
            "someFutureReason", "unavailable",
            "Apple's on-device model is unavailable. Review Apple Intelligence settings and "
            "supported languages, then check again."}));

// The size the scripted model reports, next to the size, source and token-count support the status
// must show for that system version.
struct ContextCase {
  const char* os;
  int64_t modelContext;
  int64_t context;
  const char* source;
  bool supportsTokenCount;
};
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.os << "/" << c.modelContext; }

class StatusReady : public ::testing::TestWithParam<ContextCase> {};

TEST_P(StatusReady, FifteenKeysWithContextCapabilities) {
  const ContextCase& c = GetParam();
  // The custom delimiter is needed because the version text ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  std::string script =
      std::string(R"({"os_version":")") + c.os +
      R"x(","os_version_string":"Version X (Build Y)","locale_supported":false,"context_size":)x" +
      std::to_string(c.modelContext) + "}";
  ScriptedRun run = runScripted(script, {}, {"--status"});
  ASSERT_EQ(run.lines().size(), 1u);
  // Compared as one whole line, so key order and spelling count as well as values. The unsupported
  // locale is reported as such and does not change the ready state.
  std::string expected =
      std::string(R"({"available":true,"context":)") + std::to_string(c.context) +
      R"(,"context_source":")" + c.source +
      R"(","current_locale_supported":false,"docs_url":"https://support.apple.com/en-us/121115",)"
      R"("guidance":"Apple's on-device model is ready for chat, summaries and lightweight tasks.",)"
      R"x("model":"system-on-device","on_device":true,"protocol":2,"runtime_version":"Version X (Build Y)",)x"
      R"("state":"ready","supports_images":false,"supports_structured_output":true,"supports_token_count":)" +
      (c.supportsTokenCount ? "true" : "false") + R"(,"supports_tools":true})";
  EXPECT_EQ(run.lines()[0], expected);
  EXPECT_EQ(run.line(0).size(), 15u);
}

// Reported sizes from 512 to 262144 are taken as they are, both ends included; 511 and 262145 give
// way to 4096. On 26.3 and 26.0 the reported 8192 must not be used, and since the scripted
// contextSize records a violation below 26.4, merely asking for it would fail the test in
// runScripted.
INSTANTIATE_TEST_SUITE_P(Sizes, StatusReady,
                         ::testing::Values(ContextCase{"26.4", 511, 4096, "Fallback", true},
                                           ContextCase{"26.4", 512, 512, "macOS", true},
                                           ContextCase{"26.4", 262144, 262144, "macOS", true},
                                           ContextCase{"26.4", 262145, 4096, "Fallback", true},
                                           ContextCase{"26.3", 8192, 4096, "Fallback", false},
                                           ContextCase{"26.0", 8192, 4096, "Fallback", false}));

// Each request must use up exactly one entry of the array. One extra check, for instance at
// startup, would shift the refusal to another request and fail the test.
TEST(LineLoop, AvailabilityIsCheckedAgainForEveryLine) {
  ScriptedRun run = runScripted(R"({"availability":["available","modelNotReady","available"]})",
                                {userRequest("one"), userRequest("two"), userRequest("three")});
  ASSERT_EQ(run.lines().size(), 7u);
  EXPECT_EQ(run.line(2)["event"].asString(), "done");
  EXPECT_EQ(
      run.lines()[3],
      R"({"code":"model-not-ready","event":"error","message":"Apple's system model is not ready. )"
      R"(Keep your Mac connected to power while Apple Intelligence finishes setup, then check again."})");
  EXPECT_EQ(run.line(4)["event"].asString(), "metadata");
  EXPECT_EQ(run.line(6)["event"].asString(), "done");
}

}  // namespace
}  // namespace corlith::testing
