// The CorlithMLX line protocol, through the built program and a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bridge/request_error.h"
#include "bridge/request_settings.h"
#include "bridge/runner.h"
#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "support/run_program.h"

namespace {

using corlith::JSONValue;
using corlith::parseJSON;
using corlith::testing::binaryPath;
using corlith::testing::runProgram;
using corlith::testing::splitLines;

// Compared as the whole of standard output, so key order, spacing and the closing LF all count,
// and a second line would fail the check too.
const char* kInvalidMode =
    R"({"event":"error","code":"invalid-mode","message":"Use the private stdio model bridge."})"
    "\n";

// A request whose checks all pass; the folder does not exist, so it fails later in loading.
std::string request(const std::string& fields) {
  // These base values sit inside the limits the tests probe: an absolute path, 4096 within 512 to
  // 32768, and 16 within 1 to 4096. Moving one out of range would turn the "generation-failed"
  // cases into "invalid-request".
  std::string base =
      R"("snapshot":"/nonexistent/corlith-model","messages":[{"role":"user","content":"hi"}],"context":4096,"max_tokens":16)";
  // The comma is added only when there are extra fields, so request("") stays valid JSON.
  return "{" + base + (fields.empty() ? "" : "," + fields) + "}";
}

// The value is raw JSON text and must bring its own quotes: 511 is sent as a number, while
// "\"4096\"" is sent as a string.
std::string withField(const std::string& key, const std::string& value) {
  // Later keys win in our reader, so appending overrides the base value.
  return request("\"" + key + "\":" + value);
}

TEST(LineProtocol, InvalidModeWithoutReadingInput) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--stdio", "--x"}, {"--x"}, {"stdio"}}) {
    // A well-formed request is piped in each time. Were it served, the output would hold an answer
    // to it instead of the mode error alone.
    auto r = runProgram(binaryPath("CorlithMLX"), args, request("") + "\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, kInvalidMode) << "args " << args.size();
    EXPECT_EQ(r.err, "");
  }
}

