/*
 * Reads the family's JSON record, refuses shapes that cannot be built, and answers per-layer
 * questions for the model code. Decoding first maps the listed layout onto the family's own keys,
 * then decodes the fields, then checks them, so both layouts pass through the same checks. The
 * per-layer lists decide which attention kind and which feed-forward a layer gets, and
 * attentionKind narrows the chosen kind's 64-bit sizes to int. That narrowing relies on the limits
 * checked during decoding.
 */
#include "models/moe/mimo_v2_flash_configuration.h"

#include "models/dense/partial_rotary.h"
#include "models/moe/bias_routed_experts.h"
#include "models/moe/common/layer_kinds.h"
#include "models/moe/steered_expert_block.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith::mimov2 {

namespace {

// Only a list that is too short is refused: 47 entries for 48 layers throw, while entries beyond
// the layer count pass and are not consulted for building layers.
void checkLayerList(const std::string& key, const std::vector<int64_t>& list, int64_t layers) {
  if (static_cast<int64_t>(list.size()) < layers)
    throw DecodingError::dataCorrupted(
        key, key + " must name every layer: " + std::to_string(list.size()) + " entries for " +
                 std::to_string(layers) + " layers");
}

// One attention kind's heads and widths, under that kind's keys.
void checkAttentionKind(const MiMoV2FlashConfiguration& c, const std::string& prefix, int64_t heads,
                        int64_t kvHeads, int64_t headDim, int64_t vHeadDim) {
  // Run once per kind with the prefix "" or "swa_", so an error names the key at fault, such as
  // "swa_head_dim".
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = heads,
                             .kvHeads = kvHeads,
                             .headDim = headDim,
                             .intermediateSize = c.intermediateSize,
                             .headsKey = prefix + "num_attention_heads",
                             .kvHeadsKey = prefix + "num_key_value_heads",
                             .headDimKey = prefix + "head_dim"});
  const std::string vKey = prefix + "v_head_dim";
  // The shared shape check knows nothing of a separate value width, so it is bounded here: first
  // heads * vHeadDim, the input width of o_proj, then that times hiddenSize, the element count of
  // its weight.
  limits::requirePositive(vKey, vHeadDim);
  limits::requireProductFits(vKey, {heads, vHeadDim});
  limits::requireProductFits(vKey, {heads, vHeadDim, c.hiddenSize});
  // Called only for its refusals; the result is dropped and computed again in attentionKind.
  partialRotaryDims(c.partialRotaryFactor, static_cast<int>(headDim), "partial_rotary_factor");
}

// A null counts as absent and is replaced, but an explicit false or 0 is kept. The value is taken
// by copy, so a caller may pass an entry of the same object without it being disturbed by the set.
void setIfAbsent(JSONObject& object, const std::string& key, JSONValue value) {
  if (const auto* v = object.find(key); !v || v->isNull()) object.set(key, std::move(value));
}

// One number of a per-kind rotary object ("rope_parameters": {"full_attention": {...},
// "sliding_attention": {...}}), or nullptr.
const JSONValue* rotaryEntry(const JSONObject& object, const char* kind, const char* key) {
  // A missing or mistyped level yields nullptr instead of an error. The result points into the
  // object, so it must be used before the object is changed.
  const auto* rotary = object.find("rope_parameters");
  if (!rotary || !rotary->isObject()) return nullptr;
  const auto* part = rotary->asObject().find(kind);
  if (!part || !part->isObject()) return nullptr;
  const auto* v = part->asObject().find(key);
  return v && !v->isNull() ? v : nullptr;
}

