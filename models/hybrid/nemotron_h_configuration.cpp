/*
 * Reads a model configuration from JSON, checks it and writes it back. decode fills the plain
 * fields first, then settles the block pattern and the time-step limits, which may arrive in
 * several shapes, and checks most sizes last. The pattern has to be settled before those checks,
 * since it decides which of them run: the attention, state-space, feed-forward and expert sizes
 * are each checked only when a block of that kind occurs.
 */
#include "models/hybrid/nemotron_h_configuration.h"

#include <cmath>

#include "models/hybrid/mamba2_mixer_limits.h"
#include "models/moe/common/layer_kinds.h"
#include "platform/error/error.h"
#include "platform/unicode/unicode.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

std::vector<std::string> nemotronHPatternCharacters(const std::string& pattern) {
  std::vector<std::string> out;
  // Steps by whole UTF-8 characters, so a stray multi-byte character reaches the error text of
  // nemotronHBlockType in one piece. "M-*" gives "M", "-" and "*"; an empty pattern gives an empty
  // list.
  for (size_t i = 0; i < pattern.size();) {
    size_t n = unicode::decodeUtf8At(pattern, i).length;
    out.push_back(pattern.substr(i, n));
    i += n;
  }
  return out;
}

NemotronHBlockType nemotronHBlockType(const std::string& c) {
  if (c == "M") return NemotronHBlockType::mamba;
  if (c == "*") return NemotronHBlockType::attention;
  if (c == "-") return NemotronHBlockType::mlp;
  if (c == "E") return NemotronHBlockType::moe;
  throw Error("NemotronH", "unknownBlockType", {c}, "Unknown NemotronH block type: " + c);
}

namespace {

constexpr const char* kPattern = "hybrid_override_pattern";

// The "layers_block_type" list as pattern characters.
std::optional<std::string> patternFromBlockTypes(const JSONObject& object) {
  const auto* v = object.find("layers_block_type");
  // An absent or null key gives none, which sends decode on to hybrid_override_pattern.
  if (!v || v->isNull()) return std::nullopt;
  auto list = JSONCoding<std::vector<std::string>>::decode(*v, "layers_block_type");
  std::string pattern;
  // Several names share one character, and the table's values are character codes, cast back
  // below: "mamba", "mlp", "full_attention" gives "M-*". Each code must stay a single byte,
  // because decode takes the pattern's size as the layer count.
  for (int kind : layerkinds::decode(list, "layers_block_type",
                                     {{"linear_attention", 'M'},
                                      {"mamba", 'M'},
                                      {"full_attention", '*'},
                                      {"attention", '*'},
                                      {"mlp", '-'},
                                      {"moe", 'E'}}))
    pattern += static_cast<char>(kind);
  return pattern;
}

std::string decodePattern(const JSONObject& object) {
  const auto* v = object.find(kPattern);
  if (v && v->isString()) return v->asString();
  // Parts are joined in order and may hold more than one character: ["M-", "*"] reads as "M-*".
  // One part that is not a string rejects the whole array, with the same error as a missing key.
  if (v && v->isArray()) {
    std::string joined;
    bool strings = true;
    for (const auto& part : v->asArray()) {
      if (!part.isString()) {
        strings = false;
        break;
      }
      joined += part.asString();
    }
    if (strings) return joined;
  }
  throw DecodingError::dataCorrupted(kPattern,
                                     "hybrid_override_pattern must be string or array of strings");
}

void decodeTimeStepLimits(const JSONObject& object, NemotronHConfiguration& c) {
  // Today's tools write the pair as "time_step_limit"; it wins over the two single keys.
  if (const auto* pair = object.find("time_step_limit"); pair && !pair->isNull()) {
    auto values = JSONCoding<std::vector<float>>::decode(*pair, "time_step_limit");
    if (values.size() != 2)
      throw DecodingError::dataCorrupted("time_step_limit",
                                         "time_step_limit must hold two numbers");
    c.timeStepLimitMin = values[0];
    c.timeStepLimitMax = values[1];
    return;
  }
  const auto* min = object.find("time_step_limit_min");
  // An array under the lower key sets both limits and returns, so time_step_limit_max is then not
  // read. Entries past the second are ignored.
  if (min && min->isArray()) {
    auto values = JSONCoding<std::vector<float>>::decode(*min, "time_step_limit_min");
    if (values.empty())
      throw DecodingError::dataCorrupted("time_step_limit_min",
                                         "time_step_limit_min must not be an empty array");
    c.timeStepLimitMin = values[0];
    c.timeStepLimitMax = values.size() == 1 ? values[0] : values[1];
    return;
  }
  // Each single key is read on its own; an absent or null one leaves the limit that c already had.
  if (min && !min->isNull())
    c.timeStepLimitMin = JSONCoding<float>::decode(*min, "time_step_limit_min");
  const auto* max = object.find("time_step_limit_max");
  if (max && !max->isNull())
    c.timeStepLimitMax = JSONCoding<float>::decode(*max, "time_step_limit_max");
}

}  // namespace

