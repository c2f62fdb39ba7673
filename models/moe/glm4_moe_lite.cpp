/*
 * Turns a JSON configuration into a latent-attention expert decoder and reshapes checkpoint
 * weights to fit it. The configuration is decoded and checked first, since the later steps narrow
 * its 64-bit sizes to int and use them as they are. The model constructor passes the base class a
 * set of sizes and a per-layer builder, which pairs one attention with either a dense MLP or an
 * expert block. Weight conversion relies on the same head and rank sizes as the attention, so the
 * split tensors match the two per-head maps registered there.
 */
#include "models/moe/glm4_moe_lite.h"

#include <mlx/ops.h>

#include "models/moe/common/expert_stacking.h"
#include "models/moe/common/layer_kinds.h"
#include "models/moe/latent_configuration_limits.h"
#include "models/moe/steered_expert_block.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/nn/quantization_mode.h"

namespace corlith {

namespace mx = mlx::core;

// Field decoding comes first; the raw object is then searched again because the decoded record
// alone cannot tell an absent or null key from a default value.
GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<GLM4MoELiteConfiguration>(json);
  const auto& object = json.asObject();
  // An absent key leaves ropeTraditional as decoded. An explicit null must be tested before the
  // optional is dereferenced, since it leaves no value to read.
  if (const auto* interleave = object.find("rope_interleave"))
    c.ropeTraditional = !interleave->isNull() && *c.ropeInterleave;
  int64_t firstExpertLayer = c.firstKDenseReplace;
  if (c.mlpLayerTypes) {
    // The list is reduced to the index of its first sparse layer for the shape check: dense,
    // dense, sparse gives 2. A list without a sparse entry gives hiddenLayers, meaning no expert
    // layer at all.
    auto kinds = layerkinds::decode(*c.mlpLayerTypes, "mlp_layer_types",
                                    {{"dense", 0}, {"sparse", 1}}, c.hiddenLayers);
    firstExpertLayer = layerkinds::first(kinds, 1).value_or(static_cast<int>(c.hiddenLayers));
  } else if (const auto* k = object.find("first_k_dense_replace"); !k || k->isNull()) {
    // Without a layer list the key must be stated. The field's default of 0 would otherwise pass
    // for a real choice and count expert layers from the first one.
    throw DecodingError::keyNotFound("first_k_dense_replace", "");
  }
  if (const auto* p = object.find("partial_rotary_factor"); !p || p->isNull())
    c.partialRotaryFactor = 1.0f;
  else if (c.partialRotaryFactor != 1.0f)
    throw DecodingError::dataCorrupted(
        "partial_rotary_factor",
        "partial_rotary_factor must be 1; received " + std::to_string(c.partialRotaryFactor));
  // With a layer list the frequency is passed as 1, because the list and not moe_layer_freq
  // decides which layers hold experts. Each group needs at least two experts because the router
  // ranks groups by the sum of their two best scores.
  limits::checkLatentMoEShape({.vocabularySize = c.vocabularySize,
                               .hiddenSize = c.hiddenSize,
                               .hiddenLayers = c.hiddenLayers,
                               .intermediateSize = c.intermediateSize,
                               .moeIntermediateSize = c.moeIntermediateSize,
                               .attentionHeads = c.attentionHeads,
                               .kvHeads = c.kvHeads,
                               .maxPositionEmbeddings = c.maxPositionEmbeddings,
                               .qLoraRank = c.qLoraRank,
                               .kvLoraRank = c.kvLoraRank,
                               .qkNopeHeadDim = c.qkNopeHeadDim,
                               .qkRopeHeadDim = c.qkRopeHeadDim,
                               .vHeadDim = c.vHeadDim,
                               .routedExperts = c.nRoutedExperts,
                               .sharedExperts = c.nSharedExperts,
                               .expertsPerToken = c.numExpertsPerTok,
                               .firstKDenseReplace = firstExpertLayer,
                               .moeLayerFreq = c.mlpLayerTypes ? 1 : c.moeLayerFreq,
                               .groupLimited = c.nGroup > 1,
                               .groupCount = c.nGroup,
                               .keptGroups = c.topkGroup,
                               .minExpertsPerGroup = 2});
  // Its router masks groups even when there is one: zero kept groups would keep no expert.
  if (c.nRoutedExperts) limits::requirePositive("topk_group", c.topkGroup);
  // sanitize uses this number as the length of the layer range it drops after the decoder's last
  // layer.
  limits::requireNonNegative("num_nextn_predict_layers", c.numNextnPredictLayers);
  return c;
}

