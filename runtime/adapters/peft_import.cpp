#include "runtime/adapters/peft_import.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/json/json.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

struct StoredPEFT {
  std::optional<std::string> peftType;
  int r = 0;
  float loraAlpha = 0;
  std::optional<float> loraDropout;
  std::vector<std::string> targetModules;
  std::optional<bool> useDora;
  static auto codingFields() {
    return std::make_tuple(field("peft_type", &StoredPEFT::peftType),
                           requiredField("r", &StoredPEFT::r),
                           requiredField("lora_alpha", &StoredPEFT::loraAlpha),
                           field("lora_dropout", &StoredPEFT::loraDropout),
                           requiredField("target_modules", &StoredPEFT::targetModules),
                           field("use_dora", &StoredPEFT::useDora));
  }
};

bool isInteger(const std::string& s) {
  size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (start == s.size()) return false;
  return std::all_of(s.begin() + static_cast<long>(start), s.end(),
                     [](unsigned char c) { return std::isdigit(c); });
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

PEFTAdapterConfiguration PEFTAdapterConfiguration::decode(const JSONValue& json) {
  auto s = decodeRecord<StoredPEFT>(json);
  PEFTAdapterConfiguration c;
  c.peftType = s.peftType.value_or("LORA");
  c.r = s.r;
  c.loraAlpha = s.loraAlpha;
  c.loraDropout = s.loraDropout.value_or(0.0f);
  c.targetModules = s.targetModules;
  c.useDora = s.useDora.value_or(false);
  if (!(c.loraDropout >= 0.0f && c.loraDropout < 1.0f))
    throw DecodingError::dataCorrupted("lora_dropout",
                                       "PEFT LoRA dropout must be in the range [0, 1)");
  // r = 0 would give the scale alpha / 0 and NaN outputs.
  limits::requirePositive("r", c.r);
  return c;
}

JSONValue PEFTAdapterConfiguration::encode() const {
  JSONObject out;
  out.set("peft_type", peftType);
  out.set("r", static_cast<int64_t>(r));
  out.set("lora_alpha", static_cast<double>(loraAlpha));
  out.set("lora_dropout", static_cast<double>(loraDropout));
  out.set("target_modules", encodeRecord(targetModules));
  out.set("use_dora", useDora);
  return out;
}

std::optional<std::string> stripLayerPrefix(const std::string& path) {
  auto pieces = nn::splitPath(path);
  if (pieces.size() < 3) return std::nullopt;
  for (size_t j = 1; j + 1 < pieces.size(); ++j) {
    if (pieces[j] != "layers" || !isInteger(pieces[j + 1])) continue;
    std::string rest;
    for (size_t k = j + 2; k < pieces.size(); ++k)
      rest = k == j + 2 ? pieces[k] : rest + "." + pieces[k];
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

std::pair<nn::WeightMap, std::vector<std::string>> renamePEFTWeights(const nn::WeightMap& weights) {
  static const std::string prefix = "base_model.model.";
  nn::WeightMap renamed;
  std::set<std::string> paths;
  for (const auto& [original, array] : weights) {
    std::string name = original.starts_with(prefix) ? original.substr(prefix.size()) : original;
    std::string suffix;
    if (name.ends_with(".lora_A.weight"))
      suffix = ".lora_a";
    else if (name.ends_with(".lora_B.weight"))
      suffix = ".lora_b";
    else
      continue;
    std::string base = name.substr(0, name.size() - 14);
    if (auto path = stripLayerPrefix(base)) paths.insert(*path);
    renamed.insert_or_assign(base + suffix, mx::transpose(array));
  }
  return {std::move(renamed), std::vector<std::string>(paths.begin(), paths.end())};
}

LoRAContainer LoRAContainer::fromPEFT(const std::filesystem::path& directory, int numLayers) {
  auto json = parseJSON(readWholeFile(directory / kAdapterConfigurationFile));
  // The type is judged first: other PEFT kinds (IA3, prefix tuning) have no "r" or
  // "lora_alpha", and their users should hear about the kind, not a missing key.
  if (const auto* type = json.isObject() ? json.asObject().find("peft_type") : nullptr;
      type && type->isString() && upper(type->asString()) != "LORA")
    throw ModelAdapterError::unsupportedAdapterType("PEFT adapter type " + type->asString() +
                                                    " (only LORA is supported)");
  auto peft = PEFTAdapterConfiguration::decode(json);
  if (peft.useDora) throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with use_dora=true");
  auto [weights, paths] = renamePEFTWeights(loadSafetensorsOnCPU(directory / kPEFTWeightsFile));
  LoRAConfiguration configuration;
  configuration.numLayers = numLayers;
  configuration.fineTuneType = LoRAConfiguration::FineTuneType::lora;
  configuration.loraParameters = {peft.r, peft.loraAlpha / static_cast<float>(peft.r),
                                  peft.loraDropout, paths};
  return LoRAContainer(configuration, std::move(weights));
}

}  // namespace corlith
