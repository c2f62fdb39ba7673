#include "runtime/loading/configuration_layout.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/json/json.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

namespace {

constexpr std::string_view kFloatMarker = "__float__";
constexpr std::string_view kOriginalLength = "original_max_position_embeddings";

// A setting the folder states that no family key can carry: refused with the key and the value.
[[noreturn]] void refuse(const std::string& path, const std::string& text) {
  throw ModelFactoryError::invalidConfiguration(path + ": " + text);
}

bool present(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.find(key);
  return v && !v->isNull();
}

// Where one rotary object's settings go in the layout the family decodes. An empty key: the
// family has none, so the object must not state that setting (theta aside, every kind has one).
struct RotaryTarget {
  std::string_view theta = "rope_theta";
  std::string_view scaling = "rope_scaling";
  std::string_view partial = "partial_rotary_factor";
};

// One layer kind of a family whose rotary settings differ per kind. `types` limits the rotary
// types of a kind the family reads itself from "rope_parameters" (no keys are mapped then).
struct KindLayout {
  std::string_view kind;
  RotaryTarget target;
  std::set<std::string> types;
};

struct PerKindLayout {
  std::set<std::string> modelTypes;
  std::vector<KindLayout> kinds;
  bool familyReadsNested = false;
};

const std::vector<PerKindLayout>& perKindLayouts() {
  static const std::vector<PerKindLayout> layouts = {
      // Sliding layers have their own base and no scaling.
      {{"gemma3", "gemma3_text", "gemma3n", "gemma3n_text"},
       {{"full_attention", {"rope_theta", "rope_scaling", ""}, {}},
        {"sliding_attention", {"rope_local_base_freq", "", ""}, {}}}},
      // One base for both kinds; the scaling applies to the full layers only.
      {{"olmo3"},
       {{"full_attention", {"rope_theta", "rope_scaling", ""}, {}},
        {"sliding_attention", {"rope_theta", "", ""}, {}}}},
      // Two bases, one partial factor, no scaling.
      {{"mimo_v2_flash"},
       {{"full_attention", {"rope_theta", "", "partial_rotary_factor"}, {}},
        {"sliding_attention", {"swa_rope_theta", "", "partial_rotary_factor"}, {}}}},
      // Read per kind by the family itself.
      {{"gemma4", "gemma4_text", "gemma4_unified", "gemma4_unified_text"},
       {{"full_attention", {}, {"default", "proportional"}},
        {"sliding_attention", {}, {"default"}}},
       true},
  };
  return layouts;
}

const PerKindLayout* perKindLayout(const std::string& modelType) {
  for (const auto& layout : perKindLayouts())
    if (layout.modelTypes.count(modelType)) return &layout;
  return nullptr;
}

// Every rotary type some family builds a layer for.
const std::set<std::string>& knownRotaryTypes() {
  static const std::set<std::string> types = {
      "default",        "linear",   "dynamic", "llama3",       "yarn", "deepseek_yarn",
      "telechat3-yarn", "longrope", "su",      "proportional", "mrope"};
  return types;
}

// A "rope_parameters" object names its type in "rope_type" (or "type"); one no family knows is
// refused here, naming it, so that a family that never looks at its scaling settings cannot run
// it as plain rotation. (A classic "rope_scaling" object is left to the family's own checks,
// whose texts callers rely on.)
void requireKnownType(const JSONObject& settings, const std::string& path) {
  for (std::string_view key : {"rope_type", "type"}) {
    const JSONValue* v = settings.find(key);
    if (!v || v->isNull()) continue;
    const std::string keyPath = coding::child(path, key);
    if (!v->isString()) refuse(keyPath, "the rotary type must be a string, found " + writeJSON(*v));
    if (!knownRotaryTypes().count(v->asString()))
      refuse(keyPath, "unsupported rotary type '" + v->asString() + "'");
    return;
  }
}

// The rotary type of a settings object: "rope_type", else "type", else "default"; absent when
// the one that counts is not a string (the family's own checks refuse that).
std::optional<std::string> rotaryType(const JSONObject& settings) {
  for (std::string_view key : {"rope_type", "type"}) {
    const JSONValue* v = settings.find(key);
    if (!v || v->isNull()) continue;
    if (!v->isString()) return std::nullopt;
    return v->asString();
  }
  return "default";
}

// Keys written so far by the kinds of one per-kind object, so two kinds that feed one key must
// agree on its value.
using WrittenKeys = std::map<std::string, std::pair<JSONValue, std::string>>;

void setTarget(JSONObject& o, std::string_view key, const JSONValue& value,
               const std::string& sourcePath, WrittenKeys* written) {
  if (written) {
    auto it = written->find(std::string(key));
    if (it != written->end() && it->second.first != value)
      refuse(sourcePath, "\"" + std::string(key) + "\" is one setting here, but " +
                             it->second.second + " gives " + writeJSON(it->second.first) + " and " +
                             sourcePath + " gives " + writeJSON(value));
    written->emplace(std::string(key), std::make_pair(value, sourcePath));
  }
  o.set(std::string(key), value);
}

// Applies one rotary settings object `settings` (read at `path`) to the keys of `o`. Values the
// target keys cannot hold (a theta that is not a number) stay where they are, for the family's
// own decoding to judge; so does an object whose type is not a string.
void applyRotary(JSONObject& o, JSONObject settings, const std::string& path,
                 const RotaryTarget& target, const std::string& modelType, WrittenKeys* written) {
  const std::optional<std::string> type = rotaryType(settings);
  if (!type) {
    if (!target.scaling.empty())
      setTarget(o, target.scaling, JSONValue(std::move(settings)), path, written);
    return;
  }
  if (const JSONValue* theta = settings.find("rope_theta"); theta && theta->isNumber()) {
    setTarget(o, target.theta, *theta, coding::child(path, "rope_theta"), written);
    settings.erase("rope_theta");
  }
  if (const JSONValue* partial = settings.find("partial_rotary_factor");
      partial && partial->isNumber()) {
    const std::string partialPath = coding::child(path, "partial_rotary_factor");
    if (!target.partial.empty()) {
      setTarget(o, target.partial, *partial, partialPath, written);
    } else if (partial->asDouble() != 1.0) {
      refuse(partialPath, "partial_rotary_factor " + writeJSON(*partial) +
                              " is not read by model type '" + modelType + "' for these layers");
    }
    settings.erase("partial_rotary_factor");
  }
  // Both spellings of the type, when the object names one (a family that checks for its type
  // key still sees it missing otherwise).
  const bool hadType = settings.erase("type");
  const bool hadRopeType = settings.erase("rope_type");
  const bool typed = hadType || hadRopeType;

  // The pretraining length the scaled types need: the folder's own, else the context length.
  // Phi-3 keeps its top-level value as the one that counts (transformers' 4096 when absent).
  if (*type == "llama3" || *type == "yarn" || *type == "longrope") {
    if (modelType == "phi3" && !o.find(kOriginalLength))
      o.set(std::string(kOriginalLength), JSONValue(int64_t{4096}));
    const JSONValue* top = o.find(kOriginalLength);
    const bool topSet = top && !top->isNull();
    if (topSet && modelType == "phi3") {
      settings.set(std::string(kOriginalLength), *top);
    } else if (!present(settings, kOriginalLength)) {
      if (const JSONValue* m = o.find("max_position_embeddings"); m && !m->isNull())
        settings.set(std::string(kOriginalLength), *m);
    }
    if (!topSet && present(settings, kOriginalLength))
      o.set(std::string(kOriginalLength), *settings.find(kOriginalLength));
  }

  const bool plain = *type == "default" && settings.empty();
  if (target.scaling.empty()) {
    if (!plain)
      refuse(coding::child(path, "rope_type"),
             "rotary type '" + *type + "'" + (settings.empty() ? "" : " with scaling settings") +
                 " is not read by model type '" + modelType + "' for these layers");
    return;
  }
  if (plain) {
    o.erase(target.scaling);
    return;
  }
  if (typed) {
    settings.set("rope_type", *type);
    settings.set("type", *type);
  }
  setTarget(o, target.scaling, JSONValue(std::move(settings)), path, written);
}

bool isPerKind(const JSONObject& parameters) {
  for (const auto& [key, value] : parameters)
    if (value.isObject()) return true;
  return false;
}

void applyPerKind(JSONObject& o, const JSONObject& parameters, const std::string& path,
                  const std::string& modelType) {
  const PerKindLayout* layout = perKindLayout(modelType);
  if (!layout) {
    std::string kinds;
    for (const auto& [key, value] : parameters) kinds += (kinds.empty() ? "" : ", ") + key;
    refuse(path, "rotary settings per layer kind (" + kinds + ") are not read by model type '" +
                     modelType + "'");
  }
  WrittenKeys written;
  for (const auto& [kind, value] : parameters) {
    const std::string kindPath = coding::child(path, kind);
    const KindLayout* target = nullptr;
    for (const auto& k : layout->kinds)
      if (k.kind == kind) target = &k;
    if (!target)
      refuse(kindPath, "layer kind '" + kind + "' is not read by model type '" + modelType + "'");
    if (value.isNull()) continue;
    if (!value.isObject()) coding::mismatch("Dictionary", kindPath, value);
    requireKnownType(value.asObject(), kindPath);
    if (layout->familyReadsNested) {
      const std::string type = rotaryType(value.asObject()).value_or("(not a string)");
      if (!target->types.count(type))
        refuse(coding::child(kindPath, "rope_type"), "rotary type '" + type +
                                                         "' is not read by model type '" +
                                                         modelType + "' for " + kind + " layers");
      continue;
    }
    applyRotary(o, value.asObject(), kindPath, target->target, modelType, &written);
  }
}

// The rotary settings transformers gives a folder of these types that states none
// ("rope_parameters", "rope_scaling" and "rope_theta" all absent or null), where they are more than
// a plain base the family's record can default to.
const JSONValue* defaultRotary(const std::string& modelType) {
  static const std::map<std::string, JSONValue> table = [] {
    const std::string gemma4 =
        R"({"sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
            "full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25,
                               "rope_theta": 1000000.0}})";
    std::map<std::string, JSONValue> out;
    out.emplace("apertus", parseJSON(R"({"rope_type": "llama3", "rope_theta": 12000000.0,
        "factor": 8.0, "original_max_position_embeddings": 8192, "low_freq_factor": 1.0,
        "high_freq_factor": 4.0})"));
    out.emplace("gpt_oss", parseJSON(R"({"rope_type": "yarn", "rope_theta": 150000.0,
        "factor": 32.0, "beta_fast": 32.0, "beta_slow": 1.0, "truncate": false,
        "original_max_position_embeddings": 4096})"));
    // A flat Gemma 4 file holds the text keys at the top level.
    for (const char* type : {"gemma4", "gemma4_text", "gemma4_unified", "gemma4_unified_text"})
      out.emplace(type, parseJSON(gemma4));
    for (const char* type : {"gemma3n", "gemma3n_text"})
      out.emplace(type, parseJSON(R"({"sliding_attention": {"rope_type": "default",
          "rope_theta": 10000.0}, "full_attention": {"rope_type": "default",
          "rope_theta": 1000000.0}})"));
    out.emplace("mimo_v2_flash", parseJSON(R"({"full_attention": {"rope_type": "default",
        "rope_theta": 5000000.0, "partial_rotary_factor": 0.334}, "sliding_attention": {
        "rope_type": "default", "rope_theta": 10000.0, "partial_rotary_factor": 0.334}})"));
    out.emplace("olmo3", parseJSON(R"({"sliding_attention": {"rope_type": "default",
        "rope_theta": 500000.0}, "full_attention": {"rope_type": "default",
        "rope_theta": 500000.0}})"));
    return out;
  }();
  const auto it = table.find(modelType);
  return it == table.end() ? nullptr : &it->second;
}

