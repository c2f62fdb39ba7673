/*
 * Builds the framework's error values and recognises them again. Each make() joins its class's
 * area, the case name and any detail into one message, and also passes area and case to the Error
 * base as separate values. Matching uses those two values and never the message, so wording can
 * change without affecting callers.
 */
#include "platform/fm/fm_errors.h"

namespace corlith::fm {

namespace {

// Gives "LanguageModelError.timeout: too slow" for the detail "too slow", and drops the colon when
// the detail is empty.
std::string describe(const char* area, const std::string& caseName, const std::string& detail) {
  std::string text = std::string(area) + "." + caseName;
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

GenerationError GenerationError::make(std::string caseName, std::string debugDescription) {
  // The message must be built first, because the next statement moves caseName away.
  std::string message = describe(kArea, caseName, debugDescription);
  return GenerationError(kArea, std::move(caseName), {}, std::move(message));
}

LanguageModelError LanguageModelError::make(std::string caseName, std::string debugDescription) {
  std::string message = describe(kArea, caseName, debugDescription);
  return LanguageModelError(kArea, std::move(caseName), {}, std::move(message));
}

SystemLanguageModelError SystemLanguageModelError::make(std::string caseName,
                                                        std::string debugDescription) {
  std::string message = describe(kArea, caseName, debugDescription);
  return SystemLanguageModelError(kArea, std::move(caseName), {}, std::move(message));
}

SessionError SessionError::make(std::string caseName, std::string debugDescription) {
  std::string message = describe(kArea, caseName, debugDescription);
  return SessionError(kArea, std::move(caseName), {}, std::move(message));
}

ToolCallError ToolCallError::make(std::string toolName, std::string underlying) {
  std::string message = "Tool " + toolName + " failed: " + underlying;
  return ToolCallError(kArea, "toolCallError", {Error::quoted(toolName)}, std::move(message));
}

bool isFrameworkError(const std::exception& e, std::string_view area, std::string_view caseName) {
  // The pointer form of the cast yields null for an exception that is not an Error, so such
  // exceptions simply do not match.
  auto* err = dynamic_cast<const Error*>(&e);
  return err && err->area() == area && err->caseName() == caseName;
}

}  // namespace corlith::fm
