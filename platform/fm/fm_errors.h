// The system-model framework's error kinds. Callers match on the area and the case name, so
// a case that a framework version lacks simply never matches.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corlith::fm {

// Errors of one generation (every framework version).
class GenerationError : public Error {
 public:
  static constexpr const char* kArea = "LanguageModelSession.GenerationError";
  // Any case by name: exceededContextWindowSize, assetsUnavailable, guardrailViolation,
  // unsupportedGuide, unsupportedLanguageOrLocale, decodingFailure, rateLimited,
  // concurrentRequests, refusal.
  static GenerationError make(std::string caseName, std::string debugDescription = {});

 private:
  using Error::Error;
};

// The newer error type (27.0 and later): contextSizeExceeded, rateLimited,
// guardrailViolation, refusal, unsupportedCapability, unsupportedTranscriptContent,
// unsupportedGenerationGuide, unsupportedLanguageOrLocale, timeout.
class LanguageModelError : public Error {
 public:
  static constexpr const char* kArea = "LanguageModelError";
  static LanguageModelError make(std::string caseName, std::string debugDescription = {});

 private:
  using Error::Error;
};

// Errors of the system model itself (27.0 and later): assetsUnavailable.
class SystemLanguageModelError : public Error {
 public:
  static constexpr const char* kArea = "SystemLanguageModel.Error";
  static SystemLanguageModelError make(std::string caseName, std::string debugDescription = {});

 private:
  using Error::Error;
};

// Misuse of a session (27.0 and later): concurrentRequests, transcriptMutationWhileResponding.
class SessionError : public Error {
 public:
  static constexpr const char* kArea = "LanguageModelSession.Error";
  static SessionError make(std::string caseName, std::string debugDescription = {});

 private:
  using Error::Error;
};

// A tool threw while the model called it; the generation ends with this error.
class ToolCallError : public Error {
 public:
  static constexpr const char* kArea = "LanguageModelSession.ToolCallError";
  static ToolCallError make(std::string toolName, std::string underlying);

 private:
  using Error::Error;
};

// True when `e` is of the framework error `area` with case `caseName`.
bool isFrameworkError(const std::exception& e, std::string_view area, std::string_view caseName);

}  // namespace corlith::fm