// Today's tools write this family with per-layer lists ("layer_types", "mlp_layer_types"),
// one set of head sizes (the sliding layers having twice the key/value heads, and sinks),
// "sliding_window" counting the query itself (a "sliding_window_size" beside it wins, one
// less than the count, as the reference reads it), "rms_norm_eps" and per-kind rotary settings.
// Such a record is read onto the keys the family decodes; keys already present are kept.
JSONValue readListedLayout(const JSONValue& json) {
  // The record comes back untouched when it is not an object, has no "layer_types", or already has
  // a "hybrid_layer_pattern". Otherwise a copy is edited. The window round-trips: "sliding_window"
  // 129 is stored as "sliding_window_size" 128, and attentionWindow() gives 129 again.
  if (!json.isObject()) return json;
  JSONObject o = json.asObject();
  const auto* listed = o.find("layer_types");
  const auto* pattern = o.find("hybrid_layer_pattern");
  if (!listed || listed->isNull() || (pattern && !pattern->isNull())) return json;
  // The codes match isSlidingWindowLayer, where 1 slides: a full layer followed by a sliding one
  // becomes [0, 1].
  auto attention =
      layerkinds::decode(JSONCoding<std::vector<std::string>>::decode(*listed, "layer_types"),
                         "layer_types", {{"full_attention", 0}, {"sliding_attention", 1}});
  o.set("hybrid_layer_pattern", JSONValue(JSONArray(attention.begin(), attention.end())));
  if (const auto* mlp = o.find("mlp_layer_types"); mlp && !mlp->isNull()) {
    // Sparse maps to 1, the value isExpertLayer tests for.
    auto kinds =
        layerkinds::decode(JSONCoding<std::vector<std::string>>::decode(*mlp, "mlp_layer_types"),
                           "mlp_layer_types", {{"dense", 0}, {"sparse", 1}});
    setIfAbsent(o, "moe_layer_freq", JSONValue(JSONArray(kinds.begin(), kinds.end())));
  }
  setIfAbsent(o, "add_swa_attention_sink_bias", true);
  setIfAbsent(o, "add_full_attention_sink_bias", false);
  // Absent: the reference's 129 (128 before the query); null is refused, as the reference has
  // no window for its sliding layers then.
  if (const auto* window = o.find("sliding_window"); !window)
    setIfAbsent(o, "sliding_window_size", JSONValue(int64_t{128}));
  else if (window->isInt())
    setIfAbsent(o, "sliding_window_size", JSONValue(window->asInt() - 1));
  else if (window->isNull() && !o.find("sliding_window_size"))
    throw DecodingError::keyNotFound("sliding_window", "");
  if (const auto* eps = o.find("rms_norm_eps")) setIfAbsent(o, "layernorm_epsilon", *eps);
  setIfAbsent(o, "topk_method", "noaux_tc");
  setIfAbsent(o, "scoring_func", "sigmoid");
  // The single set of head sizes serves both kinds, so "head_dim" is copied to "swa_head_dim"
  // unless the record gives its own.
  for (const char* key : {"num_attention_heads", "head_dim", "v_head_dim"})
    if (const auto* v = o.find(key)) setIfAbsent(o, std::string("swa_") + key, *v);
  // With 4 full-attention key/value heads the sliding layers get 8. A count that is not an integer
  // adds nothing here and is left to the field decoding.
  if (const auto* kv = o.find("num_key_value_heads"); kv && kv->isInt())
    setIfAbsent(o, "swa_num_key_value_heads", 2 * kv->asInt());
  if (const auto* theta = rotaryEntry(o, "full_attention", "rope_theta"))
    setIfAbsent(o, "rope_theta", *theta);
  if (const auto* theta = rotaryEntry(o, "sliding_attention", "rope_theta"))
    setIfAbsent(o, "swa_rope_theta", *theta);
  // Looked up after the earlier edits to o, because these pointers are held across several
  // statements.
  const auto* fullFactor = rotaryEntry(o, "full_attention", "partial_rotary_factor");
  const auto* slidingFactor = rotaryEntry(o, "sliding_attention", "partial_rotary_factor");
  if (fullFactor && slidingFactor && fullFactor->isNumber() && slidingFactor->isNumber() &&
      fullFactor->asDouble() != slidingFactor->asDouble())
    throw DecodingError::dataCorrupted(
        "rope_parameters.sliding_attention.partial_rotary_factor",
        "partial_rotary_factor must be the same for both attention kinds");
  // One factor serves both kinds. If only one kind states it, that value is used; if both do, the
  // full-attention entry is taken, equal to the other when both are numbers.
  if (fullFactor || slidingFactor)
    setIfAbsent(o, "partial_rotary_factor", fullFactor ? *fullFactor : *slidingFactor);
  return JSONValue(std::move(o));
}

}  // namespace

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<MiMoV2FlashConfiguration>(readListedLayout(json));
  // Must come before the list checks: a negative layer count would make any list look long enough.
  limits::requireNonNegative("num_hidden_layers", c.hiddenLayers);
  checkLayerList("hybrid_layer_pattern", c.hybridLayerPattern, c.hiddenLayers);
  checkLayerList("moe_layer_freq", c.moeLayerFreq, c.hiddenLayers);
  checkAttentionKind(c, "", c.attentionHeads, c.kvHeads, c.headDim, c.vHeadDim);
  checkAttentionKind(c, "swa_", c.swaAttentionHeads, c.swaKvHeads, c.swaHeadDim, c.swaVHeadDim);
  limits::requirePositive("intermediate_size", c.intermediateSize);
  if (c.nSharedExperts) limits::requireNonNegative("n_shared_experts", *c.nSharedExperts);
  // Expert counts, k and groups matter only where an expert layer is built; their absence and
  // a wrong "topk_method" are refused when the model is built.
  if (c.hasExpertLayer()) moe::checkSteeredExperts(c);
  return c;
}

