/*
 * Decodes greedily while a grammar constraint decides what each step may pick. The prompt goes
 * through the model first; each turn then applies mask and bias to the last logits, commits the
 * pick to the grammar, emits it with the tokens the grammar forces after it, feeds them to the
 * model and computes the next mask. Grammar, cache storage and logits have to stand at the same
 * position when a turn begins, which is why the order of these steps matters.
 */
#include "fm-executor/guided/guided_generation_loop.h"

#include <mlx/mlx.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/guided_diagnostics.h"
#include "fm-executor/guided/guided_generation_error.h"
#include "fm-executor/guided/token_biases.h"
#include "platform/concurrency/cancellation.h"
#include "platform/log/log.h"
#include "platform/unicode/unicode.h"
#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/nn/argmax_kernel.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// Finite, unlike the mask's minus infinity: an allowed token held down by this value can still be
// chosen when no allowed token scores better.
constexpr float kForbidden = -10000.0f;

// The logger is never deleted, so no static destructor can take it away from code that still logs
// at exit.
const log::Logger& logger() {
  static const log::Logger* instance =
      new log::Logger("com.corlith.fm-executor", "GuidedGenerationLoop");
  return *instance;
}

mx::array floatVector(const std::vector<float>& values) {
  return mx::array(values.data(), {static_cast<int>(values.size())}, mx::float32);
}

// Adds two bias vectors of possibly different lengths, the shorter taken as zero-extended.
mx::array addBiases(const mx::array& a, const mx::array& b) {
  int n = std::max(a.shape(0), b.shape(0));
  auto widen = [n](const mx::array& v) {
    return v.shape(0) == n ? v : mx::pad(v, {{0, n - v.shape(0)}});
  };
  return mx::add(widen(a), widen(b));
}

// Whether the text so far ends inside a JSON string: quotes toggle it, a backslash escapes the
// next character. Text around the JSON (a tool call's tags) has no quotes.
class JSONStringState {
 public:
  // Both flags last between calls, so a chunk may end right after a backslash and the next chunk's
  // first character still counts as escaped. Going byte by byte suits UTF-8, whose multi-byte
  // sequences contain no quote or backslash byte.
  void feed(const std::string& chunk) {
    for (char c : chunk) {
      if (!inString_) {
        inString_ = c == '"';
      } else if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    }
  }
  bool inString() const { return inString_; }

 private:
  bool inString_ = false, escaped_ = false;
};

}  // namespace

std::set<int> GuidedGenerationLoop::buildStopTokenIDs(const Tokenizer& tokenizer,
                                                      const ModelConfiguration& configuration) {
  std::set<int> ids;
  for (int64_t id : configuration.eosTokenIds) ids.insert(static_cast<int>(id));
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  for (const std::string& token : configuration.extraEOSTokens)
    if (auto id = tokenizer.convertTokenToId(token)) ids.insert(*id);
  return ids;
}

mx::array GuidedGenerationLoop::bitmaskToMLXArray(const std::vector<int32_t>& mask,
                                                  int maskBitCount, int totalCount) {
  // Starts with all ids forbidden and opens those whose bit is set, so ids past the end of a short
  // mask stay out. Id 37 is read from word 1, bit 5.
  std::vector<float> values(static_cast<size_t>(std::max(totalCount, 0)),
                            -std::numeric_limits<float>::infinity());
  int limit = std::min(totalCount, maskBitCount);
  for (int i = 0; i < limit; ++i) {
    size_t word = static_cast<size_t>(i / 32);
    if (word < mask.size() && ((static_cast<uint32_t>(mask[word]) >> (i % 32)) & 1u))
      values[static_cast<size_t>(i)] = 0.0f;
  }
  return floatVector(values);
}

uint32_t GuidedGenerationLoop::applyMaskAndSample(const mx::array& logits,
                                                  const std::optional<mx::array>& maskArray,
                                                  const std::optional<mx::array>& bias) {
  int length = logits.shape(-2);
  int width = logits.shape(-1);
  // Keeps the last position and drops its axis, so logits of shape [1, 5, V] become [1, V].
  mx::array last =
      mx::squeeze(mx::slice(logits, {0, length - 1, 0}, {logits.shape(0), length, width}), 1);
  last = mx::astype(last, mx::float32);
  if (maskArray) last = mx::add(last, *maskArray);
  if (bias) {
    int n = bias->shape(0);
    mx::array fitted = n == width  ? *bias
                       : n < width ? mx::pad(*bias, {{0, width - n}})
                                   : mx::slice(*bias, {0}, {width});
    last = mx::add(last, fitted);
  }
  // MLX is lazy: item() is what forces the computation and waits for the chosen id.
  return nn::argmaxLastAxis(last).item<uint32_t>();
}