void normalizeRotary(JSONObject& o, const std::string& path, const std::string& modelType) {
  // The defaults belong to the object holding the text keys: not a wrapper's top level.
  if (!present(o, "rope_parameters") && !present(o, "rope_scaling") && !present(o, "rope_theta") &&
      !present(o, "text_config"))
    if (const JSONValue* defaults = defaultRotary(modelType)) o.set("rope_parameters", *defaults);
  const std::string scalingPath = coding::child(path, "rope_scaling");
  const std::string parametersPath = coding::child(path, "rope_parameters");
  const JSONValue* scaling = o.find("rope_scaling");
  const JSONValue* parameters = o.find("rope_parameters");
  const bool hasParameters = parameters && !parameters->isNull();
  if (scaling && scaling->isObject() && !scaling->asObject().empty()) {
    // The classic object wins; the newer one is not read at all.
    JSONObject settings = scaling->asObject();
    if (hasParameters) o.erase("rope_parameters");
    if (isPerKind(settings))
      return;  // not a rotary object of the classic layout; the family decides
    applyRotary(o, std::move(settings), scalingPath, RotaryTarget{}, modelType, nullptr);
    return;
  }
  if (!hasParameters) return;
  if (!parameters->isObject()) coding::mismatch("Dictionary", parametersPath, *parameters);
  JSONObject settings = parameters->asObject();
  if (settings.empty()) return;
  if (isPerKind(settings)) {
    applyPerKind(o, settings, parametersPath, modelType);
    return;
  }
  requireKnownType(settings, parametersPath);
  applyRotary(o, std::move(settings), parametersPath, RotaryTarget{}, modelType, nullptr);
}

