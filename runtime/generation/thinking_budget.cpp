/*
 * Limits how many tokens a model spends inside its reasoning section by masking logits. A plan
 * encodes the delimiters and the closing text to force, a tracker matches sampled tokens against
 * those delimiters, and the processor runs a state machine over both. `prompt` sets the starting
 * state; then on each step `process` masks the logits for the current state, and `didSample`
 * queues the sampled token, which `consume` later reads to advance the state. If a sampled token
 * breaks a constraint, the processor stands down and leaves the logits alone until the next
 * prompt. `applyingThinkingBudget` ties this to a check of the generation limit.
 */
#include "runtime/generation/thinking_budget.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <limits>

namespace corlith {

namespace mx = mlx::core;

// --- errors ---------------------------------------------------------------------------------

namespace {
// The text as a string literal, line breaks and quotes escaped.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      // Escaping the backslash itself keeps a real line break distinct from a backslash followed
      // by the letter n.
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}
}  // namespace

ThinkingBudgetError ThinkingBudgetError::invalidMaximumTokenCount(int64_t n) {
  return ThinkingBudgetError("ThinkingBudgetError", "invalidMaximumTokenCount", {std::to_string(n)},
                             "Thinking budget maximumTokenCount must be non-negative; received " +
                                 std::to_string(n) + ".");
}
ThinkingBudgetError ThinkingBudgetError::invalidMinimumAnswerTokenCount(int64_t n) {
  return ThinkingBudgetError(
      "ThinkingBudgetError", "invalidMinimumAnswerTokenCount", {std::to_string(n)},
      "Thinking budget minimumAnswerTokenCount must be non-negative; received " +
          std::to_string(n) + ".");
}
ThinkingBudgetError ThinkingBudgetError::unencodableBoundary(const std::string& text) {
  return ThinkingBudgetError(
      "ThinkingBudgetError", "unencodableBoundary", {literal(text)},
      "The tokenizer could not encode reasoning boundary " + literal(text) + ".");
}
ThinkingBudgetError ThinkingBudgetError::unencodableTransition(const std::string& text) {
  return ThinkingBudgetError(
      "ThinkingBudgetError", "unencodableTransition", {literal(text)},
      "The tokenizer could not encode thinking-budget transition " + literal(text) + ".");
}
ThinkingBudgetError ThinkingBudgetError::invalidTokenID(int64_t id) {
  return ThinkingBudgetError(
      "ThinkingBudgetError", "invalidTokenID", {std::to_string(id)},
      "The tokenizer produced invalid thinking-budget token ID " + std::to_string(id) + ".");
}
ThinkingBudgetError ThinkingBudgetError::insufficientGenerationTokenLimit(int64_t required,
                                                                          int64_t actual) {
  return ThinkingBudgetError(
      "ThinkingBudgetError", "insufficientGenerationTokenLimit",
      {std::to_string(required), std::to_string(actual)},
      "Thinking budget requires maxTokens >= " + std::to_string(required) +
          " to leave room for the budget, Unicode/protocol headroom and answer reserve; received " +
          std::to_string(actual) + ".");
}
ThinkingBudgetError ThinkingBudgetError::unsupportedReasoningProtocol() {
  return ThinkingBudgetError(
      "ThinkingBudgetError", "unsupportedReasoningProtocol", {},
      "This model's reasoning protocol does not declare a safe budget transition. Supply "
      "ThinkingBudgetConfiguration.transitionOverride to opt in explicitly.");
}
ThinkingBudgetError ThinkingBudgetError::generationTokenRequirementOverflow() {
  return ThinkingBudgetError(
      "ThinkingBudgetError", "generationTokenRequirementOverflow", {},
      "Thinking budget, protocol headroom and answer reserve exceed the supported token count.");
}

// --- configuration and plan -----------------------------------------------------------------

