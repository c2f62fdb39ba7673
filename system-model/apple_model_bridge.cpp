/*
 * Reports as JSON objects whether the on-device model can be used, and feeds request lines to the
 * conversation code while it can. main picks the mode from the arguments: one status object, a
 * loop over input lines, or an error object. The loop asks status() again before each line and
 * passes the line to AppleConversation::respond when the model is available; otherwise the state
 * and guidance of that status become the error's code and message. Both status outcomes start from
 * the object built by unavailable(), so they share its keys.
 */
#include "system-model/apple_model_bridge.h"

#include <algorithm>

#include "platform/fm/framework.h"
#include "platform/io/line_reader.h"
#include "platform/log/log.h"
#include "system-model/apple_conversation.h"
#include "system-model/apple_request_contract.h"
#include "system-model/context_capabilities.h"
#include "system-model/line_writer.h"

namespace corlith::AppleModelBridge {

namespace {

constexpr const char* kReadyGuidance =
    "Apple's on-device model is ready for chat, summaries and lightweight tasks.";
constexpr const char* kUnsupportedSystemGuidance =
    "Apple on-device support needs macOS 26 or later and an app build containing the Foundation "
    "Models SDK. Other local runtimes remain available.";

struct State {
  const char* state;
  const char* guidance;
};

// Reasons without a branch of their own end in the general "unavailable" state.
State unavailableState(const std::string& reason) {
  if (reason == fm::UnavailableReason::deviceNotEligible)
    return {
        "device-ineligible",
        "This Mac is not eligible for Apple Intelligence. Use Ollama, MLX or llama.cpp instead."};
  if (reason == fm::UnavailableReason::appleIntelligenceNotEnabled)
    return {
        "intelligence-disabled",
        "Enable Apple Intelligence in System Settings, then check again. No API key is needed."};
  if (reason == fm::UnavailableReason::modelNotReady)
    return {"model-not-ready",
            "Apple's system model is not ready. Keep your Mac connected to power while Apple "
            "Intelligence finishes setup, then check again."};
  return {
      "unavailable",
      "Apple's on-device model is unavailable. Review Apple Intelligence settings and supported "
      "languages, then check again."};
}

// A missing key and a value that is not a string both give the fallback, so the caller need not
// check first.
std::string stringOr(const JSONObject& object, std::string_view key, std::string fallback) {
  const JSONValue* v = object.find(key);
  return v && v->isString() ? v->asString() : fallback;
}

void lineLoop(int inFd, const LineWriter& emit) {
  LineReader reader(inFd, AppleRequestContract::kMaxLineBytes);
  while (auto line = reader.next()) {
    // Computed per line, since the model can become ready or be switched off while the loop waits
    // for input.
    JSONObject current = status();
    const JSONValue* available = current.find("available");
    if (available && available->isBool() && available->asBool() &&
        fm::isOperatingSystemAtLeast(26, 0)) {
      // respond throws nothing and writes its own failures, so a failed request does not end the
      // loop.
      AppleConversation::respond(*line, emit);
    } else {
      // While the model is still being set up, for example, the line is answered with the code
      // "model-not-ready" and its guidance; the request is not kept for later.
      emit(JSONObject{{"event", "error"},
                      {"code", stringOr(current, "state", "unavailable")},
                      {"message", stringOr(current, "guidance", "Apple model unavailable")}});
    }
  }
}

}  // namespace

JSONObject unavailable(const std::string& state, const std::string& guidance) {
  return JSONObject{{"available", false},
                    {"state", state},
                    {"guidance", guidance},
                    {"model", "system-on-device"},
                    {"docs_url", kDocsURL},
                    {"on_device", true},
                    {"protocol", 2},
                    {"supports_tools", true},
                    {"supports_structured_output", true},
                    {"supports_images", false}};
}

JSONObject status() {
  // Tested before fm::framework() is called, so an older system gets its answer without touching
  // the framework.
  if (!fm::isOperatingSystemAtLeast(26, 0))
    return unavailable("unsupported-system", kUnsupportedSystemGuidance);
  fm::Framework& binding = fm::framework();
  auto model = binding.defaultSystemModel();
  if (!model) return unavailable("unsupported-system", kUnsupportedSystemGuidance);
  ContextCapabilities caps = contextCapabilities(*model);
  fm::Availability availability = model->availability();
  if (!availability.isAvailable) {
    State s = unavailableState(availability.unavailableReason);
    return unavailable(s.state, s.guidance);
  }
  // Reuses the ten-key object for its shared fields; "available" must then be overwritten, since
  // unavailable() sets it to false.
  JSONObject out = unavailable("ready", kReadyGuidance);
  out.set("available", true);
  out.set("context", caps.size);
  out.set("context_source", caps.source);
  out.set("supports_token_count", caps.supportsTokenCount);
  out.set("runtime_version", binding.operatingSystemVersionString());
  out.set("current_locale_supported", model->supportsLocale(binding.currentLocale()));
  return out;
}

int main(const std::vector<std::string>& args, int inFd, int outFd) {
  // Standard output carries nothing but JSON lines.
  log::routeNoticesToLog("CorlithAppleModel");
  LineWriter emit(outFd);
  // Checked before --stdio, so a command line with both flags prints the status and does not read
  // input.
  if (std::find(args.begin(), args.end(), "--status") != args.end()) {
    emit(status());
    return 0;
  }
  if (std::find(args.begin(), args.end(), "--stdio") != args.end()) {
    lineLoop(inFd, emit);
    return 0;
  }
  emit(JSONObject{{"code", "invalid-mode"},
                  {"event", "error"},
                  {"message", "Use --status or the app's private --stdio protocol."}});
  return 0;
}

}  // namespace corlith::AppleModelBridge
