/*
 * Reads, writes and checks the Falcon-H1 record. decode takes out values the typed fields cannot
 * hold, reads the rest, then returns to the original JSON for keys where null or absence carries a
 * meaning; encode turns those special cases back into their written form. decode leaves most
 * limits unchecked, so validateModelConfiguration has to run before layers are built from the
 * result.
 */
#include "models/hybrid/falcon_h1_configuration.h"

#include <limits>

#include "models/hybrid/mamba2_mixer.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace {

void requireAtLeast(const std::string& key, size_t count, size_t needed) {
  if (count < needed)
    throw DecodingError::dataCorrupted(key, key + " must hold at least " + std::to_string(needed) +
                                                " elements; received " + std::to_string(count));
}

}  // namespace

FalconH1Configuration FalconH1Configuration::decode(const JSONValue& json) {
  if (!json.isObject()) coding::mismatch("Dictionary", "", json);
  JSONObject object = json.asObject();
  std::optional<float> factor;
  if (const auto* scaling = object.find("rope_scaling"); scaling && scaling->isNumber()) {
    // A bare number is no scaling object, so it is set aside here and removed from the copy before
    // the record is read.
    factor = JSONCoding<float>::decode(*scaling, "rope_scaling");
    object.erase("rope_scaling");
  }
  // "auto" (also an absent key) sizes the mixer's heads from its width, after the record is read.
  const auto* head = object.find("mamba_d_head");
  if (head && head->isNull())
    throw DecodingError::dataCorrupted("mamba_d_head", "mamba_d_head is null");
  const bool headAuto = !head || (head->isString() && head->asString() == "auto");
  if (headAuto) object.erase("mamba_d_head");
  auto c = decodeDecoderRecord<FalconH1Configuration>(JSONValue(std::move(object)));
  // An explicit null means as many key/value heads as attention heads. The original json is
  // searched, as object was moved from above.
  if (const auto* kv = json.asObject().find("num_key_value_heads"); kv && kv->isNull())
    c.kvHeads = c.attentionHeads;
  if (const auto* inner = json.asObject().find("mamba_d_ssm"); inner && inner->isNull()) {
    // Checked before the multiplication, which could overflow int; the default factors give 2 ×
    // 4096 = 8192.
    limits::requireProductFits("mamba_d_ssm", {c.mambaExpand, c.hiddenSize});
    c.mambaDSSM = c.mambaExpand * c.hiddenSize;
  }
  // Has to follow the mamba_d_ssm step, whose result it divides: 1024 / 128 gives 8. The division
  // truncates, so 1000 / 128 gives 7, and validation then refuses 128 × 7 = 896 against 1000.
  if (headAuto && c.mambaNHeads > 0) c.mambaDHead = c.mambaDSSM / c.mambaNHeads;
  if (factor) {
    c.ropeScaling = RoPEScalingConfig{{"type", StringOrNumber::string("linear")},
                                      {"factor", StringOrNumber::float_(*factor)}};
    c.ropeScalingIsFactor = true;
  }
  const auto* intermediate = json.asObject().find("intermediate_size");
  c.intermediateSizeStated = intermediate && !intermediate->isNull();
  if (const auto* limit = json.asObject().find("time_step_limit"); limit && !limit->isNull()) {
    c.timeStepLimit = JSONCoding<std::vector<float>>::decode(*limit, "time_step_limit");
    // One bound is the lower one.
    if (c.timeStepLimit.size() == 1)
      c.timeStepLimit.push_back(std::numeric_limits<float>::infinity());
  }
  return c;
}

JSONValue FalconH1Configuration::encode() const {
  JSONObject out;
  encodeFields(out, *this);
  // Writing the default width out would make a later decode take it as stated.
  if (!intermediateSizeStated) out.erase("intermediate_size");
  if (const auto f = ropeScalingFactor()) out.set("rope_scaling", static_cast<double>(*f));
  if (const auto limit = writtenTimeStepLimit(timeStepLimit))
    out.set("time_step_limit", JSONValue(JSONArray(limit->begin(), limit->end())));
  return out;
}

// Empty for a scaling read as an object, even a linear one with a factor, so encode leaves that
// object in its own form.
std::optional<float> FalconH1Configuration::ropeScalingFactor() const {
  if (!ropeScaling || !ropeScalingIsFactor) return std::nullopt;
  const auto it = ropeScaling->find("factor");
  return it == ropeScaling->end() ? std::nullopt : it->second.asFloat();
}

void FalconH1Configuration::validateModelConfiguration() const {
  limits::requirePositive("num_hidden_layers", hiddenLayers);
  limits::checkDecoderShape(
      {.vocabularySize = vocabularySize,
       .hiddenLayers = hiddenLayers,
       .hiddenSize = hiddenSize,
       .attentionHeads = attentionHeads,
       .kvHeads = kvHeads,
       .headDim = headDim,
       .intermediateSize = feedForwardWidth(),
       .intermediateKey = intermediateSizeStated ? "intermediate_size" : "hidden_size"});
  limits::requirePositive("mamba_n_heads", mambaNHeads);
  limits::requirePositive("mamba_d_head", mambaDHead);
  limits::requirePositive("mamba_d_state", mambaDState);
  limits::requirePositive("mamba_d_conv", mambaDConv);
  limits::requirePositive("mamba_chunk_size", mambaChunkSize);
  limits::requireDivides("mamba_n_groups", mambaNGroups, "mamba_n_heads", mambaNHeads);
  const auto inner = limits::requireProductFits("mamba_d_head", {mambaNHeads, mambaDHead});
  // The mixer reads its inner stream as heads × head width.
  if (inner != mambaDSSM)
    throw DecodingError::dataCorrupted(
        "mamba_d_ssm", "mamba_d_ssm must equal mamba_n_heads × mamba_d_head; received " +
                           std::to_string(mambaDSSM) + " for " + std::to_string(mambaNHeads) +
                           " × " + std::to_string(mambaDHead));
  const auto groups = limits::requireProductFits("mamba_d_state", {2, mambaNGroups, mambaDState});
  // Bounds the mixer's two large weights. With the defaults groups is 2 × 1 × 256 = 512, so the
  // input projection is 4096 by 2 × 1024 + 512 + 128 = 2688, and the convolution covers 1024 + 512
  // = 1536 channels by 4 taps.
  limits::requireProductFits("hidden_size", {hiddenSize, 2 * inner + groups + mambaNHeads});
  limits::requireProductFits("mamba_d_conv", {inner + groups, mambaDConv});
  // Fewer multipliers would leave the muP vector shorter than in_proj's rows.
  requireAtLeast("ssm_multipliers", ssmMultipliers.size(), 5);
  requireAtLeast("mlp_multipliers", mlpMultipliers.size(), 2);
}

}  // namespace corlith