ThinkingBudgetConfiguration::ThinkingBudgetConfiguration(
    int64_t maximumTokenCount, int64_t minimumAnswerTokenCount,
    std::optional<ReasoningBudgetTransition> transitionOverride)
    : maximumTokenCount(maximumTokenCount),
      minimumAnswerTokenCount(minimumAnswerTokenCount),
      transitionOverride(std::move(transitionOverride)) {
  // Zero is valid: it closes the reasoning section as soon as it opens.
  if (maximumTokenCount < 0) throw ThinkingBudgetError::invalidMaximumTokenCount(maximumTokenCount);
  if (minimumAnswerTokenCount < 0)
    throw ThinkingBudgetError::invalidMinimumAnswerTokenCount(minimumAnswerTokenCount);
}

namespace {
// The upper bound can't be tested here because the vocabulary size is only known from the logits;
// `constrainLogits` checks it there.
void checkIds(const std::vector<int>& ids) {
  for (int id : ids)
    if (id < 0) throw ThinkingBudgetError::invalidTokenID(id);
}

std::vector<int> encodeBoundary(const std::string& text, const Tokenizer& tokenizer) {
  auto ids = tokenizer.encode(text, false);
  // The tracker compares its pending tokens just after adding one, so an empty sequence could
  // never match.
  if (ids.empty()) throw ThinkingBudgetError::unencodableBoundary(text);
  checkIds(ids);
  return ids;
}

size_t longestLength(const std::vector<std::vector<int>>& sequences) {
  size_t n = 0;
  for (const auto& s : sequences) n = std::max(n, s.size());
  return n;
}
}  // namespace

ThinkingBudgetPlan::ThinkingBudgetPlan(ThinkingBudgetConfiguration configuration,
                                       const ReasoningConfig& reasoning,
                                       std::shared_ptr<const Tokenizer> tokenizer)
    : configuration(std::move(configuration)), tokenizer(std::move(tokenizer)) {
  // An override wins over the model's own transition. `this->` is required: the parameter of the
  // same name has already been moved from.
  const auto& transition = this->configuration.transitionOverride
                               ? this->configuration.transitionOverride
                               : reasoning.budgetTransition;
  if (!transition) throw ThinkingBudgetError::unsupportedReasoningProtocol();
  startTokenIDs = encodeBoundary(reasoning.startDelimiter, *this->tokenizer);
  // Any of these ends closes the section when the model writes it, but the forced text below uses
  // only `endDelimiter`.
  std::vector<std::string> ends{reasoning.endDelimiter};
  ends.insert(ends.end(), reasoning.implicitEndDelimiters.begin(),
              reasoning.implicitEndDelimiters.end());
  for (const auto& end : ends) {
    auto ids = encodeBoundary(end, *this->tokenizer);
    // Different delimiter texts can encode to the same ids, so duplicates are dropped by ids, not
    // by text.
    if (std::find(endTokenSequences.begin(), endTokenSequences.end(), ids) ==
        endTokenSequences.end())
      endTokenSequences.push_back(std::move(ids));
  }
  // Joined before encoding, because a tokenizer may merge characters across the seams and give
  // other ids than the three parts encoded separately.
  std::string forced =
      transition->beforeEndDelimiter + reasoning.endDelimiter + transition->afterEndDelimiter;
  forcedTransitionTokenIDs = this->tokenizer->encode(forced, false);
  if (forcedTransitionTokenIDs.empty()) throw ThinkingBudgetError::unencodableTransition(forced);
  checkIds(forcedTransitionTokenIDs);
  size_t longest = longestLength(endTokenSequences);
  // The distance from the budget's end at which tokens are read without delay. A longest end of 3
  // tokens gives a window of 7.
  exactTrackingWindow = static_cast<int64_t>(longest == 0 ? 1 : longest) + 4;
}

// --- boundary tracker -----------------------------------------------------------------------

