// The errors a custom model gives back to the framework: what it cannot do with a request.
// Each case carries a context record with a debug description (the error's message) and a
// metadata map; the callers here always pass an empty map.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/fm/custom_model/capabilities.h"
#include "platform/fm/custom_model/transcript.h"
#include "platform/json/json_value.h"

namespace corlith::fm::custom {

class LanguageModelError : public Error {
 public:
  static constexpr const char* kArea = "LanguageModelError";
  using Metadata = JSONObject;

  struct UnsupportedCapability {
    LanguageModelCapabilities::Capability capability;
    std::string debugDescription;
    Metadata metadata;
  };
  struct UnsupportedTranscriptContent {
    std::vector<Transcript::Entry> unsupportedContent;
    std::string debugDescription;
    Metadata metadata;
  };
  struct UnsupportedGenerationGuide {
    std::optional<std::string> schemaName;
    std::string debugDescription;
    Metadata metadata;
  };
  // The cases without a record of their own (contextSizeExceeded, rateLimited,
  // guardrailViolation, refusal, timeout, ...).
  struct Context {
    std::string debugDescription;
    Metadata metadata;
  };

  static LanguageModelError unsupportedCapability(UnsupportedCapability context);
  static LanguageModelError unsupportedTranscriptContent(UnsupportedTranscriptContent context);
  static LanguageModelError unsupportedGenerationGuide(UnsupportedGenerationGuide context);
  static LanguageModelError make(std::string caseName, Context context);

  // The record of the case; null for another case.
  const UnsupportedCapability* capabilityContext() const { return capability_.get(); }
  const UnsupportedTranscriptContent* transcriptContext() const { return transcript_.get(); }
  const UnsupportedGenerationGuide* guideContext() const { return guide_.get(); }
  const std::string& debugDescription() const { return message(); }

 private:
  using Error::Error;
  std::shared_ptr<const UnsupportedCapability> capability_;
  std::shared_ptr<const UnsupportedTranscriptContent> transcript_;
  std::shared_ptr<const UnsupportedGenerationGuide> guide_;
};

}  // namespace corlith::fm::custom
