/*
 * Proposes tokens ahead of a Qwen3.5 target by running a small layer stack over pairs: a target
 * hidden state and the embedding of the token that comes after it. In stateful use, makeState
 * comes first, prepareDrafterState feeds the prompt, and then draftBlock and commitDrafterState
 * alternate. They share one MTPDrafterState, whose cache contents, nextPosition, proposalAppended
 * and seed must change together. Prepare and commit each end by sampling the next proposal as a
 * seed, so the following draftBlock normally just hands it over without running the predictor. The
 * stateless draftBlock uses a throwaway cache instead.
 */
#include "models/hybrid/qwen35_mtp.h"

#include <mlx/ops.h>

#include "models/hybrid/qwen35.h"
#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/prompt/prompt_cache_list_operations.h"
#include "runtime/generation/qwen_mtp_helpers.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// Every layer attends fully: a copy with interval 1 over the predictor's own layer count.
Qwen35TextConfiguration predictorLayerConfiguration(Qwen35TextConfiguration c, int layers) {
  c.hiddenLayers = layers;
  c.fullAttentionInterval = 1;
  // The copied list describes the target's layers, not the predictor's, so it is cleared and the
  // interval alone decides.
  c.layerTypes.reset();
  return c;
}

// Keeps the position axis, giving [B, 1, hidden]. Needs at least one position.
mx::array lastRow(const mx::array& x) {
  int n = x.shape(1);
  return mx::slice(x, {0, n - 1, 0}, {x.shape(0), n, x.shape(2)});
}

// The position axis stays with length 1, so commitDrafterState can join several of these rows
// along axis 1.
mx::array positionSlice(const mx::array& x, int i) {
  return mx::slice(x, {0, i, 0}, {x.shape(0), i + 1, x.shape(2)});
}

mx::array tokenColumn(const mx::array& tokens, int i) {
  return mx::slice(tokens, {0, i}, {tokens.shape(0), i + 1});
}

}  // namespace

Qwen35MTPPredictor::Qwen35MTPPredictor(const Qwen35TextConfiguration& c) {
  const int h = c.hiddenSize;
  // Without dedicated embeddings the pointer stays null, which is what inputEmbedding tests to
  // fall back on the target's table.
  if (c.mtpUseDedicatedEmbeddings)
    registerModule("embed_tokens", embedTokens,
                   std::make_shared<nn::Embedding>(c.vocabularySize, h));
  // Takes 2 * h features because the normed embedding and the normed hidden state arrive side by
  // side.
  registerModule("fc", fc, std::make_shared<nn::Linear>(2 * h, h, false));
  registerModuleList("layers", layers);
  // A configured count of 0 still builds one layer.
  const int n = std::max(c.mtpNumHiddenLayers, 1);
  const auto layerConfiguration = predictorLayerConfiguration(c, n);
  for (int i = 0; i < n; ++i)
    layers.push_back(std::make_shared<Qwen35DecoderLayer>(layerConfiguration, i, true));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(h, c.rmsNormEps));
  registerModule("pre_fc_norm_embedding", preFCNormEmbedding,
                 std::make_shared<nn::RMSNorm>(h, c.rmsNormEps));
  registerModule("pre_fc_norm_hidden", preFCNormHidden,
                 std::make_shared<nn::RMSNorm>(h, c.rmsNormEps));
}

KVCacheList Qwen35MTPPredictor::newCache() const {
  KVCacheList out;
  for (size_t i = 0; i < layers.size(); ++i) out.push_back(std::make_shared<KVCacheSimple>());
  return out;
}