namespace {
// The longest tail of `pending` that is a proper prefix of one of `sequences`.
std::vector<int> longestSuffixThatIsProperPrefix(const std::vector<int>& pending,
                                                 const std::vector<std::vector<int>>& sequences) {
  // A proper prefix is at least one token shorter than its sequence. The signed casts matter: with
  // no sequences this is -1 and the loop is skipped, where an unsigned value would wrap.
  int64_t d = std::min<int64_t>(static_cast<int64_t>(longestLength(sequences)) - 1,
                                static_cast<int64_t>(pending.size()));
  // Longest first, so a match in progress loses as few tokens as possible. With the sequence [7,
  // 7, 8] and pending [7, 7, 7], the tail [7, 7] is kept, and an 8 coming next still completes the
  // sequence.
  for (int64_t k = d; k >= 1; --k) {
    auto tail = pending.end() - k;
    for (const auto& s : sequences)
      if (static_cast<int64_t>(s.size()) > k && std::equal(tail, pending.end(), s.begin()))
        return std::vector<int>(tail, pending.end());
  }
  return {};
}
}  // namespace

// Advances the match by one token. Between calls `pending` holds just the tokens that may still
// grow into a delimiter: an end while inside reasoning, the start while outside.
ReasoningBoundaryTracker::Observation ReasoningBoundaryTracker::observe(int token) {
  pending.push_back(token);
  Observation o;
  if (isInsideReasoning) {
    if (std::find(ends.begin(), ends.end(), pending) != ends.end()) {
      pending.clear();
      isInsideReasoning = false;
      o.exitedReasoning = true;
      return o;
    }
    size_t before = pending.size();
    pending = longestSuffixThatIsProperPrefix(pending, ends);
    // Tokens that dropped out of the match were ordinary reasoning and are counted only now. With
    // the end [7, 8, 9] and pending [7, 8], a 5 resolves three tokens at once, while another 7
    // resolves two and stays pending.
    o.resolvedTokenCount = static_cast<int64_t>(before - pending.size());
    return o;
  }
  if (pending == start) {
    pending.clear();
    isInsideReasoning = true;
    o.enteredReasoning = true;
    return o;
  }
  pending = longestSuffixThatIsProperPrefix(pending, {start});
  return o;
}

// Replays the tokens from a clean state, so only the last section's status survives. With start
// [1] and end [2], the tokens 1 5 2 1 leave the tracker inside reasoning.
void ReasoningBoundaryTracker::reset(const std::vector<int>& tokens) {
  pending.clear();
  isInsideReasoning = false;
  for (int t : tokens) observe(t);
}

std::optional<std::vector<int>> ReasoningBoundaryTracker::requiredEndContinuation(
    int64_t remainingReasoningTokens) const {
  // Speaks up only when the half-written end is at least as long as what is left of the budget. If
  // the match failed now, those pending tokens would all count as reasoning and overrun it. With
  // two pending, a remainder of 2 constrains the next token and a remainder of 3 does not.
  if (!isInsideReasoning || pending.empty() ||
      static_cast<int64_t>(pending.size()) < remainingReasoningTokens)
    return std::nullopt;
  // Collects the next token of each end that `pending` begins: with ends [7, 8, 9] and [7, 8, 4]
  // and pending [7, 8], the answer is [4, 9].
  std::vector<int> next;
  for (const auto& end : ends)
    if (end.size() > pending.size() && std::equal(pending.begin(), pending.end(), end.begin()))
      next.push_back(end[pending.size()]);
  if (next.empty()) return std::nullopt;
  // Ends may share their next token, and `unique` removes only neighbouring repeats, hence the
  // sort.
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  return next;
}

// --- logits ---------------------------------------------------------------------------------