// Without routed experts no layer listed as "sparse" counts as an expert layer. With them, the
// list is read through at(), so an index past its end throws std::out_of_range instead of reading
// beyond it.
bool GLM4MoELiteConfiguration::isExpertLayer(int64_t layer) const {
  if (mlpLayerTypes)
    return nRoutedExperts.has_value() && mlpLayerTypes->at(static_cast<size_t>(layer)) == "sparse";
  return corlith::isExpertLayer(static_cast<int>(layer), nRoutedExperts.has_value(),
                                firstKDenseReplace, moeLayerFreq);
}

JSONValue GLM4MoELiteConfiguration::encode() const { return encodeRecord(*this); }

// Works on a copy, so ropeScaling stays as it was read and encode writes back the original name. A
// map holding only "rope_type": "deepseek_yarn" gains "type": "yarn" and keeps its old entry.
std::optional<RoPEScalingConfig> GLM4MoELiteConfiguration::rotaryScaling() const {
  if (!ropeScaling) return ropeScaling;
  auto scaling = *ropeScaling;
  if (ropeType(scaling) == "deepseek_yarn")
    scaling.insert_or_assign("type", StringOrNumber::string("yarn"));
  return scaling;
}

// A head's query and key width is the unrotated plus the rotated part, and the scale is computed
// from that sum, not from the latent width the keys have in the cache. The rotary layer covers the
// rotated part only.
GLM4MoELiteAttention::GLM4MoELiteAttention(const GLM4MoELiteConfiguration& c)
    : LatentAttentionBase(
          {.hiddenSize = static_cast<int>(c.hiddenSize),
           .heads = static_cast<int>(c.attentionHeads),
           .qLoraRank =
               c.qLoraRank ? std::optional<int>(static_cast<int>(*c.qLoraRank)) : std::nullopt,
           .kvLoraRank = static_cast<int>(c.kvLoraRank),
           .qkNopeHeadDim = static_cast<int>(c.qkNopeHeadDim),
           .qkRopeHeadDim = static_cast<int>(c.qkRopeHeadDim),
           .vHeadDim = static_cast<int>(c.vHeadDim),
           .attentionBias = c.attentionBias,
           // The reference's latent norms keep 1e-6 whatever rms_norm_eps says.
           .latentNormEps = 1e-6f},
          latentAttentionScale(static_cast<int>(c.qkNopeHeadDim + c.qkRopeHeadDim), c.ropeScaling),
          initializeRope(static_cast<int>(c.qkRopeHeadDim), c.ropeTheta, c.ropeTraditional,
                         c.rotaryScaling(), static_cast<int>(c.maxPositionEmbeddings))) {
  // Maps each head's unrotated query part from N to the latent width C, the reverse of the
  // checkpoint's latent-to-key direction. Its weight is therefore the transposed key half of
  // kv_b_proj.
  registerModule(
      "embed_q", embedQ,
      std::make_shared<layers::MultiLinear>(shape.qkNopeHeadDim, shape.kvLoraRank, shape.heads));
  registerModule(
      "unembed_out", unembedOut,
      std::make_shared<layers::MultiLinear>(shape.kvLoraRank, shape.vHeadDim, shape.heads));
}

// Scores are computed in the latent space: q · (W c) equals (Wᵀ q) · c, so mapping the query once
// replaces expanding every cached key per head. Queries are [B, H, L, C + R] and keys [B, 1, L, C
// + R]. Both put the latent part first, and the order must match for the dot product to pair the
// right halves.
mx::array GLM4MoELiteAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                           KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto p = project(x, cache);
  auto latent = mx::expand_dims(p.latent, 1);  // [B, 1, L, C]: one head serves all queries
  auto keys = mx::concatenate({latent, p.kPe}, -1);
  auto queries = mx::concatenate({(*embedQ)(p.qNope), p.qPe}, -1);
  // Through the shared entry (not cache->update), so a quantized cache attends over its packed
  // latent instead of refusing the update.
  auto out = attentionWithCacheUpdate(queries, keys, latent, cache, scale, mask);
  // Attention returns a mix of latents per head, [B, H, L, C]. Expanding to the value width after
  // the mix gives the same result as before it, because the map is linear, and lets the cache keep
  // only the narrow latent.
  out = (*unembedOut)(out);
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