mx::array Qwen35MTPPredictor::operator()(const mx::array& inputsEmbeds,
                                         const mx::array& hiddenStates, const KVCacheList& cache,
                                         int64_t positionOffset) {
  // The embedding half comes first and the hidden half second. The weights of fc are tied to that
  // order, so swapping the two would still run but give wrong results.
  auto x =
      mx::concatenate({(*preFCNormEmbedding)(inputsEmbeds), (*preFCNormHidden)(hiddenStates)}, -1);
  auto h = (*fc)(x);
  // Checked before the loop, which indexes the cache list by layer number.
  if (cache.size() != layers.size())
    fatalError("the predictor needs one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers.size()) + " layers");
  for (size_t i = 0; i < layers.size(); ++i) {
    // Each layer's mask is built from its own cache just before that layer runs.
    auto mask = createAttentionMask(h, cache[i].get());
    h = (*layers[i])(h, mask, std::nullopt, cache[i].get(), static_cast<int>(positionOffset),
                     std::nullopt);
  }
  return (*norm)(h);
}

Qwen35MTPTargetError Qwen35MTPTargetError::unsupportedTarget(const std::string& typeName) {
  return Qwen35MTPTargetError("Qwen35MTPDraftModel", "unsupportedTarget", {Error::quoted(typeName)},
                              "Qwen35MTPDraftModel requires a Qwen35 target, got " + typeName);
}

Qwen35MTPDraftModel::Qwen35MTPDraftModel(const Qwen35TextConfiguration& c, bool preconverted)
    : configuration(c), preconvertedNorms(preconverted) {
  registerModule("mtp", mtp, std::make_shared<Qwen35MTPPredictor>(c));
}

// The flag is inverted on the way: weights with preconverted norms must not be shifted a second
// time.
WeightMap Qwen35MTPDraftModel::sanitize(WeightMap weights) {
  return qwenMTPSanitizeWeights(std::move(weights), configuration.mtpNumHiddenLayers,
                                configuration.numExperts, !preconvertedNorms);
}

// Tries a bare text model first, then the text model inside a Qwen35Model wrapper. The returned
// pointers are borrowed, so they may be used only while the target is alive; the methods here
// fetch them anew on each call.
Qwen35MTPDraftModel::TargetParts Qwen35MTPDraftModel::targetParts(LanguageModel& target) {
  Qwen35TextModel* text = dynamic_cast<Qwen35TextModel*>(&target);
  if (!text)
    if (auto* wrapper = dynamic_cast<Qwen35Model*>(&target)) text = wrapper->languageModel.get();
  if (!text) throw Qwen35MTPTargetError::unsupportedTarget(target.typeName());
  return {text->model->embedTokens.get(), text->lmHead.get()};
}

// Chooses the table for input tokens only. Output logits go through the target's own embedding or
// head even when the predictor has dedicated embeddings.
const nn::Embedding& Qwen35MTPDraftModel::inputEmbedding(const TargetParts& parts) const {
  return mtp->embedTokens ? *mtp->embedTokens : *parts.embedding;
}

// Captures a shared pointer to the predictor rather than this, so the callable keeps the predictor
// alive by itself.
MTPForward Qwen35MTPDraftModel::forward() {
  auto predictor = mtp;
  return [predictor](const mx::array& e, const mx::array& h, const KVCacheList& cache,
                     int64_t position) { return (*predictor)(e, h, cache, position); };
}

mx::array Qwen35MTPDraftModel::draftBlock(LanguageModel& target, const mx::array& lastToken,
                                          const mx::array& lastHidden, const MTPSharedKV&,
                                          const std::optional<mx::array>&, int64_t queryOffset,
                                          int64_t blockSize, LogitSampler& sampler) {
  auto parts = targetParts(target);
  return draftMTPTokenBlock(*parts.embedding, parts.head, inputEmbedding(parts), lastToken,
                            lastHidden, queryOffset, blockSize, sampler, mtp->newCache(),
                            forward());
}

MTPDrafterState Qwen35MTPDraftModel::makeState(const GenerateParameters*) {
  MTPDrafterState state;
  state.cache = mtp->newCache();
  return state;
}

void Qwen35MTPDraftModel::prepareDrafterState(LanguageModel& target, const mx::array& promptTokens,
                                              const mx::array& targetHidden,
                                              const mx::array& firstBonus,
                                              const std::optional<mx::array>&,
                                              MTPDrafterState& state, LogitSampler& sampler) {
  auto parts = targetParts(target);
  auto tokens = normalizedMTPTokenBatch(promptTokens);
  auto bonus = normalizedMTPColumn(firstBonus);
  const int L = tokens.shape(1);
  // An empty prompt leaves the state without a seed, so the next draftBlock takes the drafting
  // path.
  if (L < 1) return;
  // Pairs the hidden state at position i with token i + 1. For tokens [5, 7, 9] and bonus 4, L is
  // 3 and the shifted row is [7, 9, 4], matched with hidden rows 0 to 2. The cast keeps the joined
  // row in the prompt's token type.
  auto shifted = mx::concatenate(
      {mx::slice(tokens, {0, 1}, {tokens.shape(0), L}), mx::astype(bonus, tokens.dtype())}, 1);
  auto hidden =
      mx::slice(targetHidden, {0, 0, 0}, {targetHidden.shape(0), L, targetHidden.shape(2)});
  // Starts at position 0, so the state's cache must still be empty, as makeState leaves it.
  auto out = (*mtp)(inputEmbedding(parts)(shifted), hidden, state.cache, 0);
  state.nextPosition = L;
  // The last output row has seen the bonus token, so the seed sampled from it is a guess at the
  // token after the bonus.
  state.seedHidden = lastRow(out);
  state.seedToken = sampleMTPSeed(*state.seedHidden, *parts.embedding, parts.head, sampler);
  state.proposalAppended = 0;
}

mx::array Qwen35MTPDraftModel::draftBlock(LanguageModel& target, const mx::array& lastToken,
                                          const mx::array& lastHidden, const MTPSharedKV&,
                                          const std::optional<mx::array>&, int64_t queryOffset,
                                          int64_t blockSize, MTPDrafterState& state,
                                          LogitSampler& sampler) {
  auto parts = targetParts(target);
  if (state.seedToken) {
    mx::array seed = *state.seedToken;
    // The seed is used once. It was sampled but never fed to the predictor, so proposalAppended is
    // 0 and commitDrafterState has nothing to trim for it.
    state.seedToken.reset();
    state.seedHidden.reset();
    state.proposalAppended = 0;
    return seed;
  }
  // Recorded so that commitDrafterState can tell how many cache entries this proposal accounts
  // for; nextPosition advances by the same amount below.
  state.proposalAppended = blockSize - 1;
  auto drafted =
      draftMTPTokenBlock(*parts.embedding, parts.head, inputEmbedding(parts), lastToken, lastHidden,
                         queryOffset, blockSize, sampler, state.cache, forward());
  state.nextPosition += blockSize - 1;
  return drafted;
}

void Qwen35MTPDraftModel::commitDrafterState(LanguageModel& target, const mx::array& targetHidden,
                                             const mx::array& draftTokens, int64_t acceptedCount,
                                             const mx::array& finalToken,
                                             const std::optional<mx::array>&,
                                             MTPDrafterState& state, LogitSampler& sampler) {
  auto parts = targetParts(target);
  const int64_t appended = state.proposalAppended;
  // With 1 entry appended and 0 drafts accepted, kept is 0 and rejected is 1. The trim must come
  // before the new rows are fed, and nextPosition steps back with it, so positions stay in line
  // with the cache.
  const int64_t kept = std::min(appended, acceptedCount);
  const int64_t rejected = appended - kept;
  if (rejected > 0) {
    trimPromptCache(state.cache, static_cast<int>(rejected));
    state.nextPosition -= rejected;
  }
  auto drafts = normalizedMTPTokenBatch(draftTokens);
  auto final = normalizedMTPColumn(finalToken);
  std::vector<mx::array> tokens, hidden;
  // Accepted drafts the cache lacks are fed now, each beside the target's hidden state at the same
  // index. After a seed proposal appended is 0, so with 1 accepted draft this adds draft 0 with
  // hidden row 0, and the final token then takes row 1.
  for (int64_t i = appended; i < acceptedCount; ++i) {
    tokens.push_back(tokenColumn(drafts, static_cast<int>(i)));
    hidden.push_back(positionSlice(targetHidden, static_cast<int>(i)));
  }
  tokens.push_back(mx::astype(final, drafts.dtype()));
  // Reads row acceptedCount, so targetHidden must hold at least acceptedCount + 1 positions.
  hidden.push_back(positionSlice(targetHidden, static_cast<int>(acceptedCount)));
  auto out = (*mtp)(inputEmbedding(parts)(mx::concatenate(tokens, 1)), mx::concatenate(hidden, 1),
                    state.cache, state.nextPosition);
  // Grows by the rows just fed: from 3, one accepted seed plus the final token gives 5.
  state.nextPosition += static_cast<int64_t>(tokens.size());
  state.seedHidden = lastRow(out);
  state.seedToken = sampleMTPSeed(*state.seedHidden, *parts.embedding, parts.head, sampler);
  state.proposalAppended = 0;
}

}  // namespace corlith