mx::array constrainLogits(const mx::array& logits, const std::vector<int>& allowed,
                          bool preservingAllowedLogits) {
  int vocabulary = logits.shape(-1);
  if (allowed.empty()) return logits;
  // One id outside the vocabulary drops the whole constraint for this step. `consume` then notices
  // if the sampled token is not an allowed one.
  for (int id : allowed)
    if (id < 0 || id >= vocabulary) return logits;
  // Starts with every token at the lowest finite value; the allowed ones are written back below.
  mx::array masked =
      mx::full(logits.shape(), mx::array(mx::finfo(logits.dtype()).min, logits.dtype()));
  // The ids sit on the last axis and are repeated over the leading ones. For logits shaped {2,
  // 32000} and two allowed ids, the indices go from {1, 2} to {2, 2}.
  mx::Shape indexShape(logits.ndim(), 1);
  indexShape.back() = static_cast<int>(allowed.size());
  mx::array indices = mx::reshape(
      mx::array(allowed.data(), {static_cast<int>(allowed.size())}, mx::int32), indexShape);
  mx::Shape broadcastShape = logits.shape();
  broadcastShape.back() = static_cast<int>(allowed.size());
  indices = mx::broadcast_to(indices, broadcastShape);
  // Keeping the logits lets the model choose between several possible ends. Zeros lift a forced
  // token far above the masked ones, even if the model had scored it at negative infinity.
  mx::array values = preservingAllowedLogits ? mx::take_along_axis(logits, indices, -1)
                                             : mx::zeros(broadcastShape, logits.dtype());
  return mx::put_along_axis(masked, indices, values, -1);
}

// --- processor ------------------------------------------------------------------------------

namespace {
// Blocks until the token has been computed, which is why `didSample` puts off calling it. Only the
// first element is read, so a batch is represented by its first row.
int readToken(const mx::array& token) {
  mx::array flat = mx::astype(mx::reshape(token, {-1}), mx::int32);
  mx::eval(flat);
  return flat.data<int32_t>()[0];
}
}  // namespace

ThinkingBudgetProcessor::ThinkingBudgetProcessor(ThinkingBudgetPlan plan,
                                                 DiagnosticHandler diagnosticHandler)
    : plan_(std::move(plan)),
      detokenizer_(plan_.tokenizer),
      diagnosticHandler_(std::move(diagnosticHandler)) {
  if (plan_.startTokenIDs.empty() || plan_.endTokenSequences.empty())
    fatalError("A thinking-budget plan needs a start sequence and an end sequence");
  boundaries_.start = plan_.startTokenIDs;
  boundaries_.ends = plan_.endTokenSequences;
}

ThinkingBudgetProcessor::ThinkingBudgetProcessor(ThinkingBudgetConfiguration configuration,
                                                 const ReasoningConfig& reasoning,
                                                 std::shared_ptr<const Tokenizer> tokenizer,
                                                 DiagnosticHandler diagnosticHandler)
    : ThinkingBudgetProcessor(
          ThinkingBudgetPlan(std::move(configuration), reasoning, std::move(tokenizer)),
          std::move(diagnosticHandler)) {}

// Restarts for a new prompt. Its ids are replayed through the tracker, so a prompt that already
// opens the reasoning section starts inside it, but its reasoning tokens are not charged to the
// budget.
void ThinkingBudgetProcessor::prompt(const mx::array& prompt) {
  std::vector<int> tokens;
  if (prompt.size() > 0) {
    mx::array flat = mx::astype(mx::reshape(prompt, {-1}), mx::int32);
    mx::eval(flat);
    tokens.assign(flat.data<int32_t>(), flat.data<int32_t>() + flat.size());
  }
  boundaries_.reset(tokens);
  detokenizer_ = NaiveStreamingDetokenizer(plan_.tokenizer);
  deferredTokens_.clear();
  reasoningTokenCount_ = 0;
  // With a zero budget and the section already open, the very first sampled token must be forced;
  // waiting for `consume` would let one free token through.
  state_ = boundaries_.isInsideReasoning && plan_.configuration.maximumTokenCount == 0
               ? State::forcing(0)
               : State::observing();
}