// Families whose layers rotate by the plain base only: a scaling the folder states would
// otherwise be dropped without a word by their decoders.
const std::set<std::string>& typesWithoutRotaryScaling() {
  static const std::set<std::string> types{"baichuan_m1",
                                           "ernie4_5",
                                           "glm4",
                                           "granitemoehybrid",
                                           "helium",
                                           "lille-130m",
                                           "mimo_v2_flash",
                                           "minimax",
                                           "nanochat",
                                           "nemotron_h",
                                           "nemotron_labs_diffusion"};
  return types;
}

void refuseUnbuiltScaling(const JSONObject& o, const std::string& path,
                          const std::string& modelType) {
  if (!typesWithoutRotaryScaling().count(modelType)) return;
  const JSONValue* scaling = o.find("rope_scaling");
  if (!scaling || !scaling->isObject() || scaling->asObject().empty()) return;
  const auto type = rotaryType(scaling->asObject());
  if (type && *type == "default") return;
  refuse(coding::child(path, "rope_scaling"),
         "model type '" + modelType + "' builds no rotary scaling, found " + writeJSON(*scaling));
}

std::string modelTypeOf(const JSONObject& o, const std::string& fallback) {
  const JSONValue* t = o.find("model_type");
  return t && t->isString() ? t->asString() : fallback;
}

}  // namespace

