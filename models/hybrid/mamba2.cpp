/*
 * Decodes and checks a Mamba-2 record, builds the residual stack from it and runs that stack from
 * token ids to hidden states and logits. The configuration is reduced to a mixer shape that every
 * layer shares. On a forward pass the embeddings go through the blocks in order, each with its own
 * cache, then through a final norm, and head maps the result to the vocabulary. The checks in
 * decode come first because the shape arithmetic relies on them.
 */
#include "models/hybrid/mamba2.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cmath>

#include "platform/error/error.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// With 8 heads of 64 and 2 groups, inner is 512 and each norm group spans 256. The division is
// exact because decode requires n_groups to divide num_heads.
Mamba2MixerShape mixerShape(const Mamba2Configuration& c) {
  const int inner = c.numHeads * c.headDim;
  return {.hiddenSize = c.hiddenSize,
          .numHeads = c.numHeads,
          .headDim = c.headDim,
          .nGroups = c.nGroups,
          .ssmStateSize = c.ssmStateSize,
          .convKernel = c.convKernel,
          .useBias = c.useBias,
          .useConvBias = c.useConvBias,
          .eps = c.layerNormEpsilon,
          .normGroupSize = inner / c.nGroups,
          .timeStepLimit = timeStepLimitPair(c.timeStepLimit),
          .convActivation = c.hiddenAct.value_or(nn::ActivationKind::silu)};
}

}  // namespace

// The state size is looked up in the raw JSON as well, because the field's default of 0 could not
// tell an absent key from a stated 0. An absent or null key takes state_size; a stated 0 is kept
// and fails the positive check.
Mamba2Configuration Mamba2Configuration::decode(const JSONValue& json) {
  std::optional<int> ssm;
  if (json.isObject())
    if (const auto* v = json.asObject().find("ssm_state_size"); v && !v->isNull())
      ssm = JSONCoding<int>::decode(*v, "ssm_state_size");
  auto c = decodeFields<Mamba2Configuration>(json);
  if (c.rescalePrenormResidual.value_or(false))
    throw DecodingError::dataCorrupted(
        "rescale_prenorm_residual",
        "rescale_prenorm_residual: true rescales the loaded out_proj weights in the reference; "
        "a folder stating it is not supported");
  c.ssmStateSize = ssm ? *ssm : c.stateSize;
  limits::requirePositive("vocab_size", c.vocabSize);
  limits::requireNonNegative("num_hidden_layers", c.numHiddenLayers);
  limits::requirePositive("hidden_size", c.hiddenSize);
  limits::requirePositive("num_heads", c.numHeads);
  limits::requirePositive("head_dim", c.headDim);
  limits::requirePositive("ssm_state_size", c.ssmStateSize);
  limits::requirePositive("conv_kernel", c.convKernel);
  limits::requireDivides("n_groups", c.nGroups, "num_heads", c.numHeads);
  // The products are built up in steps, so each size is known to fit before it enters the next.
  // With 8 heads of 64, one group and a state of 16, inner is 512, groups is 32 and projection is
  // 1024 + 32 + 8 = 1064.
  const auto inner = limits::requireProductFits("head_dim", {c.numHeads, c.headDim});
  const auto groups = limits::requireProductFits("ssm_state_size", {2, c.nGroups, c.ssmStateSize});
  // The factor 1 lets a sum go through the product check. In Mamba-2 the input projection yields
  // two inner widths, two state vectors per group and one time step per head.
  const auto projection =
      limits::requireProductFits("num_heads", {1, 2 * inner + groups + c.numHeads});
  limits::requireProductFits("hidden_size", {c.hiddenSize, projection});
  // The convolution runs over the inner width and the per-group state vectors together, one kernel
  // for each channel.
  limits::requireProductFits("conv_kernel", {inner + groups, c.convKernel});
  limits::requireProductFits("vocab_size", {c.vocabSize, c.hiddenSize});
  return c;
}

