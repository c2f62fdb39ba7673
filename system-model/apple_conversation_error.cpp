// The error table: every failure of a request becomes one code and one fixed message.
#include <string_view>

#include "platform/fm/fm_errors.h"
#include "platform/fm/framework.h"
#include "system-model/apple_conversation.h"
#include "system-model/bridge_input.h"

namespace corlith::AppleConversation {

namespace {

// Both tables report rate limiting with this text, and GenerationError also uses it for
// concurrentRequests.
constexpr const char* kBusyModel =
    "Apple's model is busy. Wait for the current request to finish, then try again.";
constexpr const char* kRefused =
    "Apple's on-device model declined this request. Rephrase it or explicitly choose another "
    "model. "
    "Nothing was sent to the cloud.";
constexpr const char* kUnsupportedLanguage =
    "Apple's model does not support this language or locale. Check Apple's supported languages or "
    "choose another local model.";
constexpr const char* kAssetsUnavailable =
    "Apple's model is not ready. Check Apple Intelligence in System Settings and let the system "
    "model "
    "finish downloading.";
// Used for contextSizeExceeded from 27.0 on and for BridgeInput's contextFull. The GenerationError
// context case ends with different wording, so it keeps its own literal.
constexpr const char* kContextFullRemoved =
    "Apple's conversation context is full. Start a new thread or shorten the prompt and tool "
    "output. "
    "Nothing was silently removed or sent to another model.";
// Fallback for two situations: an exception outside the GenerationError area, and a
// GenerationError case that has no row of its own.
constexpr const char* kGenerationFailed =
    "Apple could not complete this request. Check availability, shorten the conversation or choose "
    "another local model. Nothing was replayed or sent to the cloud.";

using Pair = std::pair<std::string, std::string>;

// Tries the case names against a single error area and stops at the first match, so cases that
// deserve the same reply can share one row.
bool is(const std::exception& e, std::string_view area,
        std::initializer_list<std::string_view> cases) {
  for (auto c : cases)
    if (fm::isFrameworkError(e, area, c)) return true;
  return false;
}

// Maps the error areas consulted from 27.0 on. An empty result is no failure: it tells error() to
// go on with BridgeInput and GenerationError, so an unmatched error still gets a reply.
std::optional<Pair> newerErrors(const std::exception& e) {
  using fm::LanguageModelError;
  const char* lm = LanguageModelError::kArea;
  if (is(e, lm, {"contextSizeExceeded"})) return Pair{"context-full", kContextFullRemoved};
  if (is(e, lm, {"rateLimited"})) return Pair{"busy", kBusyModel};
  if (is(e, lm, {"guardrailViolation", "refusal"})) return Pair{"refused", kRefused};
  if (is(e, lm, {"unsupportedCapability", "unsupportedTranscriptContent"}))
    return Pair{"unsupported-request",
                "Apple's on-device model does not support part of this request. Use text and the "
                "supported Apple tools or choose another model."};
  if (is(e, lm, {"unsupportedGenerationGuide"}))
    return Pair{"structured-output-failed",
                "Apple could not use this structured-output guide. Simplify the schema or choose "
                "another model; no tool was executed."};
  if (is(e, lm, {"unsupportedLanguageOrLocale"}))
    return Pair{"unsupported-language", kUnsupportedLanguage};
  if (is(e, lm, {"timeout"}))
    return Pair{"timed-out",
                "Apple's model timed out. Shorten the request or try again explicitly; nothing was "
                "replayed."};
  if (is(e, fm::SystemLanguageModelError::kArea, {"assetsUnavailable"}))
    return Pair{"model-not-ready", kAssetsUnavailable};
  // Shares the code "busy" with rateLimited but carries another message: here the session itself
  // is still answering, so waiting for that answer is the remedy.
  if (is(e, fm::SessionError::kArea, {"concurrentRequests", "transcriptMutationWhileResponding"}))
    return Pair{"busy",
                "Apple's session is already responding. Wait for it to finish, then try again."};
  return std::nullopt;
}

}  // namespace

// Checks two BridgeInput kinds first, then the 27.0 areas, then the remaining BridgeInput kinds,
// then GenerationError. Each step returns on a match, so an earlier row wins. For example, a
// GenerationError with the case assetsUnavailable passes the BridgeInput checks and returns
// "model-not-ready" with kAssetsUnavailable.
std::pair<std::string, std::string> error(const std::exception& e) {
  // The pointer form of dynamic_cast yields null for another type instead of throwing, which lets
  // one exception fall through the whole chain.
  if (auto* input = dynamic_cast<const BridgeInput*>(&e)) {
    if (input->kind() == BridgeInput::Case::revisedSnapshot)
      return {"stream-revised",
              "Apple revised text that was already streamed. The response was stopped without "
              "replaying the request."};
    if (input->kind() == BridgeInput::Case::emptyResponse)
      return {
          "empty-response",
          "Apple returned no text. Try a more specific prompt or explicitly choose another model. "
          "Nothing was retried or sent to the cloud."};
  }
  // On older systems the newer areas are not consulted and the chain goes straight on to the rows
  // below.
  if (fm::isOperatingSystemAtLeast(27, 0))
    if (auto mapped = newerErrors(e)) return *mapped;
  if (auto* input = dynamic_cast<const BridgeInput*>(&e)) {
    if (input->kind() == BridgeInput::Case::contextFull)
      return {"context-full", kContextFullRemoved};
    // Catch-all for the BridgeInput kinds not picked out above.
    return {"invalid-request",
            "Apple could not read this text, tool or schema request. Use the Apple on-device "
            "configuration or a supported simple schema."};
  }
  auto* err = dynamic_cast<const Error*>(&e);
  // The null test has to come first, because err is null for exceptions that are not an Error,
  // such as std::bad_alloc.
  if (!err || err->area() != fm::GenerationError::kArea)
    return {"generation-failed", kGenerationFailed};
  const char* g = fm::GenerationError::kArea;
  if (is(e, g, {"exceededContextWindowSize"}))
    return {
        "context-full",
        "Apple's conversation context is full. Start a new thread or shorten the prompt and tool "
        "output. Nothing was retried or sent to another model."};
  if (is(e, g, {"assetsUnavailable"})) return {"model-not-ready", kAssetsUnavailable};
  if (is(e, g, {"guardrailViolation", "refusal"})) return {"refused", kRefused};
  if (is(e, g, {"unsupportedGuide", "decodingFailure"}))
    return {"structured-output-failed",
            "Apple could not produce this structured output. Simplify the schema or try another "
            "model; no tool was executed."};
  if (is(e, g, {"unsupportedLanguageOrLocale"}))
    return {"unsupported-language", kUnsupportedLanguage};
  if (is(e, g, {"rateLimited", "concurrentRequests"})) return {"busy", kBusyModel};
  // A GenerationError case without a row still gets a code and message, so the caller need not
  // handle an empty pair.
  return {"generation-failed", kGenerationFailed};
}

}  // namespace corlith::AppleConversation
