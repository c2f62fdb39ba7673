/*
 * Imports a folder saved by PEFT as a LoRAContainer. fromPEFT checks the adapter type, decodes the
 * configuration, refuses options that would change the computation, then loads the tensors.
 * renamePEFTWeights gives the factors their local names and orientation, and applyModuleScales
 * reduces the ranks and scales of the modules to the single pair a container holds. That order
 * matters: applyModuleScales finds factors by their new suffixes and reads ranks from the
 * transposed shapes.
 */
#include "runtime/adapters/peft_import.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "platform/json/json.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// The record as it stands in the file. Optional fields keep an absent key apart from a given
// value, and PEFTAdapterConfiguration::decode fills in the defaults. The two pattern objects are
// not listed here because decodePattern reads them separately, keeping their order.
struct StoredPEFT {
  std::optional<std::string> peftType;
  int r = 0;
  float loraAlpha = 0;
  std::optional<float> loraDropout;
  std::vector<std::string> targetModules;
  std::optional<bool> useDora;
  std::optional<bool> useRSLoRA;
  static auto codingFields() {
    return std::make_tuple(
        field("peft_type", &StoredPEFT::peftType), requiredField("r", &StoredPEFT::r),
        requiredField("lora_alpha", &StoredPEFT::loraAlpha),
        field("lora_dropout", &StoredPEFT::loraDropout),
        requiredField("target_modules", &StoredPEFT::targetModules),
        field("use_dora", &StoredPEFT::useDora), field("use_rslora", &StoredPEFT::useRSLoRA));
  }
};

// Accepts an optional sign followed by at least one digit, so "12" and "-3" pass while a lone "-"
// does not. Nothing is converted, so a long run of digits cannot overflow.
bool isInteger(const std::string& s) {
  size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (start == s.size()) return false;
  return std::all_of(s.begin() + static_cast<long>(start), s.end(),
                     [](unsigned char c) { return std::isdigit(c); });
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A pattern object in the file's order; null or absent is empty.
template <class T>
std::vector<std::pair<std::string, T>> decodePattern(const JSONValue& json,
                                                     const std::string& key) {
  // A vector and not a map, because firstMatch takes the first entry that fits and sorting by key
  // could change which one wins.
  std::vector<std::pair<std::string, T>> out;
  const JSONValue* value = json.find(key);
  if (value == nullptr || value->isNull()) return out;
  if (!value->isObject())
    throw DecodingError::typeMismatch("Dictionary", key, "Expected a dictionary");
  for (const auto& [pattern, entry] : value->asObject()) {
    std::string path = key + "." + pattern;
    if constexpr (std::is_same_v<T, int>) {
      if (!entry.isInt()) throw DecodingError::typeMismatch("Int", path, "Expected an integer");
      // A rank of 0 would later be a divisor in scale(). The error names the entry by its dotted
      // path, such as "rank_pattern.q_proj".
      limits::requirePositive(path, entry.asInt());
      out.emplace_back(pattern, static_cast<int>(entry.asInt()));
    } else {
      if (!entry.isNumber()) throw DecodingError::typeMismatch("Float", path, "Expected a number");
      out.emplace_back(pattern, static_cast<T>(entry.asDouble()));
    }
  }
  return out;
}

// peft's rule: the key, read as a regular expression, matches the whole name or a suffix of it
// that starts after a dot; the first key that does so wins.
template <class T>
std::optional<T> firstMatch(const std::vector<std::pair<std::string, T>>& pattern,
                            const std::string& path, const char* key) {
  for (const auto& [expression, value] : pattern) {
    std::regex compiled;
    try {
      // The optional first group lets the key match after a dot, so "q_proj" fits
      // "model.layers.0.self_attn.q_proj" but not a last piece "xq_proj". The second group keeps
      // an alternation such as "q_proj|v_proj" together; without it the prefix would apply to the
      // first choice only.
      compiled = std::regex("(.*\\.)?(" + expression + ")");
    } catch (const std::regex_error&) {
      throw DecodingError::dataCorrupted(std::string(key) + "." + expression,
                                         "PEFT pattern is not a regular expression we can read");
    }
    if (std::regex_match(path, compiled)) return value;
  }
  return std::nullopt;
}

// Unset: null, false, an empty list. A variant's settings object counts even when empty.
bool isSet(const JSONValue& value) {
  if (value.isNull()) return false;
  if (value.isBool()) return value.asBool();
  if (value.isArray()) return value.size() > 0;
  // Numbers, strings and objects end up here, so even a 0 counts as set.
  return true;
}

}  // namespace

int PEFTAdapterConfiguration::rank(const std::string& path) const {
  // The pattern is matched against the full path from the model's root, not the layer-relative
  // one; a module that no pattern names gets the general r.
  return firstMatch(rankPattern, path, "rank_pattern").value_or(r);
}