// No bytes means no line, hence no answer. A lone LF is different: it makes an empty line, which
// RequestChecks expects to be answered with "generation-failed".
TEST(LineProtocol, EmptyInputWritesNothing) {
  auto r = runProgram(binaryPath("CorlithMLX"), {"--stdio"}, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The line is stored without its LF, which is added when the input is joined. The name appears
// only in failure messages.
struct Case {
  std::string name;
  std::string line;
  std::string code;  // expected error code
};

TEST(LineProtocol, RequestChecks) {
  // Measuring the request with an empty pad first counts every byte except the x's, so the fill
  // adapts if the base request changes length.
  std::string big(524288 - request("\"pad\":\"\"").size(), 'x');
  std::string exactly = request("\"pad\":\"" + big + "\"");
  // The two size cases test the boundary only if this length is exact, so the test stops here
  // otherwise.
  ASSERT_EQ(exactly.size(), 524288u);
  // The extra byte goes inside the string, so the line remains valid JSON and its size is the only
  // reason to refuse it.
  std::string oneMore = request("\"pad\":\"" + big + "x\"");
  // The folder is missing, so "generation-failed" also marks a request that passed the checks and
  // failed in loading. Text that does not parse, and a bare string, give the same code, while a
  // parsed array is refused as "invalid-request". A boolean counts as a number: true passes as 1
  // and false is refused as 0. Likewise 4096.0 is taken as an integer but 4096.5 is not.
  std::vector<Case> cases = {
      {"empty line", "", "generation-failed"},
      {"white space", "   \t", "generation-failed"},
      {"bare string", "\"x\"", "generation-failed"},
      {"not json", "{nope", "generation-failed"},
      {"top-level array", "[1,2]", "invalid-request"},
      {"relative snapshot", withField("snapshot", "\"models/x\""), "invalid-request"},
      {"snapshot not string", withField("snapshot", "7"), "invalid-request"},
      {"missing messages", R"({"snapshot":"/a","context":4096,"max_tokens":1})", "invalid-request"},
      {"empty messages", withField("messages", "[]"), "invalid-request"},
      {"string in messages", withField("messages", "[{},\"x\"]"), "invalid-request"},
      {"context 511", withField("context", "511"), "invalid-request"},
      {"context 32769", withField("context", "32769"), "invalid-request"},
      {"context string", withField("context", "\"4096\""), "invalid-request"},
      {"context 4096.5", withField("context", "4096.5"), "invalid-request"},
      {"context 512", withField("context", "512"), "generation-failed"},
      {"context 32768", withField("context", "32768"), "generation-failed"},
      {"context 4096.0", withField("context", "4096.0"), "generation-failed"},
      {"max_tokens 0", withField("max_tokens", "0"), "invalid-request"},
      {"max_tokens 4097", withField("max_tokens", "4097"), "invalid-request"},
      {"max_tokens missing", R"({"snapshot":"/a","messages":[{}],"context":4096})",
       "invalid-request"},
      {"max_tokens 1", withField("max_tokens", "1"), "generation-failed"},
      {"max_tokens 4096", withField("max_tokens", "4096"), "generation-failed"},
      {"max_tokens true", withField("max_tokens", "true"), "generation-failed"},
      {"max_tokens false", withField("max_tokens", "false"), "invalid-request"},
      {"exactly 524288 bytes", exactly, "generation-failed"},
      {"524289 bytes", oneMore, "invalid-request"},
  };
  std::string input;
  // All cases go through one process, which also shows that a failed request does not stop the
  // ones after it.
  for (const auto& c : cases) input += c.line + "\n";
  auto r = runProgram(binaryPath("CorlithMLX"), {"--stdio"}, input);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  auto lines = splitLines(r.out);
  // There must be one answer per request line, in order, because the loop below pairs them by
  // index.
  ASSERT_EQ(lines.size(), cases.size()) << r.out;
  // The count check above rules out empty output, on which back() would be undefined.
  ASSERT_EQ(r.out.back(), '\n');
  for (size_t i = 0; i < cases.size(); ++i) {
    JSONValue v = parseJSON(lines[i]);
    EXPECT_EQ(v["event"], JSONValue("error")) << cases[i].name;
    EXPECT_EQ(v["code"], JSONValue(cases[i].code)) << cases[i].name;
    // The three keys are event, code and message; a further key on an error line would fail here.
    EXPECT_EQ(v.size(), 3u) << cases[i].name;
    // For "generation-failed" the message carries the text of the failure, which varies. For the
    // other codes it repeats the code.
    if (cases[i].code != "generation-failed") {
      EXPECT_EQ(v["message"], JSONValue(cases[i].code)) << cases[i].name;
    }
  }
}

TEST(LineProtocol, RefusalsAreLoggedWithTheCheckAndTheValue) {
  // The wire says only "invalid-request"; the log says which check failed and what it got.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,2]", "request failed: invalid-request (the request must be an object: got [1,2])"},
      {withField("snapshot", "\"models/x\""),
       "(\"snapshot\" must be a string beginning with \"/\": got \"models/x\")"},
      {R"({"messages":[{}],"context":4096,"max_tokens":1})",
       "(\"snapshot\" must be a string beginning with \"/\": absent)"},
      {withField("messages", "[]"), "(\"messages\" must be a non-empty array of objects: got [])"},
      {withField("messages", "[{},\"x\"]"), "element 1 is not: got \"x\")"},
      {withField("context", "511"), "(\"context\" must be an integer from 512 to 32768: got 511)"},
      {withField("context", "4096.5"),
       "(\"context\" must be an integer from 512 to 32768: got 4096.5)"},
      {withField("max_tokens", "false"),
       "(\"max_tokens\" must be an integer from 1 to 4096: got false)"},
      {R"({"snapshot":"/a","messages":[{}],"context":4096})",
       "(\"max_tokens\" must be an integer from 1 to 4096: absent)"},
      {std::string(524289, ' '), "(a request line holds at most 524288 bytes: got 524289)"},
  };
  std::string input;
  for (const auto& c : cases) input += c.first + "\n";
  // The process id keeps test processes running at the same time from sharing a log.
  std::string logFile =
      testing::TempDir() + "corlith_refusals_" + std::to_string(::getpid()) + ".log";
  auto r = runProgram(binaryPath("CorlithMLX"), {"--stdio"}, input, {"CORLITH_LOG=" + logFile});
  ASSERT_EQ(splitLines(r.out).size(), cases.size()) << r.out;
  // The answers must be identical byte for byte, whichever check refused the request.
  for (const auto& line : splitLines(r.out))
    EXPECT_EQ(line, R"({"event":"error","code":"invalid-request","message":"invalid-request"})");
  std::ifstream f(logFile);
  std::vector<std::string> logLines;
  // Only the request category is kept, so other log lines cannot shift the pairing by index below.
  for (std::string l; std::getline(f, l);)
    if (l.find("corlith.bridge/request:") != std::string::npos) logLines.push_back(l);
  // Removed before the next ASSERT, which would return early and leave the file behind.
  std::remove(logFile.c_str());
  ASSERT_EQ(logLines.size(), cases.size());
  // The expected text is a fragment, so whatever surrounds it in the log line is free to change.
  // Elements are counted from zero: in [{},"x"] the string is element 1.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(logLines[i].find(cases[i].second), std::string::npos) << logLines[i];
}

TEST(LineProtocol, LineEndingsAndBrokenUtf8) {
  // CR LF, a last line without LF, and an invalid byte inside a string all still parse.
  std::string input = "[1]\r\n" + withField("snapshot", "\"/a\xFF\"") + "\n[2]";
  auto r = runProgram(binaryPath("CorlithMLX"), {"--stdio"}, input);
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // An array earns this code only once it has parsed; if the CR broke parsing, the code would be
  // "generation-failed".
  EXPECT_EQ(parseJSON(lines[0])["code"], JSONValue("invalid-request"));
  EXPECT_EQ(parseJSON(lines[1])["code"], JSONValue("generation-failed"));
  EXPECT_EQ(parseJSON(lines[2])["code"], JSONValue("invalid-request"));
}

TEST(LineProtocol, SlashesAreEscapedOnTheWire) {
  auto r = runProgram(binaryPath("CorlithMLX"), {"--stdio"}, request("") + "\n");
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  // Whatever the failure text, a "/" in it is written as "\/" and the line ends in one LF.
  EXPECT_EQ(lines[0].find("\"/"), std::string::npos) << lines[0];
  // Total size equals the one line plus a single byte, which leaves no room for a CR or a blank
  // line.
  EXPECT_EQ(r.out.size(), lines[0].size() + 1);
}

TEST(RequestErrorCodes, RoundTripAndRendering) {
  using corlith::bridge::RequestError;
  for (const char* code :
       {"invalid-request", "context-full", "rejected-tool", "generation-interrupted"}) {
    auto e = RequestError::fromCode(code);
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(e.has_value()) << code;
    EXPECT_STREQ(e->code(), code);
    EXPECT_EQ(e->message(), code);
  }
  // Codes match exactly, so an underscore in place of the hyphen finds nothing.
  // "generation-failed" is not among these errors either; generationFailedMessage builds its text.
  EXPECT_FALSE(RequestError::fromCode("invalid_request").has_value());
  EXPECT_FALSE(RequestError::fromCode("generation-failed").has_value());
  // The rendering is the camel-case name, not the hyphenated wire code "context-full".
  EXPECT_EQ(RequestError::contextFull().rendering(), "contextFull");
}

TEST(GenerationFailedMessage, CutTo512UserPerceivedCharacters) {
  std::string accented;
  // Each round adds three bytes, one for the letter and two for the accent, and 600 rounds exceed
  // the limit of 512.
  for (int i = 0; i < 600; ++i) accented += "e\xCC\x81";  // e + combining acute: one character
  std::runtime_error platform(accented);
  std::string msg = corlith::bridge::generationFailedMessage(platform);
  EXPECT_EQ(corlith::unicode::graphemeCount(msg), 512u);
  // 512 characters of three bytes make 1536 bytes. Counting code points instead would stop after
  // 256 accented letters, and counting bytes could split one.
  EXPECT_EQ(msg.size(), 512u * 3);
  // For the project's own error type the message is the case name with its quoted argument, not
  // the readable description passed last.
  corlith::Error ours("Test", "unsupportedModelType", {corlith::Error::quoted("foo")},
                      "Unsupported model type: foo");
  EXPECT_EQ(corlith::bridge::generationFailedMessage(ours), "unsupportedModelType(\"foo\")");
}

}  // namespace