JSONValue MiMoV2FlashConfiguration::encode() const { return encodeRecord(*this); }

// Uses at(), so a layer outside the list throws std::out_of_range instead of reading past it; a
// negative index becomes a huge one and throws too.
bool MiMoV2FlashConfiguration::isSlidingWindowLayer(int64_t layer) const {
  return hybridLayerPattern.at(static_cast<size_t>(layer)) == 1;
}

bool MiMoV2FlashConfiguration::isExpertLayer(int64_t layer) const {
  return moeLayerFreq.at(static_cast<size_t>(layer)) == 1;
}

// Bounded by both the layer count and the list length, so surplus entries do not count: 2 layers
// with [0, 0, 1] have no expert layer.
bool MiMoV2FlashConfiguration::hasExpertLayer() const {
  for (int64_t i = 0; i < hiddenLayers && i < static_cast<int64_t>(moeLayerFreq.size()); ++i)
    if (isExpertLayer(i)) return true;
  return false;
}

MiMoV2FlashAttentionKind MiMoV2FlashConfiguration::attentionKind(bool slidingWindow) const {
  MiMoV2FlashAttentionKind k;
  k.heads = static_cast<int>(slidingWindow ? swaAttentionHeads : attentionHeads);
  k.kvHeads = static_cast<int>(slidingWindow ? swaKvHeads : kvHeads);
  k.headDim = static_cast<int>(slidingWindow ? swaHeadDim : headDim);
  k.vHeadDim = static_cast<int>(slidingWindow ? swaVHeadDim : vHeadDim);
  k.ropeTheta = slidingWindow ? swaRopeTheta : ropeTheta;
  k.hasSinks = slidingWindow ? addSwaAttentionSinkBias : addFullAttentionSinkBias;
  // Needs k.headDim already set, as the factor is shared but the width is not: a factor of 0.5
  // rotates 32 features of a 64-wide head and 16 of a 32-wide one.
  k.ropeDims = partialRotaryDims(partialRotaryFactor, k.headDim, "partial_rotary_factor");
  return k;
}

moe::GroupLimitedRouterOptions mimoV2FlashRouterOptions(const MiMoV2FlashConfiguration& c) {
  auto r = moe::sigmoidSteeredRouter(c.numExpertsPerTok, c.nGroup, c.topkGroup,
                                     /*sigmoidScores=*/true, c.normTopkProb,
                                     c.routedScalingFactor.value_or(1.0f));
  // The epsilon keeps the renormalising division defined when the chosen scores sum to zero. It is
  // representable in float32 but would round to zero in float16, so the float32 output set next
  // suits it.
  r.epsilon = 1e-20f;
  r.outputDtype = mlx::core::float32;
  return r;
}

}  // namespace corlith::mimov2