mx::array ThinkingBudgetProcessor::process(const mx::array& logits) {
  switch (state_.kind) {
    case State::Kind::forcing:
      // `consume` moves to `finished` after the last forced token, which keeps this index in
      // range.
      return constrainLogits(logits, {plan_.forcedTransitionTokenIDs[state_.index]}, false);
    case State::Kind::observing:
      // The tracker may be one token behind here, but then the remaining budget exceeds the
      // window, which is longer than any partial end. No constraint can come from the stale state.
      if (auto next = boundaries_.requiredEndContinuation(remaining()))
        return constrainLogits(logits, *next, true);
      return logits;
    default:
      return logits;
  }
}

void ThinkingBudgetProcessor::didSample(const mx::array& token) {
  if (state_.kind == State::Kind::finished) return;
  deferredTokens_.push_back(token);
  while (true) {
    int64_t n = static_cast<int64_t>(deferredTokens_.size());
    // Far from the budget's end the newest token stays unread, so reading it does not stall
    // the step queued after it.
    bool far = state_.kind == State::Kind::observing && n + plan_.exactTrackingWindow < remaining();
    if (far ? n <= 1 : n == 0) break;
    // Keeps its own handle, as a reference to the front element would dangle after the erase.
    mx::array oldest = deferredTokens_.front();
    deferredTokens_.erase(deferredTokens_.begin());
    consume(readToken(oldest));
    if (state_.kind == State::Kind::finished) {
      deferredTokens_.clear();
      break;
    }
  }
}

bool ThinkingBudgetProcessor::trackTextBoundary(int token) {
  // Far from the budget's end the answer is not needed: one token resolves at most the longest
  // end's length, less than the window, so the budget can't run out on it. Skipping saves the
  // decoding; the detokenizer then starts partway through the reasoning.
  if (state_.kind == State::Kind::observing && plan_.exactTrackingWindow < remaining())
    return false;
  detokenizer_.append(token);
  // Text coming out is taken to mean that the token ended on a whole character.
  return detokenizer_.next().has_value();
}

// Gives up enforcement for the rest of this prompt. The state is settled before the handler runs,
// and the handler may be empty.
void ThinkingBudgetProcessor::standDown(const ThinkingBudgetDiagnostic& diagnostic) {
  didStandDown_ = true;
  state_ = State::finished();
  deferredTokens_.clear();
  if (diagnosticHandler_) diagnosticHandler_(diagnostic);
}

void ThinkingBudgetProcessor::consume(int token) {
  const int64_t maximum = plan_.configuration.maximumTokenCount;
  switch (state_.kind) {
    case State::Kind::forcing: {
      // A different token means the constraint did not hold, so the place in the forced sequence
      // is lost. Of three forced tokens, indexes 0 and 1 advance and index 2 finishes.
      int expected = plan_.forcedTransitionTokenIDs[state_.index];
      if (token != expected)
        return standDown(ThinkingBudgetDiagnostic::enforcementDisabled({expected}, token));
      int64_t next = state_.index + 1;
      state_ = next == static_cast<int64_t>(plan_.forcedTransitionTokenIDs.size())
                   ? State::finished()
                   : State::forcing(next);
      return;
    }
    case State::Kind::observing: {
      // Read before `observe`, which can flip it.
      bool wasInside = boundaries_.isInsideReasoning;
      // Also asked before `observe`, so it sees the same pending tokens and remainder that
      // `process` used when it masked the logits for this token.
      if (auto required = boundaries_.requiredEndContinuation(remaining());
          required && std::find(required->begin(), required->end(), token) == required->end())
        return standDown(ThinkingBudgetDiagnostic::enforcementDisabled(*required, token));
      auto observation = boundaries_.observe(token);
      // Called whatever the observation was, so that near the budget's end the detokenizer misses
      // no token.
      bool boundary = trackTextBoundary(token);
      if (observation.exitedReasoning) {
        // The model closed the section itself. A later section in the same generation is not
        // limited.
        state_ = State::finished();
      } else if (wasInside) {
        reasoningTokenCount_ += observation.resolvedTokenCount;
        // A half-written end at the budget's limit is not cut off: the state stays `observing`,
        // and `requiredEndContinuation` restricts the following tokens to completing it.
        bool endInProgress = boundaries_.isInsideReasoning && !boundaries_.pending.empty();
        if (reasoningTokenCount_ < maximum || endInProgress) return;
        // Forcing the transition in the middle of a multi-token character would leave broken text,
        // so the character is finished first.
        state_ = boundary ? State::forcing(0) : State::completingUnicode(0);
      } else if (observation.enteredReasoning && maximum == 0) {
        state_ = State::forcing(0);
      }
      return;
    }
    case State::Kind::completingUnicode: {
      auto observation = boundaries_.observe(token);
      bool boundary = trackTextBoundary(token);
      if (observation.exitedReasoning) {
        state_ = State::finished();
      } else if (boundary) {
        bool endInProgress = boundaries_.isInsideReasoning && !boundaries_.pending.empty();
        // A partial end goes back to `observing`, where the spent budget makes `process` constrain
        // its completion.
        state_ = endInProgress ? State::observing() : State::forcing(0);
      } else if (state_.index + 1 > 2) {
        standDown(ThinkingBudgetDiagnostic::unicodeBoundaryCompletionFailed(state_.index + 1));
      } else {
        state_ = State::completingUnicode(state_.index + 1);
      }
      return;
    }
    case State::Kind::finished:
      return;
  }
}

