// The operating system's on-device model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fm/language_model_session.h"
#include "platform/fm/tool.h"
#include "platform/fm/transcript.h"

namespace corlith::fm {

// Why the model is unavailable, by the framework's case name; other names may appear.
namespace UnavailableReason {
inline constexpr const char* deviceNotEligible = "deviceNotEligible";
inline constexpr const char* appleIntelligenceNotEnabled = "appleIntelligenceNotEnabled";
inline constexpr const char* modelNotReady = "modelNotReady";
}  // namespace UnavailableReason

struct Availability {
  bool isAvailable = false;
  std::string unavailableReason;  // empty when available

  static Availability available() { return {true, {}}; }
  static Availability unavailable(std::string reason) { return {false, std::move(reason)}; }
};

class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  virtual Availability availability() const = 0;
  virtual bool supportsLocale(const std::string& locale) const = 0;
  // From 26.4 on.
  virtual int64_t contextSize() const = 0;
  virtual int64_t tokenCount(const std::vector<Transcript::Entry>& entries) = 0;
  virtual int64_t tokenCount(const GenerationSchema& schema) = 0;
  // A new session over this model with the given tools and starting transcript.
  virtual std::shared_ptr<LanguageModelSession> makeSession(
      std::vector<std::shared_ptr<Tool>> tools, Transcript transcript) = 0;
};

}  // namespace corlith::fm
