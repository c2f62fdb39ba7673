/*
 * Turns configuration text into drafters and enters four model types in the shared registry.
 * Decoding happens when a creator is called, not at registration, and three of the types also pass
 * through a check that turns away configurations with a vision part.
 */
#include "models/hybrid/qwen35_mtp_registration.h"

#include "models/hybrid/qwen35_mtp.h"
#include "models/model_type_table.h"
#include "models/mtp_drafter_model_factory.h"
#include "platform/json/json.h"

namespace corlith::Qwen35TextMTPRegistration {

namespace {

// Decodes the full configuration but hands on only its text part; the flag says whether the norm
// weights are already shifted.
MTPDrafterTypeRegistry::Creator wrapped(bool preconvertedNorms) {
  return [preconvertedNorms](const std::string& bytes) -> std::shared_ptr<MTPDrafterModel> {
    auto c = Qwen35Configuration::decode(readConfigurationJSON(bytes));
    return std::make_shared<Qwen35MTPDraftModel>(c.textConfig, preconvertedNorms);
  };
}

}  // namespace

bool isTextMTPConfiguration(const std::string& configuration) {
  JSONValue json;
  try {
    json = parseJSON(configuration);
  } catch (const std::exception&) {
    return true;  // the creator's JSON5 reader decides
  }
  if (!json.isObject()) return true;
  const JSONValue* vision = json.find("vision_config");
  // An empty vision_config object still counts as text-only, as does null or any other non-object
  // value.
  if (vision && vision->isObject()) return vision->asObject().empty();
  return true;
}

void registerDrafters() {
  auto& registry = MTPDrafterTypeRegistry::shared();
  // Has no check, and its creator decodes the file directly as a text configuration.
  registry.registerModelType(
      "qwen3_5_text", [](const std::string& bytes) -> std::shared_ptr<MTPDrafterModel> {
        return std::make_shared<Qwen35MTPDraftModel>(
            Qwen35TextConfiguration::decode(readConfigurationJSON(bytes)), false);
      });
  registry.registerModelType("qwen3_5_mtp", isTextMTPConfiguration, wrapped(true));
  registry.registerModelType("qwen3_5", isTextMTPConfiguration, wrapped(false));
  registry.registerModelType("qwen3_5_moe", isTextMTPConfiguration, wrapped(false));
}

}  // namespace corlith::Qwen35TextMTPRegistration