moe::GroupLimitedRouterOptions glm4MoELiteRouterOptions(const GLM4MoELiteConfiguration& c) {
  moe::GroupLimitedRouterOptions r;
  r.topK = static_cast<int>(c.numExpertsPerTok);
  r.limitGroups = c.nGroup > 1;
  r.groupCount = static_cast<int>(c.nGroup);
  r.keptGroups = static_cast<int>(c.topkGroup);
  r.scoreFunction = moe::RouterScoreFunction::sigmoid;
  r.groupRanking = moe::GroupRanking::topTwoSum;
  r.weightSource = moe::RouterWeightSource::scores;
  r.renormalize = c.normTopkProb;
  r.scalingFactor = c.routedScalingFactor;
  r.scaling = moe::RouterScaling::always;
  r.outputDtype = mx::float32;
  return r;
}

// The activation is set after the shared options are filled in, so experts use the same
// hiddenActivation(c) as the dense layers.
std::shared_ptr<SharedExpertMoE> makeGLM4MoELiteMoE(const GLM4MoELiteConfiguration& c) {
  auto m = moe::steeredExpertOptions(c, "GLM4MoELiteMoE", "GLM4MoELiteMoE requires nRoutedExperts",
                                     glm4MoELiteRouterOptions(c));
  m.activationKind = hiddenActivation(c);
  return std::make_shared<SharedExpertMoE>(m);
}

namespace {

LatentDecoderOptions glm4MoELiteOptions(const GLM4MoELiteConfiguration& c) {
  LatentDecoderOptions o;
  o.vocabularySize = static_cast<int>(c.vocabularySize);
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.hiddenLayers = static_cast<int>(c.hiddenLayers);
  o.kvHeads = static_cast<int>(c.kvHeads);
  o.rmsNormEps = c.rmsNormEps;
  o.tieWordEmbeddings = c.tieWordEmbeddings;
  // The configuration is captured by value, so the builder does not depend on the caller's
  // reference once the options are returned.
  o.makeLayer = [c](int i) {
    auto attention = std::make_shared<GLM4MoELiteAttention>(c);
    const int hidden = static_cast<int>(c.hiddenSize);
    // Exactly one of the two feed-forward arguments is non-null: the third for an expert layer,
    // the second for a dense one.
    if (c.isExpertLayer(i))
      return std::make_shared<LatentDecoderLayer>(attention, nullptr, makeGLM4MoELiteMoE(c), hidden,
                                                  c.rmsNormEps);
    return std::make_shared<LatentDecoderLayer>(
        attention,
        std::make_shared<GatedMLP>(hidden, static_cast<int>(c.intermediateSize), false,
                                   DenseModuleKeys(), hiddenActivation(c)),
        nullptr, hidden, c.rmsNormEps);
  };
  return o;
}

std::vector<int> dims(const mx::array& a) {
  return std::vector<int>(a.shape().begin(), a.shape().end());
}

// Removes the entry as it hands it over, so a converted tensor leaves no old name behind in the
// map. A missing name throws.
mx::array take(WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw nn::ModuleError::keyNotFound(name);
  auto a = std::move(it->second);
  weights.erase(it);
  return a;
}

// "<attention>.kv_b_proj" [H·(N + V), C] → "<attention>.embed_q" [H, C, N] and
// "<attention>.unembed_out" [H, V, C], quantized again when it came quantized.
void splitLatentProjection(WeightMap& weights, const std::string& attention,
                           const GLM4MoELiteConfiguration& c) {
  const std::string base = attention + ".kv_b_proj";
  const int H = static_cast<int>(c.attentionHeads), N = static_cast<int>(c.qkNopeHeadDim),
            V = static_cast<int>(c.vHeadDim), C = static_cast<int>(c.kvLoraRank);
  // The presence of scales marks a quantized projection; biases are then required too, and take
  // throws if they are missing.
  const bool quantized = weights.count(base + ".scales") != 0;
  auto w = take(weights, base + ".weight");
  std::optional<nn::QuantizationSpec> quantization;
  try {
    if (quantized) {
      auto scales = take(weights, base + ".scales");
      auto biases = take(weights, base + ".biases");
      // The ranks and a non-zero group count are tested before the divisions that depend on them.
      // The remainders must be zero for bits and group size to come out whole.
      if (w.ndim() != 2 || scales.ndim() != 2 || scales.shape(-1) < 1 ||
          (w.shape(-1) * 32) % C != 0 || C % scales.shape(-1) != 0)
        throw nn::ModuleError::mismatchedShape(base + ".scales", {H * (N + V), -1}, dims(scales));
      // Packed weights are 32-bit words, so both settings follow from the widths. With C = 512, 64
      // words per row give 64 · 32 / 512 = 4 bits, and 8 scales per row give groups of 64.
      quantization = nn::QuantizationSpec{C / scales.shape(-1), w.shape(-1) * 32 / C, "affine"};
      w = mx::dequantize(w, scales, biases, quantization->groupSize, quantization->bits, "affine");
    }
    // Checked before the reshape, which only compares element counts: with H = 2, N + V = 4 and C
    // = 8, a [16, 4] tensor would also fit and come out scrambled.
    if (w.ndim() != 2 || w.shape(0) != H * (N + V) || w.shape(1) != C)
      throw nn::ModuleError::mismatchedShape(base + ".weight", {H * (N + V), C}, dims(w));
    w = mx::reshape(w, {H, N + V, C});
    // Within each head the first N rows make keys and the next V rows make values. The key half is
    // transposed because it will act on queries.
    auto wk = mx::contiguous(mx::swapaxes(mx::slice(w, {0, 0, 0}, {H, N, C}), -1, -2));
    auto wv = mx::contiguous(mx::slice(w, {0, N, 0}, {H, N + V, C}));
    if (!quantization) {
      weights.insert_or_assign(attention + ".embed_q.weight", wk);
      weights.insert_or_assign(attention + ".unembed_out.weight", wv);
      return;
    }
    // Packed groups run along the last axis, which for embed_q is now N instead of C, so the old
    // packing cannot be reused. The group size has to divide N as well.
    for (auto [name, matrix] : {std::pair{".embed_q", wk}, std::pair{".unembed_out", wv}}) {
      auto q = nn::quantizeWeight(matrix, *quantization, attention + name);
      weights.insert_or_assign(attention + name + ".weight", q.weight);
      weights.insert_or_assign(attention + name + ".scales", q.scales);
      if (q.biases) weights.insert_or_assign(attention + name + ".biases", *q.biases);
    }
  } catch (const nn::ModuleError&) {
    // Errors that already name a tensor pass unchanged; this handler must stay ahead of the
    // general one, which wraps other exceptions with the projection's name.
    throw;
  } catch (const std::exception& e) {
    throw nn::ModuleError::quantizationFailed(base, e.what());
  }
}

}  // namespace