float PEFTAdapterConfiguration::alpha(const std::string& path) const {
  return firstMatch(alphaPattern, path, "alpha_pattern").value_or(loraAlpha);
}

// With alpha 32 and rank 16 the scale is 32 / 16 = 2, or 32 / 4 = 8 with useRSLoRA. Both numbers
// are looked up per module, so a pattern for either one changes the result.
float PEFTAdapterConfiguration::scale(const std::string& path) const {
  float rankHere = static_cast<float>(rank(path));
  return alpha(path) / (useRSLoRA ? std::sqrt(rankHere) : rankHere);
}

void refuseUnbuiltPEFTOptions(const JSONObject& config) {
  // Keys whose any set value adds computation; "bias" is judged by its text.
  static const char* const refused[] = {"use_dora",
                                        "lora_bias",
                                        "use_qalora",
                                        "modules_to_save",
                                        "trainable_token_indices",
                                        "layer_replication",
                                        "target_parameters",
                                        "alora_invocation_tokens",
                                        "arrow_config",
                                        "kasa_config",
                                        "monteclora_config",
                                        "use_bdlora"};
  // Throws on every call, so the first offending key in the order of the list is the one reported,
  // and "bias" is looked at only when none of the listed keys is set.
  auto refuse = [](const std::string& key, const JSONValue& value) {
    throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with " + key + "=" +
                                                    writeJSON(value));
  };
  for (const char* key : refused)
    if (const JSONValue* value = config.find(key); value && isSet(*value)) refuse(key, *value);
  // Absent, null and the text "none" pass. Any other value is refused, including false, which
  // isSet would have treated as unset.
  if (const JSONValue* bias = config.find("bias");
      bias && !bias->isNull() && !(bias->isString() && bias->asString() == "none"))
    refuse("bias", *bias);
}

PEFTAdapterConfiguration PEFTAdapterConfiguration::decode(const JSONValue& json) {
  auto s = decodeRecord<StoredPEFT>(json);
  PEFTAdapterConfiguration c;
  c.peftType = s.peftType.value_or("LORA");
  c.r = s.r;
  c.loraAlpha = s.loraAlpha;
  c.loraDropout = s.loraDropout.value_or(0.0f);
  c.targetModules = s.targetModules;
  c.useDora = s.useDora.value_or(false);
  c.useRSLoRA = s.useRSLoRA.value_or(false);
  c.rankPattern = decodePattern<int>(json, "rank_pattern");
  c.alphaPattern = decodePattern<float>(json, "alpha_pattern");
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected as
  // well.
  if (!(c.loraDropout >= 0.0f && c.loraDropout < 1.0f))
    throw DecodingError::dataCorrupted("lora_dropout",
                                       "PEFT LoRA dropout must be in the range [0, 1)");
  // r = 0 would give the scale alpha / 0 and NaN outputs.
  limits::requirePositive("r", c.r);
  return c;
}

// Writes every key, defaults included, under the names that decode reads. The patterns are set one
// by one in their stored order, since that order decides which expression wins.
JSONValue PEFTAdapterConfiguration::encode() const {
  JSONObject out;
  out.set("peft_type", peftType);
  out.set("r", static_cast<int64_t>(r));
  out.set("lora_alpha", static_cast<double>(loraAlpha));
  out.set("lora_dropout", static_cast<double>(loraDropout));
  out.set("target_modules", encodeRecord(targetModules));
  out.set("use_dora", useDora);
  out.set("use_rslora", useRSLoRA);
  JSONObject ranks, alphas;
  for (const auto& [pattern, value] : rankPattern) ranks.set(pattern, static_cast<int64_t>(value));
  for (const auto& [pattern, value] : alphaPattern) alphas.set(pattern, static_cast<double>(value));
  out.set("rank_pattern", std::move(ranks));
  out.set("alpha_pattern", std::move(alphas));
  return out;
}