NemotronHConfiguration NemotronHConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<NemotronHConfiguration>(json);
  // The list wins over the other two keys: three entries set a three-character pattern and three
  // layers, and the branch that demands num_hidden_layers and the pattern is skipped.
  if (auto listed = patternFromBlockTypes(json.asObject())) {
    c.hybridOverridePattern = *listed;
    c.hiddenLayers = static_cast<int>(listed->size());
  } else {
    const auto* layers = json.asObject().find("num_hidden_layers");
    if (!layers || layers->isNull()) throw DecodingError::keyNotFound("num_hidden_layers", "");
    c.hybridOverridePattern = decodePattern(json.asObject());
  }
  decodeTimeStepLimits(json.asObject(), c);
  if (c.moeLatentSize) limits::requirePositive("moe_latent_size", *c.moeLatentSize);
  bool mamba = false, attention = false, mlp = false, moe = false;
  // An unknown character sets no flag and passes this loop; nemotronHBlockType throws on it when
  // the model is built.
  for (const auto& ch : nemotronHPatternCharacters(c.hybridOverridePattern)) {
    mamba = mamba || ch == "M";
    attention = attention || ch == "*";
    mlp = mlp || ch == "-";
    moe = moe || ch == "E";
  }
  limits::requirePositive("vocab_size", c.vocabularySize);
  limits::requirePositive("hidden_size", c.hiddenSize);
  limits::requireNonNegative("num_hidden_layers", c.hiddenLayers);
  limits::requireProductFits("vocab_size", {c.vocabularySize, c.hiddenSize});
  if (attention) {
    limits::requirePositive("num_attention_heads", c.attentionHeads);
    limits::requireDivides("num_key_value_heads", c.kvHeads, "num_attention_heads",
                           c.attentionHeads);
    const int head = c.attentionHeadDim();
    // The error names head_dim when the configuration gives one, else hidden_size.
    limits::requirePositive(c.headDim ? "head_dim" : "hidden_size", head);
    // This is the element count of the q_proj and o_proj weights; those of k_proj and v_proj are
    // no larger, because kvHeads divides the head count.
    limits::requireProductFits("num_attention_heads", {c.attentionHeads, head, c.hiddenSize});
  }
  if (mamba) {
    hybrid::checkMamba2MixerLimits({.hiddenSize = c.hiddenSize,
                                    .heads = c.mambaNumHeads,
                                    .headDim = c.mambaHeadDim,
                                    .groups = c.nGroups,
                                    .stateSize = c.ssmStateSize,
                                    .convKernel = c.convKernel,
                                    .hiddenKey = "hidden_size",
                                    .headsKey = "mamba_num_heads",
                                    .headDimKey = "mamba_head_dim",
                                    .groupsKey = "n_groups",
                                    .stateKey = "ssm_state_size",
                                    .convKey = "conv_kernel"});
  }
  if (mlp) {
    limits::requirePositive("intermediate_size", c.intermediateSize);
    limits::requireProductFits("intermediate_size", {c.hiddenSize, c.intermediateSize});
  }
  if (moe) {
    limits::requirePositive("n_routed_experts", c.nRoutedExperts);
    limits::requirePositive("num_experts_per_tok", c.numExpertsPerTok);
    if (c.numExpertsPerTok > c.nRoutedExperts)
      throw DecodingError::dataCorrupted("num_experts_per_tok",
                                         "num_experts_per_tok must not exceed n_routed_experts");
    limits::requirePositive("moe_intermediate_size", c.moeIntermediateSize);
    // 64 experts × 1024 × 4096 is 268,435,456 and fits in int32; 512 experts would reach
    // 2,147,483,648, one past its maximum.
    limits::requireProductFits("moe_intermediate_size",
                               {c.nRoutedExperts, c.moeIntermediateSize, c.hiddenSize});
    // An absent or zero count means no shared expert, so its width goes unchecked.
    if (c.nSharedExperts.value_or(0) > 0) {
      limits::requirePositive("moe_shared_expert_intermediate_size",
                              c.moeSharedExpertIntermediateSize);
      limits::requireProductFits("moe_shared_expert_intermediate_size",
                                 {c.hiddenSize, c.moeSharedExpertIntermediateSize});
    }
    // The router masks groups even when there is one: zero kept groups would keep no expert.
    limits::requirePositive("topk_group", c.topkGroup);
    if (c.nGroup > 1) {
      limits::requireDivides("n_group", c.nGroup, "n_routed_experts", c.nRoutedExperts);
      // The division is exact after requireDivides. 8 experts in 4 groups leave 2 each and pass;
      // in 8 groups they leave 1 and are rejected.
      if (c.nRoutedExperts / c.nGroup < 2)
        throw DecodingError::dataCorrupted("n_group",
                                           "n_group must leave at least two experts per group");
      if (c.topkGroup > c.nGroup)
        throw DecodingError::dataCorrupted("topk_group", "topk_group must not exceed n_group");
    }
  }
  return c;
}

JSONValue NemotronHConfiguration::encode() const {
  JSONObject out;
  encodeFields(out, *this);
  // Written as one string whether it was read from a string, an array or block types;
  // decodePattern takes that form back unchanged.
  out.set(kPattern, hybridOverridePattern);
  // +∞ is no JSON number; an absent limit reads back as its default (0 and +∞).
  if (std::isfinite(timeStepLimitMin))
    out.set("time_step_limit_min", static_cast<double>(timeStepLimitMin));
  if (std::isfinite(timeStepLimitMax))
    out.set("time_step_limit_max", static_cast<double>(timeStepLimitMax));
  return out;
}

}  // namespace corlith