// The copy carries the count, state and unread tokens, so it continues from the same point.
std::unique_ptr<LogitProcessor> ThinkingBudgetProcessor::copy() const {
  return std::make_unique<ThinkingBudgetProcessor>(*this);
}

// --- components -----------------------------------------------------------------------------

GenerationComponents applyingThinkingBudget(
    const GenerationComponents& components, const ThinkingBudgetConfiguration& configuration,
    const ReasoningConfig& reasoning, std::shared_ptr<const Tokenizer> tokenizer,
    ThinkingBudgetProcessor::DiagnosticHandler diagnosticHandler) {
  // Built once, up front, so delimiters that can't be encoded throw here and not during
  // generation.
  auto plan =
      std::make_shared<const ThinkingBudgetPlan>(configuration, reasoning, std::move(tokenizer));
  size_t longest = longestLength(plan->endTokenSequences);
  // Past the budget, either the forced text is written or a partial end is completed, so the
  // larger need is enough. Five forced tokens and a longest end of 3 give max(5, 2) = 5.
  int64_t headroom = std::max<int64_t>(static_cast<int64_t>(plan->forcedTransitionTokenIDs.size()),
                                       static_cast<int64_t>(longest == 0 ? 1 : longest) - 1);
  int64_t required = 0;
  // The 3 matches the extra tokens allowed for finishing a character. A budget of 100, headroom of
  // 5 and an answer reserve of 50 need 100 + 3 + 5 + 50 = 158, so a limit of 157 is refused. Each
  // sum is checked, since huge settings would otherwise wrap and pass.
  if (__builtin_add_overflow(configuration.maximumTokenCount, int64_t{3}, &required) ||
      __builtin_add_overflow(required, headroom, &required) ||
      __builtin_add_overflow(required, configuration.minimumAnswerTokenCount, &required))
    throw ThinkingBudgetError::generationTokenRequirementOverflow();
  return components
      .appendingParameterValidator([required](const GenerateParameters& parameters) {
        // Without a `maxTokens` there is nothing to compare and the parameters pass.
        if (parameters.maxTokens && *parameters.maxTokens < required)
          throw ThinkingBudgetError::insufficientGenerationTokenLimit(required,
                                                                      *parameters.maxTokens);
      })
      .appendingLogitProcessor([plan, diagnosticHandler]() -> std::unique_ptr<LogitProcessor> {
        // Each call makes a new processor with its own copy of the plan, so generations share no
        // counts or state.
        return std::make_unique<ThinkingBudgetProcessor>(*plan, diagnosticHandler);
      });
}

}  // namespace corlith