JSONValue Mamba2Configuration::encode() const {
  JSONObject fields;
  encodeFields(fields, *this);
  // +∞ is no JSON number: an absent upper bound reads back as +∞, an absent list as (0, +∞).
  const auto limit = writtenTimeStepLimit(timeStepLimit);
  JSONObject out;
  for (const auto& [key, value] : fields) {
    // Every other key is copied unchanged; the limit is replaced by its writable form, or dropped
    // when there is none.
    if (key != "time_step_limit") {
      out.set(key, value);
    } else if (limit) {
      out.set(key, JSONValue(JSONArray(limit->begin(), limit->end())));
    }
  }
  return out;
}

Mamba2ResidualBlock::Mamba2ResidualBlock(const Mamba2Configuration& c) {
  registerModule("mixer", mixer, std::make_shared<Mamba2Mixer>(mixerShape(c)));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon));
}

// Only the mixer's input is normalised; h itself is carried on unscaled, which is why the backbone
// needs a norm after its last block.
mx::array Mamba2ResidualBlock::operator()(const mx::array& h, const std::optional<mx::array>& mask,
                                          MambaCache* cache) const {
  return mx::add(h, (*mixer)((*norm)(h), mask, cache));
}

Mamba2Backbone::Mamba2Backbone(const Mamba2Configuration& c) {
  registerModule("embeddings", embeddings,
                 std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize));
  registerModuleList("layers", layers);
  // Zero layers is a permitted count and leaves the list empty, so the embeddings then go straight
  // to the final norm.
  for (int i = 0; i < c.numHiddenLayers; ++i)
    layers.push_back(std::make_shared<Mamba2ResidualBlock>(c));
  registerModule("norm_f", normF, std::make_shared<nn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon));
}

Mamba2Model::Mamba2Model(const Mamba2Configuration& c) : config(c) {
  registerModule("backbone", backbone, std::make_shared<Mamba2Backbone>(c));
  if (!c.tieWordEmbeddings)
    registerModule("lm_head", lmHead,
                   std::make_shared<nn::Linear>(c.hiddenSize, c.vocabSize, false));
}

// An empty cache list means a run without state or mask. A list longer than the stack is accepted
// and its extra entries are ignored; a shorter one is fatal, since the loop indexes it by layer.
mx::array Mamba2Model::hiddenStates(const mx::array& inputs, const KVCacheList& cache) {
  const auto& layers = backbone->layers;
  if (!cache.empty() && cache.size() < layers.size())
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers.size()) + " layers");
  auto h = (*backbone->embeddings)(inputs);
  std::optional<mx::array> mask;
  // One mask, taken from the first layer's cache, serves all layers. It is made before the loop
  // because the blocks receive their caches as mutable pointers.
  if (!cache.empty())
    if (auto* first = dynamic_cast<const MambaCache*>(cache[0].get()))
      mask = createSSMMask(h, first);
  // A cache of another type casts to null, and that layer then runs as if it had none.
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, mask, cache.empty() ? nullptr : dynamic_cast<MambaCache*>(cache[i].get()));
  return (*backbone->normF)(h);
}

mx::array Mamba2Model::head(const mx::array& h) const {
  // A tied model has no lm_head and multiplies by the transposed embedding matrix instead.
  return lmHead ? (*lmHead)(h) : backbone->embeddings->asLinear(h);
}

// The generation parameters have no effect here. Sizing the list from the built layers meets the
// length check in hiddenStates.
KVCacheList Mamba2Model::newCache(const GenerateParameters*) {
  KVCacheList caches;
  for (size_t i = 0; i < backbone->layers.size(); ++i)
    caches.push_back(std::make_shared<MambaCache>());
  return caches;
}

WeightMap Mamba2Model::sanitize(WeightMap weights) {
  // A tied model has no module to receive lm_head weights, so they are filtered out before the
  // axes are swapped.
  return swapConvWeightAxes(filterLMHeadWeights(std::move(weights), config.tieWordEmbeddings));
}

// The returned pointers share ownership of the blocks, so changes made inside them act on this
// model.
std::vector<nn::ModulePtr> Mamba2Model::loraLayers() const {
  return std::vector<nn::ModulePtr>(backbone->layers.begin(), backbone->layers.end());
}

}  // namespace corlith