std::optional<std::string> stripLayerPrefix(const std::string& path) {
  auto pieces = nn::splitPath(path);
  if (pieces.size() < 3) return std::nullopt;
  // Starting at 1 means a path that itself begins with "layers" is not matched there, and the
  // bound guarantees that pieces[j + 1] exists.
  for (size_t j = 1; j + 1 < pieces.size(); ++j) {
    if (pieces[j] != "layers" || !isInteger(pieces[j + 1])) continue;
    std::string rest;
    for (size_t k = j + 2; k < pieces.size(); ++k)
      rest = k == j + 2 ? pieces[k] : rest + "." + pieces[k];
    // The path named a whole layer, such as "model.layers.12", so there is no module inside it to
    // give back.
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

std::pair<nn::WeightMap, std::vector<std::string>> renamePEFTWeights(const nn::WeightMap& weights) {
  static const std::string prefix = "base_model.model.";
  nn::WeightMap renamed;
  // A set, because the same module in layers 0 and 1 strips to one relative path; it also yields
  // the paths sorted.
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
    // Both PEFT suffixes, ".lora_A.weight" and ".lora_B.weight", are 14 characters long.
    std::string base = name.substr(0, name.size() - 14);
    // A factor outside any numbered layer adds no path but is still renamed and kept in the map.
    if (auto path = stripLayerPrefix(base)) paths.insert(*path);
    // PEFT stores A as (r, in) and B as (out, r); transposing gives the (in, r) and (r, out) that
    // applyModuleScales expects.
    renamed.insert_or_assign(base + suffix, mx::transpose(array));
  }
  return {std::move(renamed), std::vector<std::string>(paths.begin(), paths.end())};
}

// Returns the one rank and scale for the container. The tensors are rewritten in place only when
// modules disagree; otherwise they stay as loaded.
static std::pair<int, float> applyModuleScales(const PEFTAdapterConfiguration& peft,
                                               nn::WeightMap& weights) {
  struct Module {
    int rank;
    float scale;
  };
  std::map<std::string, Module> modules;  // by path, for the factors present
  for (const auto& [name, array] : weights) {
    bool isA = name.ends_with(".lora_a");
    if (!isA && !name.ends_with(".lora_b")) continue;
    // ".lora_a" and ".lora_b" are both 7 characters, so the two factors of a module share one base
    // path and one entry in the map.
    std::string base = name.substr(0, name.size() - 7);
    int rank = peft.rank(base);
    // Ours: lora_a is (in, r), lora_b is (r, out).
    int stored = isA ? array.shape(-1) : array.shape(0);
    // Checked for each factor, because the padding below trusts the configured rank: a wrong one
    // would give factors whose sizes no longer fit together.
    if (stored != rank)
      throw DecodingError::dataCorrupted(
          name, "PEFT factor of rank " + std::to_string(stored) +
                    " where the configuration gives r = " + std::to_string(rank));
    modules.try_emplace(base, Module{rank, peft.scale(base)});
  }
  float defaultRank = static_cast<float>(peft.r);
  float defaultScale = peft.loraAlpha / (peft.useRSLoRA ? std::sqrt(defaultRank) : defaultRank);
  // Without any factor there is nothing to compare, and the general r and its scale are returned.
  if (modules.empty()) return {peft.r, defaultScale};
  const Module& first = modules.begin()->second;
  bool uniform = std::all_of(modules.begin(), modules.end(), [&](const auto& m) {
    return m.second.rank == first.rank && m.second.scale == first.scale;
  });
  // This pair can differ from the general one, for instance when a pattern covers every module
  // present.
  if (uniform) return {first.rank, first.scale};

  // Take ranks 8 and 16 with scales 2 and 1. The largest rank is 16, so the first module's lora_b
  // is doubled, its lora_a grows from (in, 8) to (in, 16) and its lora_b from (8, out) to (16,
  // out). The second module keeps its shapes, and the result is rank 16 with scale 1.
  int largest = 0;
  for (const auto& [_, m] : modules) largest = std::max(largest, m.rank);
  for (auto& [name, array] : weights) {
    bool isA = name.ends_with(".lora_a");
    if (!isA && !name.ends_with(".lora_b")) continue;
    const Module& m = modules.at(name.substr(0, name.size() - 7));
    mx::array fitted = array;
    // Only one factor is scaled, since scaling both would square the effect on their product. The
    // scalar takes the factor's dtype so that half-precision weights are not promoted.
    if (!isA) fitted = mx::multiply(fitted, mx::array(m.scale, fitted.dtype()));
    if (m.rank < largest) {
      // The rank is the last axis of lora_a and the first of lora_b; zeros are appended at the end
      // of that axis in both, so the added columns and rows line up.
      int axis = isA ? fitted.ndim() - 1 : 0;
      std::vector<std::pair<int, int>> widths(static_cast<size_t>(fitted.ndim()), {0, 0});
      widths[static_cast<size_t>(axis)] = {0, largest - m.rank};
      fitted = mx::pad(fitted, widths);
    }
    array = fitted;
  }
  return {largest, 1.0f};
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
  // decode accepts "use_dora" and only stores it; this call is what turns such an adapter away,
  // before the weights are read.
  refuseUnbuiltPEFTOptions(json.asObject());
  auto [weights, paths] = renamePEFTWeights(loadSafetensorsOnCPU(directory / kPEFTWeightsFile));
  LoRAConfiguration configuration;
  configuration.numLayers = numLayers;
  configuration.fineTuneType = LoRAConfiguration::FineTuneType::lora;
  // May rewrite the tensors in place, so it has to run before they are moved into the container,
  // and its rank and scale belong with the rewritten tensors.
  auto [rank, scale] = applyModuleScales(peft, weights);
  configuration.loraParameters = {rank, scale, peft.loraDropout, paths};
  return LoRAContainer(configuration, std::move(weights));
}

}  // namespace corlith
