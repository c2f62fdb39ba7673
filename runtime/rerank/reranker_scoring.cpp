/*
 * Scores documents under the generation executor and the container's lock, in one of two ways. The
 * causal path encodes every document first, sorts the prompts by length, groups them with
 * causalMicroBatches and runs each group through scoreBatch, then writes the scores back to their
 * input positions. A group of one goes through prefill with a key-value cache, while a larger one
 * runs as a single padded forward pass. The listwise path builds one prompt for the whole list and
 * hands it to the model's own scoring method.
 */
#include "runtime/rerank/reranker_scoring.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/concurrency/cancellation.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/rerank/listwise_reranker_model.h"
#include "runtime/rerank/reranker_error.h"
#include "runtime/rerank/reranker_input_processors.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// Repeats the default held by Qwen3RerankerInputProcessor, because the causal path always passes
// that constructor a string. Change both together.
constexpr const char* kDefaultInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

// Unlike resolveSpecialToken, this tells a word with no ids from one with several, and the second
// error carries the ids.
int64_t resolveClassifierToken(const std::string& word, const Tokenizer& tokenizer) {
  if (auto id = tokenizer.convertTokenToId(word)) return *id;
  std::vector<int> ids = tokenizer.encode(word, false);
  if (ids.empty()) throw RerankerError::missingClassifierToken(word);
  if (ids.size() > 1)
    throw RerankerError::classifierTokenIsNotSingleToken(
        word, std::vector<int64_t>(ids.begin(), ids.end()));
  return ids[0];
}

// A one-dimensional logits row at [id], anything else at [0, id].
double scalarLogit(const mx::array& logits, int64_t id) {
  auto v = logits.ndim() == 1 ? mx::take(logits, static_cast<int>(id), 0)
                              : mx::take(mx::take(logits, 0, 0), static_cast<int>(id), 0);
  // item<float> reads a 32-bit value, so logits of another type, such as float16, have to be
  // converted first.
  v = mx::astype(v, mx::float32);
  mx::eval(v);
  return static_cast<double>(v.item<float>());
}

// prepare may consume the prompt and return logits at once, or leave tokens still to be run; these
// then go through one more call on the same cache.
mx::array nextTokenLogits(LanguageModel& model, const LMInput& input, const KVCacheList& cache,
                          const RerankExecutionOptions& options) {
  PrefillParameters prefill;
  prefill.stepSize = options.prefillStepSize;
  prefill.chunking = PrefillParameters::Chunking::balanced;
  PrepareResult prepared = model.prepare(input, cache, std::nullopt, prefill);
  if (prepared.isLogits()) return prepared.logits().logits;
  const LMInput::Text& rest = prepared.tokens();
  return withPreparedCache(cache, rest.sequenceLengths(), [&] {
    // The remaining tokens have no batch axis, so one is added in front: [tokens] becomes [1,
    // tokens].
    LMInput::Text batched(mx::expand_dims(rest.tokens, 0), rest.mask);
    return model.callAsFunction(batched, cache, std::nullopt).logits;
  });
}

// Returns one score per batch entry, in batch order; the caller maps them back to documents.
std::vector<double> scoreBatch(LanguageModel& model, const Tokenizer& tokenizer,
                               const std::vector<const RerankerInput*>& batch,
                               const RerankExecutionOptions& options) {
  int64_t yes = resolveClassifierToken("yes", tokenizer);
  int64_t no = resolveClassifierToken("no", tokenizer);
  if (batch.size() == 1) {
    std::vector<int> ids(batch[0]->tokenIds.begin(), batch[0]->tokenIds.end());
    LMInput input(mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32));
    KVCacheList cache = model.newCache(nullptr);
    auto logits = nextTokenLogits(model, input, cache, options);
    // The last position predicts the token that would follow the prompt, which is where the yes or
    // no answer is expected.
    auto last = mx::take(logits, logits.shape(1) - 1, 1);  // [rows, vocab]
    // The sigmoid of the difference equals a softmax over these two logits alone: 3 for yes and 1
    // for no give a difference of 2 and a score of about 0.88.
    return {sigmoid(scalarLogit(last, yes) - scalarLogit(last, no))};
  }
  size_t longest = 0;
  for (const auto* d : batch) longest = std::max(longest, d->tokenIds.size());
  // Row j starts at j * longest. Prompts of 3 and 5 tokens take 10 cells, and the last two cells
  // of the first row stay padding.
  std::vector<int> flat(batch.size() * longest, 0);  // right padding with id 0
  for (size_t j = 0; j < batch.size(); ++j)
    std::copy(batch[j]->tokenIds.begin(), batch[j]->tokenIds.end(),
              flat.begin() + static_cast<ptrdiff_t>(j * longest));
  auto logits = model.callAsFunction(
      mx::array(flat.data(), {static_cast<int>(batch.size()), static_cast<int>(longest)},
                mx::int32),
      {});
  std::vector<mx::array> differences;
  for (size_t j = 0; j < batch.size(); ++j) {
    // Each row is read at its own last real token, not at the end of the padded row: a 3-token
    // prompt is read at index 2 even when the row is 5 wide. Under causal attention the padding to
    // its right does not affect that position.
    auto row = mx::take(mx::take(logits, static_cast<int>(j), 0),
                        static_cast<int>(batch[j]->tokenIds.size()) - 1, 0);
    differences.push_back(mx::astype(mx::subtract(mx::take(row, static_cast<int>(yes), 0),
                                                  mx::take(row, static_cast<int>(no), 0)),
                                     mx::float32));
  }
  // MLX arrays are lazy, so evaluating the differences together runs the shared forward pass once
  // for the batch.
  mx::eval(differences);
  std::vector<double> out;
  for (auto& d : differences) out.push_back(sigmoid(static_cast<double>(d.item<float>())));
  return out;
}

}  // namespace