int64_t GuidedGenerationLoop::run(const LMInput& input, const ModelContext& context,
                                  GrammarConstraint& constraint,
                                  const GuidedGenerationOptions& options, const Emit& emit) {
  std::shared_ptr<GuidedGenerationDiagnosticSink> sink = GuidedGenerationDiagnosticSink::current();
  LanguageModel& model = *context.model;
  const Tokenizer& tokenizer = *context.tokenizer;

  GenerateParameters parameters;
  // No token or cache size limit goes into the cache plan; the loop below enforces
  // options.maxTokens itself.
  parameters.maxTokens = std::nullopt;
  parameters.maxKVSize = std::nullopt;
  parameters.kvCache = options.kvCache;
  parameters.kvBits = options.kvBits;
  parameters.kvGroupSize = options.kvGroupSize;
  parameters.quantizedKVStart = options.quantizedKVStart;
  KVCachePlan plan = kvCachePlan(parameters);
  KVCacheStorage storage(model.newCache(&parameters), plan);
  plan.validated(storage);

  const std::set<int> stopIDs = buildStopTokenIDs(tokenizer, context.configuration);
  const std::optional<int> unknownID = tokenizer.unknownTokenId();
  const int64_t promptLength = input.text.cacheSequenceLength();

  mx::array logits = mx::array(0.0f);
  std::optional<LMOutput::State> state;
  // Prefill either returns logits for the whole prompt or leaves a tail of k tokens for one more
  // forward pass. The storage is told only what has been processed: with a 100-token prompt and k
  // = 1, it commits 99 before that pass and 1 after it.
  PrepareResult prepared = model.prepare(input, storage.cache(), std::nullopt, options.prefill);
  if (prepared.isLogits()) {
    logits = prepared.logits().logits;
    state = prepared.logits().state;
    storage.commitProcessedTokens(promptLength);
    plan.applyAndValidate(storage);
  } else {
    const LMInput::Text& remaining = prepared.tokens();
    int64_t k = remaining.cacheSequenceLength();
    storage.commitProcessedTokens(promptLength - k);
    LMInput::Text batched(mx::expand_dims(remaining.tokens, 0),
                          remaining.mask
                              ? std::optional<mx::array>(mx::expand_dims(*remaining.mask, 0))
                              : std::nullopt);
    LMOutput out = model.callAsFunction(batched, storage.cache(), std::nullopt);
    storage.commitProcessedTokens(k);
    plan.applyAndValidate(storage);
    logits = out.logits;
    state = out.state;
  }

  NaiveStreamingDetokenizer detokenizer(context.tokenizer);
  std::string buffer;
  int64_t count = 0;
  WhitespaceRunTracker tracker(3, options.whitespaceTokenIDs);

  // Bias vectors are built once per run: the closing bias and its closing-only form, each for
  // text inside a JSON string and outside one.
  struct Closing {
    mx::array soft, only;
  };
  std::optional<Closing> outsideString, insideString;
  if (options.closingBias) {
    // Closing tokens keep their order among themselves; everything else is out. A stop token
    // stands above them all: the mask allows it only where the grammar can end, and ending is
    // what this phase is for (held down, a number at the top level could only grow).
    auto closingOnly = [&](const std::vector<float>& c) {
      std::vector<float> only(c.size());
      // For weights {0, 2, 0} this gives {-10000, 2, -10000}, before the stop ids are raised.
      for (size_t i = 0; i < c.size(); ++i) only[i] = c[i] > 0 ? c[i] : kForbidden;
      for (int id : stopIDs)
        if (id >= 0 && static_cast<size_t>(id) < c.size())
          only[static_cast<size_t>(id)] = ClosingTokenBias::kEnd;
      return Closing{floatVector(c), floatVector(only)};
    };
    ClosingTokenBias::Phases phases = ClosingTokenBias::phases(*options.closingBias);
    outsideString = closingOnly(phases.outsideString);
    insideString = closingOnly(phases.insideString);
  }
  std::optional<mx::array> whitespace;
  JSONStringState text;
  if (options.whitespaceBias) whitespace = floatVector(*options.whitespaceBias);

  const auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
  };
  // The mask array takes the logits' width, which may exceed options.vocabSize; ids beyond the
  // grammar's vocabulary then have no mask bit and stay forbidden.
  const int width = logits.shape(-1);

  MaskResult mask = constraint.computeMask();
  std::optional<mx::array> maskArray;
  if (mask.needsApply) maskArray = bitmaskToMLXArray(mask.mask, options.vocabSize, width);

  bool terminated = false;
  bool stoppedIncomplete = false;
  // Returns false only when emit asks to stop. The detokenizer may have no chunk ready yet, for
  // instance in the middle of a multi-byte character; nothing is emitted then and the run goes on.
  auto emitToken = [&](int token) {
    detokenizer.append(token);
    if (auto chunk = detokenizer.next()) {
      buffer += *chunk;
      text.feed(*chunk);
      if (!emit(*chunk)) return false;
    }
    return true;
  };

  while (count < options.maxTokens) {
    // A cancellation leaves by exception, so neither the closing log line nor recordTermination is
    // reached.
    checkTaskCancellation();
    if (options.diagnosticLog) {
      MaskSnapshot snapshot{
          count, mask.isTerminated,
          mask.needsApply ? MaskSnapshot::computeHash(mask.mask, options.vocabSize) : "nil"};
      logger().info(snapshot.summary());
    }
    if (mask.isTerminated) {
      terminated = true;
      if (options.diagnosticLog)
        logger().info("[GuidedGen] Stop reason: mask.isTerminated at token " +
                      std::to_string(count));
      break;
    }

    std::optional<mx::array> bias;
    if (mask.needsApply) {
      if (outsideString) {
        const Closing& closing = text.inString() ? *insideString : *outsideString;
        // With maxTokens 100, completionReserve 30 and hardReserve 10, counts 70 to 89 use the
        // soft bias and 90 to 99 the closing-only one. The hard range is tested first because the
        // soft test is true there as well.
        if (options.hardReserve > 0 && count >= options.maxTokens - options.hardReserve)
          bias = closing.only;
        else if (count >= options.maxTokens - options.completionReserve)
          bias = closing.soft;
      }
      if (whitespace && tracker.isActive())
        bias = bias ? addBiases(*bias, *whitespace) : *whitespace;
    }
    const auto token = static_cast<int>(
        applyMaskAndSample(logits, mask.needsApply ? maskArray : std::nullopt, bias));
    // Only sampled tokens reach the tracker; forced ones are not recorded, so they do not change
    // its state.
    if (whitespace) tracker.record(token);

    // A stop (or unknown) token ends the run only as far as the grammar agrees: accepted and
    // terminated is a success; anything else leaves the value unfinished. It is never emitted.
    if (stopIDs.count(token) || (unknownID && *unknownID == token)) {
      bool accepted = false;
      try {
        accepted = constraint.commitToken(token).isTerminated;
      } catch (const GrammarError& e) {
        // commitFailed on a stop token means the grammar refuses to end here, which is handled as
        // an unfinished value; other kinds still propagate.
        if (e.kind() != GrammarError::Kind::commitFailed) throw;
      }
      if (options.diagnosticLog)
        logger().info("[GuidedGen] Stop reason: EOS/unk tokenId=" + std::to_string(token) +
                      " at token " + std::to_string(count));
      terminated = accepted;
      stoppedIncomplete = !accepted;
      break;
    }

    // The grammar moves before any text goes out, so a token it rejects throws before being
    // recorded, emitted or counted.
    CommitResult commit = constraint.commitToken(token);
    if (sink) sink->recordSampledToken(token);
    // When emit refuses, this token is not counted. The count is then still below maxTokens, so
    // run returns it as a normal end.
    if (!emitToken(token)) break;
    ++count;
    if (count % 50 == 0)
      logger().info("[GuidedGen] token=" + std::to_string(count) +
                    " elapsed=" + std::to_string(elapsedMs()) +
                    "ms text=" + buffer.substr(0, unicode::codePointPrefixLength(buffer, 200)));
    if (commit.isTerminated) {
      terminated = true;
      if (options.diagnosticLog)
        logger().info("[GuidedGen] Stop reason: commitResult.isTerminated at token " +
                      std::to_string(count));
      break;
    }

    std::vector<int> fed{token};
    bool stopped = false;
    // These tokens come out of the grammar's own commit and are not committed again; they only
    // need emitting and feeding to the model.
    for (int32_t forced : commit.tokens) {
      if (count >= options.maxTokens) {
        stopped = true;
        break;
      }
      if (sink) sink->recordFastForwardToken(forced);
      fed.push_back(forced);
      if (!emitToken(forced)) {
        stopped = true;
        break;
      }
      ++count;
    }
    // The two causes part ways after the loop: at the token limit count equals maxTokens and run
    // throws, while a refused emit leaves it lower and run returns.
    if (stopped) break;

    // Each token gets its own pass, which extends the cache and hands its state to the next. Only
    // the logits of the last pass serve the next pick.
    for (int id : fed) {
      LMInput::Text step(mx::array({id}, {1, 1}, mx::int32));
      LMOutput out = model.callAsFunction(step, storage.cache(), state);
      storage.commitProcessedTokens(1);
      state = out.state;
      logits = out.logits;
    }
    plan.apply(storage);
    // The forward pass runs while the grammar works out the next mask.
    mx::async_eval({logits});
    mask = constraint.computeMask();
    maskArray.reset();
    if (mask.needsApply) maskArray = bitmaskToMLXArray(mask.mask, options.vocabSize, width);
    // Waits for the pass started by async_eval, so the next turn samples from finished logits.
    mx::eval({logits});
  }

  logger().info("[GuidedGen] done tokens=" + std::to_string(count) +
                " elapsed=" + std::to_string(elapsedMs()) + "ms");
  // Recorded ahead of the throws below, so an observer also learns how an incomplete run ended.
  if (sink) sink->recordTermination(terminated, count);
  if (stoppedIncomplete) throw GuidedGenerationError::incompleteOutput();
  // Reaching the limit is no error by itself: if commitToken reports termination on the last
  // allowed pick, run returns normally.
  if (terminated || count < options.maxTokens) return count;
  throw GuidedGenerationError::incompleteOutput();
}

}  // namespace corlith