JSONValue decodedFloatMarkers(const JSONValue& value) {
  if (value.isArray()) {
    JSONArray out;
    out.reserve(value.size());
    for (const auto& x : value.asArray()) out.push_back(decodedFloatMarkers(x));
    return out;
  }
  if (!value.isObject()) return value;
  const JSONObject& o = value.asObject();
  if (o.size() == 1) {
    const JSONValue* tag = o.find(kFloatMarker);
    if (tag && tag->isString()) {
      const std::string& s = tag->asString();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    }
  }
  JSONObject out;
  for (const auto& [key, x] : o) out.set(key, decodedFloatMarkers(x));
  return out;
}

// Families whose blocks compute one activation whatever the folder names (the key and the
// names meaning that function): another name would otherwise be dropped without a word.
struct FixedActivation {
  const char* key;
  std::set<std::string> names;  // names of that function
  const char* computes;
};

const std::map<std::string, FixedActivation>& typesWithFixedActivation() {
  static const FixedActivation silu{"hidden_act", {"silu", "swish"}, "silu"};
  static const std::map<std::string, FixedActivation> types{
      {"baichuan_m1", silu},
      {"bailing_moe", silu},
      {"minimax", silu},
      {"ernie4_5", silu},
      {"glm4", silu},
      {"olmo2", silu},
      {"olmo3", silu},
      {"phi3", silu},
      {"bitnet", {"hidden_act", {"relu2"}, "relu2"}},
      {"apertus", {"hidden_act", {"xielu"}, "xielu"}},
      {"gemma3n_text",
       {"hidden_activation", {"gelu_pytorch_tanh", "gelu_new", "gelu_fast"}, "gelu_pytorch_tanh"}},
  };
  return types;
}

void refuseUnbuiltActivation(const JSONObject& o, const std::string& path,
                             const std::string& modelType) {
  auto it = typesWithFixedActivation().find(modelType);
  if (it == typesWithFixedActivation().end()) return;
  const FixedActivation& fixed = it->second;
  const JSONValue* name = o.find(fixed.key);
  if (!name || name->isNull()) return;
  if (name->isString() && fixed.names.count(name->asString())) return;
  refuse(coding::child(path, fixed.key), "model type '" + modelType + "' computes " +
                                             fixed.computes + " only, found " + writeJSON(*name));
}

JSONValue normalizedConfiguration(const JSONValue& configuration) {
  if (!configuration.isObject()) return configuration;
  JSONValue result = decodedFloatMarkers(configuration);
  JSONObject& top = result.mutableObject();
  const std::string modelType = modelTypeOf(top, "");
  normalizeRotary(top, "", modelType);
  refuseUnbuiltScaling(top, "", modelType);
  refuseUnbuiltActivation(top, "", modelType);
  if (JSONValue* text = top.find("text_config"); text && text->isObject()) {
    JSONObject& nested = text->mutableObject();
    const std::string nestedType = modelTypeOf(nested, modelType);
    normalizeRotary(nested, "text_config", nestedType);
    refuseUnbuiltScaling(nested, "text_config", nestedType);
    refuseUnbuiltActivation(nested, "text_config", nestedType);
  }
  return result;
}

JSONValue readNormalizedConfiguration(const std::string& configuration) {
  JSONValue parsed;
  try {
    parsed = parseJSON(configuration, json5());
  } catch (const DecodingError&) {
    throw;
  } catch (const std::exception& e) {
    throw DecodingError::dataCorrupted(
        "", std::string("The given data was not valid JSON. ") + e.what());
  }
  return normalizedConfiguration(parsed);
}

}  // namespace corlith
