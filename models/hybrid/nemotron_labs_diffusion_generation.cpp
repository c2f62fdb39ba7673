// The block-diffusion model's own greedy loops. Each owns an unbounded cache set for one call,
// counts its model passes (nfe) and evaluates the lazy arrays at fixed points; only the
// per-position arg-max and confidence rows come back to the host.
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "models/hybrid/nemotron_labs_diffusion.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/nn/argmax_kernel.h"

namespace corlith::nld {

namespace mx = mlx::core;

namespace {

constexpr const char* kArea = "DiffusionGeneration";

// The result has shape [1, n], a batch of one sequence, which is why the helpers below read row 0
// only.
mx::array row(const std::vector<int>& ids) {
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

// Flattens the whole array into a host vector. The cast comes first because the buffer is then
// read as int whatever type came in, and eval must precede data(), since a lazy array has no
// buffer yet.
std::vector<int> lastRowInts(const mx::array& a) {
  auto r = mx::astype(a, mx::int32);
  mx::eval(r);
  const int* p = r.data<int>();
  return std::vector<int>(p, p + r.size());
}

std::vector<float> lastRowFloats(const mx::array& a) {
  auto r = mx::astype(a, mx::float32);
  mx::eval(r);
  const float* p = r.data<float>();
  return std::vector<float>(p, p + r.size());
}

// Forces the keys and values that the last pass left in the caches. Without it they would stay
// lazy and each new pass would extend the pending graph. An empty list is skipped.
void evalCaches(const KVCacheList& caches) {
  std::vector<mx::array> arrays;
  for (const auto& c : caches)
    for (auto& a : c->state()) arrays.push_back(a);
  if (!arrays.empty()) mx::eval(arrays);
}

void trimAll(const KVCacheList& caches, int n) {
  for (const auto& c : caches) c->trim(n);
}

// Arg-max token of the logits at the last position of row 0.
int lastArgmax(const mx::array& logits) {
  // The two takes reduce [1, L, V] to the V logits of the last position, so the arg-max holds a
  // single number and element 0 is the answer.
  int L = logits.shape(1);
  auto last = mx::take(mx::take(logits, 0, 0), L - 1, 0);
  return lastRowInts(nn::argmaxLastAxis(last))[0];
}

// NaN counts as no threshold because a comparison with it is false, so no score could ever reach
// it.
bool noThreshold(std::optional<float> threshold) {
  return !threshold || std::isnan(*threshold) || *threshold <= 0;
}

// Row 0 of the arg-max and, with a threshold, the top token's probability, else its raw logit.
void predictions(const mx::array& logits, bool probabilities, std::vector<int>& pred,
                 std::vector<float>& conf) {
  auto r = mx::take(logits, 0, 0);
  auto top = mx::max(r, -1);
  // Subtracting the logsumexp from the top logit and then taking exp gives its softmax probability
  // while staying in log space, where large logits do not overflow. For logits 2, 1, 0 the
  // logsumexp is about 2.408, so the score is exp(-0.408), about 0.665.
  auto score = probabilities ? mx::exp(mx::subtract(top, mx::logsumexp(r, -1))) : top;
  auto arg = nn::argmaxLastAxis(r);
  // Both results hang on the same logits, so one eval computes them together before the two host
  // copies.
  mx::eval({arg, score});
  pred = lastRowInts(arg);
  conf = lastRowFloats(score);
}

}  // namespace

DiffusionGenerationError DiffusionGenerationError::invalidBlockLength(int blockLength) {
  return DiffusionGenerationError(
      kArea, "invalidBlockLength", {std::to_string(blockLength)},
      "Block length must be at least 1; received " + std::to_string(blockLength) + ".");
}
DiffusionGenerationError DiffusionGenerationError::invalidTokenLimit(int maxNewTokens) {
  return DiffusionGenerationError(
      kArea, "invalidTokenLimit", {std::to_string(maxNewTokens)},
      "The token limit must not be negative; received " + std::to_string(maxNewTokens) + ".");
}
DiffusionGenerationError DiffusionGenerationError::tokenLimitNotMultipleOfBlock(int maxNewTokens,
                                                                                int blockLength) {
  return DiffusionGenerationError(kArea, "tokenLimitNotMultipleOfBlock",
                                  {std::to_string(maxNewTokens), std::to_string(blockLength)},
                                  "The token limit " + std::to_string(maxNewTokens) +
                                      " is not a whole multiple of the block length " +
                                      std::to_string(blockLength) + ".");
}
DiffusionGenerationError DiffusionGenerationError::emptyPrompt() {
  return DiffusionGenerationError(kArea, "emptyPrompt", {},
                                  "The prompt must hold at least one token.");
}
DiffusionGenerationError DiffusionGenerationError::tokenIdOutOfRange(int64_t id) {
  return DiffusionGenerationError(kArea, "tokenIdOutOfRange", {std::to_string(id)},
                                  "Token id " + std::to_string(id) + " does not fit in 32 bits.");
}
DiffusionGenerationError DiffusionGenerationError::modelHasNoLayers() {
  return DiffusionGenerationError(kArea, "modelHasNoLayers", {},
                                  "The model has no layers to cache.");
}

// Splits maskCount as evenly as it can and gives the remainder to the earliest steps: 10 masks
// over 4 steps give 3, 3, 2, 2. The entries add up to maskCount; with zero or negative steps the
// list is empty.
std::vector<int> NemotronLabsDiffusionModel::numTransferTokensPerStep(int maskCount, int steps) {
  std::vector<int> out(static_cast<size_t>(std::max(steps, 0)), steps > 0 ? maskCount / steps : 0);
  for (int i = 0; steps > 0 && i < maskCount % steps; ++i) ++out[static_cast<size_t>(i)];
  return out;
}

KVCacheList NemotronLabsDiffusionModel::makeUnboundedCache() const {
  KVCacheList caches;
  // A model with no kvHeads_ entries gets an empty list, which linearSpecGenerate refuses up front
  // because it reads caches[0].
  for (size_t i = 0; i < kvHeads_.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

std::vector<int> NemotronLabsDiffusionModel::checkedPrompt(
    const std::vector<int64_t>& promptIds, std::optional<int64_t> eosTokenId) const {
  if (promptIds.empty()) throw DiffusionGenerationError::emptyPrompt();
  // Ids arrive as 64-bit values but the model input is int32, so a value outside that range is
  // refused instead of being narrowed to a different token.
  auto fits = [](int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  };
  std::vector<int> out;
  out.reserve(promptIds.size());
  for (int64_t id : promptIds) {
    if (!fits(id)) throw DiffusionGenerationError::tokenIdOutOfRange(id);
    out.push_back(static_cast<int>(id));
  }
  // The end token is checked as well, because the loops narrow it to int before searching for it.
  if (eosTokenId && !fits(*eosTokenId))
    throw DiffusionGenerationError::tokenIdOutOfRange(*eosTokenId);
  return out;
}

// Plain greedy decoding: one pass over the prompt, then one pass per new token, each fed only that
// token because the caches hold the rest. A limit of 0 returns the prompt with nfe 1.
DiffusionResult NemotronLabsDiffusionModel::arGenerate(const std::vector<int64_t>& promptIds,
                                                       int maxNewTokens,
                                                       std::optional<int64_t> eosTokenId) {
  if (maxNewTokens < 0) throw DiffusionGenerationError::invalidTokenLimit(maxNewTokens);
  std::vector<int> tokens = checkedPrompt(promptIds, eosTokenId);
  KVCacheList caches = makeUnboundedCache();
  auto logits = callAsFunction(row(tokens), caches);
  evalCaches(caches);
  mx::eval(logits);
  int nfe = 1;
  for (int n = 0; n < maxNewTokens; ++n) {
    int t = lastArgmax(logits);
    tokens.push_back(t);
    // The end token is kept in the output but gets no pass of its own. If the second new token is
    // the end token, nfe is 2: the prompt and the first token.
    if (eosTokenId && t == *eosTokenId) break;
    logits = callAsFunction(row({t}), caches);
    evalCaches(caches);
    mx::eval(logits);
    ++nfe;
  }
  return {std::move(tokens), nfe};
}

// Fills the output block by block. A block starts as all masks, is refined by bidirectional passes
// whose cache entries are thrown away, and is then run once more through the encoder to enter the
// caches for good. Without a threshold or an end token, a limit of 8 with blocks of 4 costs 1 + 2
// * (4 + 1) = 11 passes.
DiffusionResult NemotronLabsDiffusionModel::diffusionGenerate(
    const std::vector<int64_t>& promptIds, int maxNewTokens, int blockLength,
    std::optional<float> threshold, std::optional<int64_t> eosTokenId,
    const std::function<void(const std::vector<int>&, int)>& onStep) {
  if (blockLength < 1) throw DiffusionGenerationError::invalidBlockLength(blockLength);
  if (maxNewTokens < 0) throw DiffusionGenerationError::invalidTokenLimit(maxNewTokens);
  // The loop below produces whole blocks only, so a limit of 10 with blocks of 4 is refused. The
  // block length was checked first, which keeps this remainder from dividing by zero.
  if (maxNewTokens % blockLength != 0)
    throw DiffusionGenerationError::tokenLimitNotMultipleOfBlock(maxNewTokens, blockLength);
  std::vector<int> x = checkedPrompt(promptIds, eosTokenId);
  const size_t promptLength = x.size();
  const int mask = configuration.maskTokenId;
  KVCacheList caches = makeUnboundedCache();
  (void)(*diffusionHead)((*encoder)(row(x), caches, false));
  // The logits of the prompt pass are dropped without being evaluated; evaluating the caches is
  // what makes its keys and values real.
  evalCaches(caches);
  int nfe = 1;
  const bool thresholdMode = !noThreshold(threshold);
  for (int b = 0; b < maxNewTokens / blockLength; ++b) {
    x.insert(x.end(), static_cast<size_t>(blockLength), mask);
    const size_t blockStart = x.size() - static_cast<size_t>(blockLength);
    // As many steps as masks gives a schedule of ones, so without a threshold each step settles
    // one position.
    std::vector<int> schedule = numTransferTokensPerStep(blockLength, blockLength);
    for (int s = 0; s < blockLength; ++s) {
      // Open positions are found anew at each step by comparing ids with the mask id, as offsets
      // within the block.
      std::vector<int> masked;
      for (int j = 0; j < blockLength; ++j)
        if (x[blockStart + static_cast<size_t>(j)] == mask) masked.push_back(j);
      if (masked.empty()) break;
      std::vector<int> block(x.begin() + static_cast<ptrdiff_t>(blockStart), x.end());
      auto logits = bidirectionalLogits(row(block), caches);
      mx::eval(logits);
      std::vector<int> pred;
      std::vector<float> conf;
      predictions(logits, thresholdMode, pred, conf);
      struct Candidate {
        int pos;
        float score;
        int token;
      };
      std::vector<Candidate> candidates;
      for (int j : masked)
        candidates.push_back({j, conf[static_cast<size_t>(j)], pred[static_cast<size_t>(j)]});
      std::vector<Candidate> chosen;
      if (thresholdMode) {
        for (const auto& c : candidates)
          if (c.score >= *threshold) chosen.push_back(c);
        // When no score reaches the threshold, the single best candidate is taken, so a step never
        // passes without choosing a position. On a tie the earlier position wins.
        if (chosen.empty() && !candidates.empty()) {
          const Candidate* best = &candidates[0];
          for (const auto& c : candidates)
            if (c.score > best->score) best = &c;
          chosen.push_back(*best);
        }
      } else {
        // The stable sort keeps equal scores in position order, so ties go to the leftmost
        // position. The scores here are raw logits, since no threshold asked for probabilities.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& c) { return a.score > c.score; });
        size_t k =
            std::min(static_cast<size_t>(schedule[static_cast<size_t>(s)]), candidates.size());
        chosen.assign(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(k));
      }
      for (const auto& c : chosen) x[blockStart + static_cast<size_t>(c.pos)] = c.token;
      // Takes the draft pass's blockLength entries off again, so the next pass over the block sees
      // only the prompt and the finished blocks before it.
      trimAll(caches, blockLength);
      ++nfe;
      // The callback receives the prompt and all blocks so far, including positions of this block
      // that are still masks.
      if (onStep) onStep(x, nfe);
      if (eosTokenId) {
        auto begin = x.begin() + static_cast<ptrdiff_t>(blockStart);
        auto at = std::find(begin, x.end(), static_cast<int>(*eosTokenId));
        // Refinement stops early only if no mask stands before the end token. A block of 5, end,
        // mask, mask can stop, since the cut below drops the tail; 5, mask, end, mask must go on.
        if (at != x.end() && std::find(begin, at, mask) == at) break;
      }
    }
    std::vector<int> block(x.begin() + static_cast<ptrdiff_t>(blockStart), x.end());
    (void)(*diffusionHead)((*encoder)(row(block), caches, false));
    // This pass, unlike the refinement ones, is not trimmed: the next block builds on these
    // entries.
    evalCaches(caches);
    ++nfe;
    if (eosTokenId) {
      // The search starts after the prompt, so an end token inside the prompt does not cut the
      // result. The one found is kept as the last token.
      auto at = std::find(x.begin() + static_cast<ptrdiff_t>(promptLength), x.end(),
                          static_cast<int>(*eosTokenId));
      if (at != x.end()) return {std::vector<int>(x.begin(), at + 1), nfe};
    }
  }
  return {std::move(x), nfe};
}

// Speculative decoding with one model in two roles: with the adapters on it drafts a block
// bidirectionally, with them off it checks the block in a single pass. Only the checking pass
// supplies output tokens, so a poor draft costs speed and not correctness of the greedy choice.
DiffusionResult NemotronLabsDiffusionModel::linearSpecGenerate(
    const std::vector<int64_t>& promptIds, int maxNewTokens, int blockLength, float threshold,
    std::optional<int64_t> eosTokenId,
    const std::function<void(const std::vector<int>&, int)>& onAccept) {
  if (maxNewTokens < 0) throw DiffusionGenerationError::invalidTokenLimit(maxNewTokens);
  // The block length matters only once the loop runs, and limits 0 and 1 return before it.
  if (maxNewTokens >= 2 && blockLength < 1)
    throw DiffusionGenerationError::invalidBlockLength(blockLength);
  if (kvHeads_.empty()) throw DiffusionGenerationError::modelHasNoLayers();
  std::vector<int> prompt = checkedPrompt(promptIds, eosTokenId);
  // Every exit, thrown or returned, leaves the adapters off.
  struct AdaptersOff {
    NemotronLabsDiffusionModel& model;
    ~AdaptersOff() { model.setLoRAEnabledFast(false); }
  } adaptersOff{*this};
  const int mask = configuration.maskTokenId;
  KVCacheList caches = makeUnboundedCache();
  // The prompt pass and the first token must come from the model without adapters, whatever state
  // an earlier caller left.
  setLoRAEnabledFast(false);
  auto logits = callAsFunction(row(prompt), caches);
  evalCaches(caches);
  mx::eval(logits);
  const int first = lastArgmax(logits);
  std::vector<int> generated{first};
  int nfe = 1;
  auto withPrompt = [&](const std::vector<int>& gen, size_t limit) {
    std::vector<int> out = prompt;
    out.insert(out.end(), gen.begin(),
               gen.begin() + static_cast<ptrdiff_t>(std::min(limit, gen.size())));
    return out;
  };
  if (onAccept) onAccept(withPrompt(generated, generated.size()), 1);
  // The first token is the end: the prompt plus at most maxNewTokens of it (none for a limit 0).
  if (eosTokenId && first == *eosTokenId)
    return {withPrompt(generated, static_cast<size_t>(maxNewTokens)), 1};
  if (maxNewTokens < 2) return {withPrompt(generated, static_cast<size_t>(maxNewTokens)), 1};
  const bool thresholdMode = !std::isnan(threshold) && threshold > 0;
  int produced = 1;
  int last = first;
  while (produced < maxNewTokens) {
    // The caches cover everything up to but not including the newest token, last, which is why it
    // leads the next block.
    const int base = caches[0]->offset();
    std::vector<int> block(static_cast<size_t>(blockLength), mask);
    block[0] = last;
    // Which positions still wait for a draft: tracked apart from the ids, since the accepted
    // token in front, or a drafted one, may itself be the mask id (the draft would otherwise
    // overwrite the accepted token, or never end).
    std::vector<bool> open(static_cast<size_t>(blockLength), true);
    open[0] = false;
    auto anyOpen = [&] { return std::find(open.begin(), open.end(), true) != open.end(); };
    setLoRAEnabledFast(true);
    while (anyOpen()) {
      auto draft = bidirectionalLogits(row(block), caches);
      mx::eval(draft);
      ++nfe;
      std::vector<int> pred;
      std::vector<float> conf;
      predictions(draft, thresholdMode, pred, conf);
      // Draft entries were made with the adapters on and must not remain in the caches that the
      // checking pass extends.
      trimAll(caches, blockLength);
      auto fill = [&](int j) {
        block[static_cast<size_t>(j)] = pred[static_cast<size_t>(j)];
        open[static_cast<size_t>(j)] = false;
      };
      if (thresholdMode) {
        bool took = false;
        for (int j = 0; j < blockLength; ++j)
          if (open[static_cast<size_t>(j)] && conf[static_cast<size_t>(j)] >= threshold) {
            fill(j);
            took = true;
          }
        if (!took) {
          // The loop runs only while a position is open, so best is set before fill uses it.
          // Filling at least one position per pass also bounds the number of passes.
          int best = -1;
          for (int j = 0; j < blockLength; ++j)
            if (open[static_cast<size_t>(j)] &&
                (best < 0 || conf[static_cast<size_t>(j)] > conf[static_cast<size_t>(best)]))
              best = j;
          fill(best);
        }
      } else {
        // Without a threshold one pass drafts all open positions, so a round costs two passes for
        // any block longer than 1.
        for (int j = 0; j < blockLength; ++j)
          if (open[static_cast<size_t>(j)]) fill(j);
      }
    }
    setLoRAEnabledFast(false);
    auto verify = callAsFunction(row(block), caches);
    evalCaches(caches);
    mx::eval(verify);
    ++nfe;
    std::vector<int> v = lastRowInts(nn::argmaxLastAxis(mx::take(verify, 0, 0)));
    // v[i] is the model's own choice after block[i], so it is compared with block[i + 1]. With
    // block a, b, c, x and v = b, c, y, z, the first mismatch is at i = 2: d is 2 and b, c, y are
    // accepted. A full match keeps d at blockLength - 1, and a block of 1 yields one token per
    // pass.
    int d = blockLength - 1;
    for (int i = 0; i < blockLength - 1; ++i)
      if (v[static_cast<size_t>(i)] != block[static_cast<size_t>(i + 1)]) {
        d = i;
        break;
      }
    const int c = d + 1;
    std::vector<int> accepted(v.begin(), v.begin() + c);
    generated.insert(generated.end(), accepted.begin(), accepted.end());
    produced += c;
    // In that example the pass added four entries and three stay, for a, b and c. The entry for
    // the rejected x goes, and y becomes last, not yet cached.
    const int target = base + c;
    for (const auto& cache : caches)
      if (cache->offset() > target) cache->trim(cache->offset() - target);
    last = v[static_cast<size_t>(d)];
    if (eosTokenId) {
      auto at = std::find(accepted.begin(), accepted.end(), static_cast<int>(*eosTokenId));
      if (at != accepted.end()) {
        // Replaces this round's tokens with those up to and including the end token. The iterator
        // points into accepted, so resizing generated does not disturb it.
        generated.resize(generated.size() - accepted.size());
        generated.insert(generated.end(), accepted.begin(), at + 1);
        if (onAccept) onAccept(withPrompt(generated, generated.size()), nfe);
        break;
      }
    }
    if (onAccept) onAccept(withPrompt(generated, generated.size()), nfe);
  }
  // A round may run past the limit, since it accepts up to blockLength tokens at once; the surplus
  // is cut here.
  return {withPrompt(generated, static_cast<size_t>(maxNewTokens)), nfe};
}

}  // namespace corlith::nld