// The base class is built before the configuration member exists, so its options come from the
// parameter.
GLM4MoELiteModel::GLM4MoELiteModel(const GLM4MoELiteConfiguration& c)
    : LatentMoEModel(glm4MoELiteOptions(c)), configuration(c) {}

WeightMap GLM4MoELiteModel::sanitize(WeightMap weights) {
  const auto& c = configuration;
  if (c.nRoutedExperts) {
    moe::ExpertStackingOptions stacking;
    stacking.layerCount = static_cast<int>(c.hiddenLayers);
    stacking.expertCount = static_cast<int>(*c.nRoutedExperts);
    moe::stackExperts(weights, stacking);
  }
  // Layers without a kv_b_proj weight are left alone, so weights that are already split pass
  // through. The loop stops at the decoder's last layer, leaving the prediction layers to be
  // dropped whole below.
  for (int64_t l = 0; l < c.hiddenLayers; ++l) {
    auto attention = "model.layers." + std::to_string(l) + ".self_attn";
    if (weights.count(attention + ".kv_b_proj.weight"))
      splitLatentProjection(weights, attention, c);
  }
  weights = filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  // The multi-token-prediction layers follow the decoder's.
  for (auto it = weights.begin(); it != weights.end();) {
    // With 47 decoder layers and one prediction layer, index 47 is dropped while 46 and 48 stay.
    // Names without a layer index are kept.
    auto layer = decoderLayerIndex(it->first);
    bool prediction =
        layer && *layer >= c.hiddenLayers && *layer - c.hiddenLayers < c.numNextnPredictLayers;
    // erase invalidates the current iterator and returns the next one, so the loop advances
    // through its result.
    it = prediction ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace corlith