namespace {

TEST(RequestSettings, TemperatureToolsAndFixedParameters) {
  using namespace corlith::bridge;
  // Wraps the fields in braces, so an empty string gives an empty object, the case of an absent
  // key.
  auto body = [](const std::string& fields) { return parseJSON("{" + fields + "}"); };
  EXPECT_EQ(requestTemperature(body("")), 0.0f);
  EXPECT_EQ(requestTemperature(body(R"("temperature":"hot")")), 0.0f);
  EXPECT_EQ(requestTemperature(body(R"("temperature":true)")), 1.0f);
  EXPECT_EQ(requestTemperature(body(R"("temperature":false)")), 0.0f);
  // 0.7 has no exact binary form, so this one comparison allows for rounding; the other values are
  // exact.
  EXPECT_FLOAT_EQ(requestTemperature(body(R"("temperature":0.7)")), 0.7f);
  EXPECT_EQ(requestTemperature(body(R"("temperature":null)")), 0.0f);
  EXPECT_FALSE(requestTools(body("")).has_value());
  EXPECT_FALSE(requestTools(body(R"("tools":[])")).has_value());
  EXPECT_FALSE(requestTools(body(R"("tools":"x")")).has_value());
  // One element that is not an object discards the whole list, rather than just that element.
  EXPECT_FALSE(requestTools(body(R"("tools":[{},3])")).has_value());
  EXPECT_EQ(requestTools(body(R"("tools":[{"a":1},{}])"))->size(), 2u);
  // Only the token limit and the temperature are passed in. The other values checked below come
  // from the function itself, so a changed default shows up here.
  auto p = bridgeGenerateParameters(48, 0.0f);
  EXPECT_EQ(p.maxTokens, 48);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.minP, 0.0f);
  EXPECT_FALSE(p.repetitionPenalty.has_value());
  EXPECT_FALSE(p.maxKVSize.has_value());
  EXPECT_FALSE(p.seed.has_value());
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_FALSE(p.prefill.stepSize.has_value());
  EXPECT_EQ(p.prefill.chunking, corlith::PrefillParameters::Chunking::balanced);
  EXPECT_EQ(p.toolCallPolicy.recovery, corlith::ToolCallRecoveryPolicy::conservative);
  EXPECT_EQ(p.toolCallPolicy.validation, corlith::ToolCallValidationPolicy::permissive);
}

}  // namespace