std::vector<std::vector<size_t>> causalMicroBatches(const std::vector<int64_t>& counts,
                                                    int64_t maxBatchSize, int64_t maxBatchTokens) {
  std::vector<std::vector<size_t>> batches;
  std::vector<size_t> current;
  int64_t longest = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    int64_t c = counts[i];
    // Cost is counted with padding, the longest prompt times the number of rows. For counts 3, 4
    // and 6 with a token limit of 10, the first two cost 4 x 2 = 8 and share a batch; adding the
    // third would cost 6 x 3 = 18, so it starts a new one.
    bool fits = !current.empty() && static_cast<int64_t>(current.size()) < maxBatchSize &&
                std::max(longest, c) * static_cast<int64_t>(current.size() + 1) <= maxBatchTokens;
    if (!current.empty() && !fits) {
      batches.push_back(std::move(current));
      // A moved-from vector has no guaranteed contents, so it is cleared before reuse.
      current.clear();
      longest = 0;
    }
    // Runs even when the document alone exceeds the token limit, so every position lands in
    // exactly one batch.
    current.push_back(i);
    longest = std::max(longest, c);
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::vector<double> causalRerankerScores(ModelContainer& container, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction,
                                         int64_t maxInputTokens,
                                         const RerankExecutionOptions& options) {
  if (documents.empty()) return {};
  // Taken before entering the executor, so that the checks inside the closure follow the caller's
  // cancellation.
  StopToken stop = currentTaskStopToken();
  Qwen3RerankerInputProcessor processor(instruction.value_or(kDefaultInstruction));
  // Executor first, then the container's lock: the order every container operation keeps.
  return sharedGenerationExecutor()->sync([&] {
    return container.perform([&](LanguageModel& model, const Tokenizer& tokenizer) {
      struct Encoded {
        size_t index;
        RerankerInput input;
      };
      std::vector<Encoded> encoded;
      // Every prompt is encoded before the first is scored, so a document that is too long fails
      // the call before the model runs.
      for (size_t i = 0; i < documents.size(); ++i) {
        checkCancellation(stop);
        // A prompt longer than maxBatchTokens would break the batch limit even on its own, so the
        // smaller limit applies: 8192 and 4096 give 4096.
        RerankerInput input =
            processor.encode(query, documents[i], tokenizer,
                             std::min(maxInputTokens, options.maxBatchTokens), options.truncation);
        if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
        encoded.push_back({i, std::move(input)});
      }
      // Neighbours of similar length waste little padding, and the stable sort keeps equal lengths
      // in input order, so the grouping is repeatable.
      std::stable_sort(encoded.begin(), encoded.end(), [](const Encoded& a, const Encoded& b) {
        return a.input.tokenIds.size() < b.input.tokenIds.size();
      });
      std::vector<int64_t> counts;
      for (const auto& e : encoded) counts.push_back(static_cast<int64_t>(e.input.tokenIds.size()));
      // Optional slots tell a document without a score from one that scored 0.
      std::vector<std::optional<double>> slots(documents.size());
      for (const auto& batch :
           causalMicroBatches(counts, options.maxBatchSize, options.maxBatchTokens)) {
        checkCancellation(stop);
        std::vector<const RerankerInput*> inputs;
        // These pointers stay valid because encoded is no longer changed once it is sorted.
        for (size_t k : batch) inputs.push_back(&encoded[k].input);
        std::vector<double> scores = scoreBatch(model, tokenizer, inputs, options);
        // Goes from batch position to sorted position to input index. With prompts of 9 and 4
        // tokens, the second document is sorted first, and its score lands in slot 1.
        for (size_t j = 0; j < scores.size() && j < batch.size(); ++j)
          slots[encoded[batch[j]].index] = scores[j];
      }
      std::vector<double> out;
      int64_t filled =
          std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
      for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i])
          throw RerankerError::invalidScoreCount(static_cast<int64_t>(documents.size()), filled);
        // NaN and infinity are refused here, with the index in the caller's order.
        if (!std::isfinite(*slots[i]))
          throw RerankerError::nonFiniteScore(static_cast<int64_t>(i), *slots[i]);
        out.push_back(*slots[i]);
      }
      return out;
    });
  });
}

std::vector<double> listwiseRerankerScores(ModelContainer& container, const std::string& query,
                                           const std::vector<std::string>& documents,
                                           const std::optional<std::string>& instruction,
                                           int64_t maxInputTokens, int64_t maximumDocuments,
                                           const RerankExecutionOptions& options) {
  if (documents.empty()) return {};
  if (static_cast<int64_t>(documents.size()) > maximumDocuments)
    throw RerankerError::tooManyDocuments(static_cast<int64_t>(documents.size()), maximumDocuments);
  StopToken stop = currentTaskStopToken();
  return sharedGenerationExecutor()->sync([&] {
    return container.perform([&](LanguageModel& model, const Tokenizer& tokenizer) {
      checkCancellation(stop);
      // Whether the model can score lists is found out at run time, before any prompt is built.
      auto* listwise = dynamic_cast<ListwiseRerankerModel*>(&model);
      if (!listwise)
        throw RerankerError::unsupportedModel(model.typeName() +
                                              " does not expose listwise reranker scores.");
      JinaRerankerInputProcessor processor(instruction);
      // The whole list is one prompt, so maxBatchTokens limits all documents together.
      RerankerInput input =
          processor.encode(query, documents, tokenizer,
                           std::min(maxInputTokens, options.maxBatchTokens), options.truncation);
      // Truncation shortens documents but drops none, so the original count still matches the
      // document markers in the prompt.
      return listwise->score(input, static_cast<int64_t>(documents.size()));
    });
  });
}

}  // namespace corlith
