/*
 * Wraps the grammar engine's compiler, compiled grammar and matcher as one object for guided
 * decoding. The three factories lead to one constructor, which checks the source, compiles it and
 * creates the matcher. A decoding loop then alternates computeMask, which tells what may come
 * next, with commitToken, which advances the matcher and may add tokens the grammar forces. All of
 * these act on the same matcher under one lock, and engine failures surface as GrammarError
 * carrying the engine's own message where it has one.
 */
#include "fm-executor/guided/grammar_constraint.h"

#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/schema_limits.h"
#include "fm-executor/guided/schema_support.h"
#include "fm-executor/guided/xg/xg.h"
#include "platform/unicode/unicode.h"

namespace corlith {

namespace {

// The engine's text for the failing call on this thread, or the fallback with the status.
std::string captureShimError(int32_t status, const std::string& fallback) {
  const char* text = xg_last_error_message();
  if (text != nullptr) return text;
  return fallback + " returned status " + std::to_string(status);
}

}  // namespace

// Objects are created through make_shared, which needs a public constructor; the tag marks that
// constructor as meant for the factories. Shared ownership is also what lets clone() call
// shared_from_this.
std::shared_ptr<GrammarConstraint> GrammarConstraint::fromJSONSchema(
    std::shared_ptr<const GrammarTokenizer> tokenizer, const std::string& jsonSchema,
    bool fastForward, std::shared_ptr<const Tokenizer> hostTokenizer) {
  return std::make_shared<GrammarConstraint>(PrivateTag{}, std::move(tokenizer), Source::jsonSchema,
                                             jsonSchema, std::nullopt, fastForward,
                                             std::move(hostTokenizer));
}

std::shared_ptr<GrammarConstraint> GrammarConstraint::fromGrammar(
    std::shared_ptr<const GrammarTokenizer> tokenizer, const std::string& grammar,
    const std::optional<std::string>& rootRule, bool fastForward,
    std::shared_ptr<const Tokenizer> hostTokenizer) {
  return std::make_shared<GrammarConstraint>(PrivateTag{}, std::move(tokenizer), Source::grammar,
                                             grammar, rootRule, fastForward,
                                             std::move(hostTokenizer));
}

std::shared_ptr<GrammarConstraint> GrammarConstraint::fromStructuralTag(
    std::shared_ptr<const GrammarTokenizer> tokenizer, const std::string& structuralTag,
    bool fastForward, std::shared_ptr<const Tokenizer> hostTokenizer) {
  return std::make_shared<GrammarConstraint>(PrivateTag{}, std::move(tokenizer),
                                             Source::structuralTag, structuralTag, std::nullopt,
                                             fastForward, std::move(hostTokenizer));
}

// The vocabulary size is read from the member, not the parameter, which has been moved from by
// then. This relies on `tokenizer_` being declared before `vocabSize_`.
GrammarConstraint::GrammarConstraint(PrivateTag, std::shared_ptr<const GrammarTokenizer> tokenizer,
                                     Source source, const std::string& text,
                                     const std::optional<std::string>& rootRule, bool fastForward,
                                     std::shared_ptr<const Tokenizer> hostTokenizer)
    : tokenizer_(std::move(tokenizer)),
      vocabSize_(static_cast<int32_t>(tokenizer_->vocabSize())),
      fastForward_(fastForward),
      hostTokenizer_(std::move(hostTokenizer)) {
  int32_t words = xg_bitmask_size(vocabSize_);
  // A negative size gives a mask without words, and MaskResult::allows then refuses every token.
  bitmaskWords_ = words < 0 ? 0 : words;
  // These checks run before any engine handle exists, so a throw here leaves nothing to free.
  if (source != Source::grammar) GrammarSourceLimits{}.check(text);
  if (source == Source::jsonSchema) checkSchemaIsSupported(text);
  if (source == Source::structuralTag) checkStructuralTagSchemasAreSupported(text);

  // The destructor does not run when a constructor throws, so until the members are set at the end
  // each failure path has to free the handles made so far by hand.
  xg_grammar_compiler* compiler = nullptr;
  int32_t status = xg_grammar_compiler_new(tokenizer_->pointer(), &compiler);
  if (status != 0 || compiler == nullptr) {
    // The message is taken before the free, so that no other engine call comes between the failure
    // and the reading of its text.
    std::string message = captureShimError(status, "xg_grammar_compiler_new");
    xg_grammar_compiler_free(compiler);
    throw GrammarError::constraintCompilationFailed(message);
  }

  xg_compiled_grammar* compiled = nullptr;
  const char* name = "xg_compile_json_schema";
  switch (source) {
    case Source::jsonSchema:
      status = xg_compile_json_schema(compiler, text.c_str(), &compiled);
      break;
    case Source::grammar:
      name = "xg_compile_grammar_from_ebnf";
      status = xg_compile_grammar_from_ebnf(compiler, text.c_str(),
                                            rootRule ? rootRule->c_str() : nullptr, &compiled);
      break;
    case Source::structuralTag:
      name = "xg_compile_structural_tag";
      status = xg_compile_structural_tag(compiler, text.c_str(), &compiled);
      break;
  }
  if (status != 0) {
    std::string message = captureShimError(status, name);
    xg_grammar_compiler_free(compiler);
    // For a JSON schema or structural tag these two statuses are reported as invalidJSONSchema;
    // for an EBNF grammar the same statuses stay constraintCompilationFailed.
    if (source != Source::grammar && (status == -3 || status == -4))
      throw GrammarError::invalidJSONSchema(message);
    throw GrammarError::constraintCompilationFailed(message);
  }
  // Status 0 without a handle is a failure too, and no engine error is asked for, since the call
  // reported none.
  if (compiled == nullptr) {
    xg_grammar_compiler_free(compiler);
    throw GrammarError::constraintCompilationFailed(std::string(name) + " returned status 0");
  }

  xg_matcher* matcher = nullptr;
  status = xg_matcher_new(compiled, &matcher);
  if (status != 0 || matcher == nullptr) {
    std::string message = captureShimError(status, "xg_matcher_new");
    xg_matcher_free(matcher);
    xg_compiled_grammar_free(compiled);
    xg_grammar_compiler_free(compiler);
    throw GrammarError::constraintCompilationFailed(message);
  }
  compiler_ = compiler;
  compiled_ = compiled;
  matcher_ = matcher;
}

// A fork has its own matcher but borrows the parent's compiler and compiled grammar, which
// `forkParent_` keeps alive. Initializers run in declaration order: `parent` is moved into
// `forkParent_`, so the two fields after it must read from there. The disagreement count starts
// again at 0.
GrammarConstraint::GrammarConstraint(PrivateTag, xg_matcher* forked,
                                     std::shared_ptr<GrammarConstraint> parent)
    : tokenizer_(parent->tokenizer_),
      compiler_(parent->compiler_),
      compiled_(parent->compiled_),
      matcher_(forked),
      vocabSize_(parent->vocabSize_),
      bitmaskWords_(parent->bitmaskWords_),
      ownsCompiledResources_(false),
      forkParent_(std::move(parent)),
      fastForward_(forkParent_->fastForward_),
      hostTokenizer_(forkParent_->hostTokenizer_) {}

GrammarConstraint::~GrammarConstraint() {
  // The matcher goes first, before the compiled grammar it was made from.
  xg_matcher_free(matcher_);
  if (ownsCompiledResources_) {
    xg_compiled_grammar_free(compiled_);
    xg_grammar_compiler_free(compiler_);
  }
  // A long chain of fork parents is released here one by one rather than recursively.
  std::shared_ptr<GrammarConstraint> parent = std::move(forkParent_);
  // A count of 1 means this is the last holder. Its own parent is taken out before it is released,
  // so its destructor finds no chain to follow. For a chain C, B, A, destroying C releases B and
  // then A in this loop; a parent someone else still holds ends it.
  while (parent && parent.use_count() == 1) {
    std::shared_ptr<GrammarConstraint> next = std::move(parent->forkParent_);
    parent.reset();
    parent = std::move(next);
  }
}

MaskResult GrammarConstraint::computeMask() {
  std::lock_guard<std::mutex> guard(lock_);
  MaskResult result;
  result.mask.assign(static_cast<size_t>(bitmaskWords_), 0);
  // The engine refuses to fill a mask once its stop token is in; a terminated matcher allows
  // nothing, which is what its callers test for.
  if (isTerminatedLocked()) {
    result.isTerminated = true;
    result.needsApply = true;
    return result;
  }
  int32_t needsApply = 0;
  int32_t status = xg_matcher_fill_next_token_bitmask(matcher_, result.mask.data(),
                                                      result.mask.size(), vocabSize_, &needsApply);
  if (status != 0)
    throw GrammarError::maskComputationFailed(
        captureShimError(status, "xg_matcher_fill_next_token_bitmask"));
  result.isTerminated = isTerminatedLocked();
  result.needsApply = needsApply != 0;
  return result;
}

// Tokens in the result have already been accepted by the matcher: the caller should add them to
// its output but not commit them again. Nothing is fast-forwarded once the committed token has
// ended the grammar, or without a host tokenizer.
CommitResult GrammarConstraint::commitToken(int32_t token) {
  std::lock_guard<std::mutex> guard(lock_);
  int32_t status = xg_matcher_accept_token(matcher_, token);
  if (status != 0)
    throw GrammarError::commitFailed(
        captureShimError(status, "xg_matcher_accept_token token=" + std::to_string(token)));
  if (isTerminatedLocked()) return {{}, true};
  if (fastForward_ && hostTokenizer_) {
    CommitResult result;
    result.tokens = emitFastForwardLocked(*hostTokenizer_);
    result.isTerminated = isTerminatedLocked();
    return result;
  }
  return {};
}

// Runs with `lock_` already held. The mutex is not recursive, so the public methods, which take
// it, must not be called from here.
std::vector<int32_t> GrammarConstraint::emitFastForwardLocked(const Tokenizer& host) {
  const char* text = nullptr;
  size_t length = 0;
  int32_t status = xg_matcher_find_jump_forward_string(matcher_, &text, &length);
  if (status != 0)
    throw GrammarError::commitFailed(
        captureShimError(status, "xg_matcher_find_jump_forward_string"));
  if (length == 0 || text == nullptr) return {};
  // Copied out of the engine's buffer before the matcher is moved on below.
  std::string forced(text, length);
  // Forced bytes can stop in the middle of a character; such text cannot be encoded reliably, so
  // the model produces it token by token.
  if (!unicode::isValidUtf8(forced)) return {};
  const size_t target = forced.size();
  std::vector<int> ids = host.encode(forced, false);
  if (ids.empty()) return {};
  // The token that completes the forced text may run on past it, so it is left to the model.
  size_t kept = ids.size();
  // Finds the first prefix whose decoded text reaches the forced length and keeps one token less.
  // For {"name": (8 bytes) split as {" and name and ": the prefixes decode to 2, 6 and 8 bytes, so
  // n = 3 stops the search and two tokens are kept. Whole prefixes are decoded because a token's
  // text can depend on those before it.
  for (size_t n = 1; n <= ids.size(); ++n) {
    std::vector<int> prefix(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    if (host.decode(prefix, false).size() >= target) {
      kept = n - 1;
      break;
    }
  }
  std::vector<int32_t> accepted;
  for (size_t i = 0; i < kept; ++i) {
    // A refusal here is not an error: the tokens accepted so far stay valid, and the model goes on
    // from there. The counter makes such mismatches between tokenizer and grammar visible.
    if (xg_matcher_accept_token(matcher_, ids[i]) != 0) {
      ++fastForwardDisagreementCount_;
      break;
    }
    accepted.push_back(ids[i]);
    if (isTerminatedLocked()) break;
  }
  return accepted;
}

bool GrammarConstraint::isTerminatedLocked() const {
  int32_t terminated = 0;
  // A failed query counts as not terminated.
  return xg_matcher_is_terminated(matcher_, &terminated) == 0 && terminated == 1;
}

void GrammarConstraint::rollback(int32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  int32_t status = xg_matcher_rollback(matcher_, count);
  if (status != 0)
    throw GrammarError::rollbackFailed(
        captureShimError(status, "xg_matcher_rollback n=" + std::to_string(count)));
}

std::shared_ptr<GrammarConstraint> GrammarConstraint::clone() {
  std::lock_guard<std::mutex> guard(lock_);
  xg_matcher* forked = nullptr;
  int32_t status = xg_matcher_fork(matcher_, &forked);
  // The forking constructor reads this object's fields without locking, so it has to run while the
  // guard is held.
  if (status == 0 && forked != nullptr)
    return std::make_shared<GrammarConstraint>(PrivateTag{}, forked, shared_from_this());
  throw GrammarError::forkFailed(captureShimError(status, "xg_matcher_fork"));
}

int GrammarConstraint::fastForwardDisagreementCount() {
  // The counter is written during commitToken, under the same lock.
  std::lock_guard<std::mutex> guard(lock_);
  return fastForwardDisagreementCount_;
}

}  // namespace corlith
