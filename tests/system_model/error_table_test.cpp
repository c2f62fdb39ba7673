// Every failure becomes one error line with a fixed code and message; some framework errors
// are known only from 27.0 on.
#include <gtest/gtest.h>

#include "scripted_run.h"

namespace corlith::testing {
namespace {

// The fallback text. It covers case names that the mapping does not know, the unknown type
// "other", and the newer error types when they turn up before 27.0.
const char* kGenerationFailed =
    "Apple could not complete this request. Check availability, shorten the conversation or choose "
    "another local model. Nothing was replayed or sent to the cloud.";
// Used for rateLimited in both model error types and for concurrentRequests in GenerationError.
// SessionError shares the code "busy" but has its own text, so the code alone does not determine
// the message.
const char* kBusyModel =
    "Apple's model is busy. Wait for the current request to finish, then try again.";
// Shared by refusal and guardrailViolation: the host sees the same line whether the model declined
// or a guardrail stopped the request.
const char* kRefused =
    "Apple's on-device model declined this request. Rephrase it or explicitly choose another "
    "model. "
    "Nothing was sent to the cloud.";
// The same text serves LanguageModelError on 27.0 and GenerationError on 26.4, so a change here
// affects the expected line of both.
const char* kLanguage =
    "Apple's model does not support this language or locale. Check Apple's supported languages or "
    "choose another local model.";
// Expected for assetsUnavailable from SystemLanguageModelError on 27.0 and from GenerationError on
// 26.4.
const char* kAssets =
    "Apple's model is not ready. Check Apple Intelligence in System Settings and let the system "
    "model "
    "finish downloading.";
// The text for contextSizeExceeded, which is also what the token budget check sends. The older
// exceededContextWindowSize has the same code but ends with "Nothing was retried", so the two
// texts must stay apart.
const char* kFullRemoved =
    "Apple's conversation context is full. Start a new thread or shorten the prompt and tool "
    "output. "
    "Nothing was silently removed or sent to another model.";

// One row of the table. The first three fields go into the script as the system version and the
// error to raise; the last two are the code and message expected on the error line.
struct ErrorCase {
  const char* os;
  const char* type;
  const char* caseName;
  const char* code;
  const char* message;
};
// GoogleTest finds this function through the argument's namespace, so it must stay in the same
// namespace as ErrorCase. A failing row is then shown as "27.0/LanguageModelError.rateLimited"
// instead of as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.os << "/" << c.type << "." << c.caseName;
}

// The fixture needs no state of its own, because each row starts a fresh scripted run.
class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, FrameworkErrorBecomesItsLine) {
  const ErrorCase& c = GetParam();
  // The scripted turn sends the snapshot "partial" and then raises the error, so the failure comes
  // in mid-reply. The fields are pasted between quotes without escaping, so a row may use only
  // names that need none.
  std::string script = std::string(R"({"os_version":")") + c.os +
                       R"(","turns":[{"snapshots":["partial"],"error":{"type":")" + c.type +
                       R"(","case":")" + c.caseName + "\"}}]}";
  ScriptedRun run = runScripted(script, {userRequest("Hi")});
  // Metadata, the partial text and the error make three lines. The error ends the reply, and no
  // done line follows it.
  ASSERT_EQ(run.lines().size(), 3u);
  EXPECT_EQ(run.line(1)["text"].asString(), "partial");  // text already sent is not withdrawn
  // The whole line is compared, not just the code, so an extra key or a changed word in the
  // message fails the row. Building the expected line with writeJSON takes care of any escaping in
  // the message.
  EXPECT_EQ(
      run.lines()[2],
      writeJSON(JSONValue::object({{"code", c.code}, {"event", "error"}, {"message", c.message}}),
                JSONWriteOptions{false, true}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTable,
    ::testing::Values(
        // The newer error type: mapped on 27.0, plain failures before.
        ErrorCase{"27.0", "LanguageModelError", "rateLimited", "busy", kBusyModel},
        ErrorCase{"26.4", "LanguageModelError", "rateLimited", "generation-failed",
                  kGenerationFailed},
        ErrorCase{"27.0", "LanguageModelError", "contextSizeExceeded", "context-full",
                  kFullRemoved},
        ErrorCase{"27.0", "LanguageModelError", "refusal", "refused", kRefused},
        ErrorCase{"27.0", "LanguageModelError", "guardrailViolation", "refused", kRefused},
        ErrorCase{"27.0", "LanguageModelError", "unsupportedTranscriptContent",
                  "unsupported-request",
                  "Apple's on-device model does not support part of this request. Use text and the "
                  "supported "
                  "Apple tools or choose another model."},
        ErrorCase{"27.0", "LanguageModelError", "unsupportedGenerationGuide",
                  "structured-output-failed",
                  "Apple could not use this structured-output guide. Simplify the schema or choose "
                  "another "
                  "model; no tool was executed."},
        ErrorCase{"27.0", "LanguageModelError", "unsupportedLanguageOrLocale",
                  "unsupported-language", kLanguage},
        ErrorCase{"27.0", "LanguageModelError", "timeout", "timed-out",
                  "Apple's model timed out. Shorten the request or try again explicitly; nothing "
                  "was replayed."},
        ErrorCase{"27.0", "LanguageModelError", "somethingNew", "generation-failed",
                  kGenerationFailed},
        ErrorCase{"27.0", "SystemLanguageModelError", "assetsUnavailable", "model-not-ready",
                  kAssets},
        ErrorCase{"26.4", "SystemLanguageModelError", "assetsUnavailable", "generation-failed",
                  kGenerationFailed},
        ErrorCase{"27.0", "SessionError", "concurrentRequests", "busy",
                  "Apple's session is already responding. Wait for it to finish, then try again."},
        ErrorCase{"27.0", "SessionError", "transcriptMutationWhileResponding", "busy",
                  "Apple's session is already responding. Wait for it to finish, then try again."},
        // The generation errors of every version.
        ErrorCase{"26.0", "GenerationError", "exceededContextWindowSize", "context-full",
                  "Apple's conversation context is full. Start a new thread or shorten the prompt "
                  "and tool "
                  "output. Nothing was retried or sent to another model."},
        ErrorCase{"26.4", "GenerationError", "assetsUnavailable", "model-not-ready", kAssets},
        ErrorCase{"26.4", "GenerationError", "guardrailViolation", "refused", kRefused},
        ErrorCase{"26.4", "GenerationError", "refusal", "refused", kRefused},
        ErrorCase{"26.4", "GenerationError", "decodingFailure", "structured-output-failed",
                  "Apple could not produce this structured output. Simplify the schema or try "
                  "another model; "
                  "no tool was executed."},
        ErrorCase{"26.4", "GenerationError", "unsupportedGuide", "structured-output-failed",
                  "Apple could not produce this structured output. Simplify the schema or try "
                  "another model; "
                  "no tool was executed."},
        ErrorCase{"26.4", "GenerationError", "unsupportedLanguageOrLocale", "unsupported-language",
                  kLanguage},
        ErrorCase{"26.4", "GenerationError", "rateLimited", "busy", kBusyModel},
        ErrorCase{"27.0", "GenerationError", "concurrentRequests", "busy", kBusyModel},
        ErrorCase{"26.4", "GenerationError", "somethingElse", "generation-failed",
                  kGenerationFailed},
        ErrorCase{"27.0", "other", "x", "generation-failed", kGenerationFailed}));

}  // namespace
}  // namespace corlith::testing
