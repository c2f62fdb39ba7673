/*
 * Wraps xgrammar's C++ objects in opaque handles that C-style callers can create, use and free.
 * Work flows from tokenizer info to compiler, to compiled grammar, to matcher, each made from the
 * one before. Calls that may throw run inside guarded, which turns exceptions into a status and
 * leaves the message in a per-thread string. Each handle returned through an out pointer belongs
 * to the caller, who releases it with the matching free function.
 */
#include "fm-executor/guided/xg/xg.h"

#include <dlpack/dlpack.h>
#include <xgrammar/xgrammar.h>

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

// The header only declares these handle structs. Their definitions stay here so that xgrammar
// types do not reach callers, and so that delete in the free functions sees a complete type and
// runs its destructor.
struct xg_tokenizer_info {
  xgrammar::TokenizerInfo info;
};
struct xg_grammar_compiler {
  xgrammar::GrammarCompiler compiler;
};
struct xg_compiled_grammar {
  xgrammar::CompiledGrammar compiled;
};
struct xg_matcher {
  xgrammar::GrammarMatcher matcher;
};

namespace {

// Per thread, so a failure on one thread does not replace the text another is about to read.
thread_local std::string lastError;
thread_local std::string jumpForwardText;

// These values are the statuses listed in xg.h; callers depend on the numbers.
constexpr int32_t kBadArgument = -1;
constexpr int32_t kRejected = -2;
constexpr int32_t kInvalidJSON = -3;
constexpr int32_t kInvalidJSONSchema = -4;
constexpr int32_t kInvalidStructuralTag = -5;

// Exact-type dispatch: a subclass of one of the library's errors keeps the default status.
int32_t statusForException(const std::exception& error, int32_t fallback) {
  // typeid on a reference to a polymorphic type gives the thrown object's own class, not
  // std::exception.
  const std::type_info& type = typeid(error);
  if (type == typeid(xgrammar::InvalidJSONError)) return kInvalidJSON;
  if (type == typeid(xgrammar::InvalidJSONSchemaError)) return kInvalidJSONSchema;
  if (type == typeid(xgrammar::InvalidStructuralTagError)) return kInvalidStructuralTag;
  return fallback;
}

// Empties the error text, runs body and turns whatever it throws into a status.
template <typename Body>
int32_t guarded(int32_t fallback, Body&& body) {
  // Cleared first so that a call that succeeds does not leave an earlier call's message behind.
  lastError.clear();
  try {
    return body();
  } catch (const std::exception& error) {
    // Copied, because the text belongs to the exception, which is gone after the handler.
    lastError = error.what();
    return statusForException(error, fallback);
  } catch (...) {
    // Something not derived from std::exception carries no message, and the status is -1 whatever
    // the fallback.
    lastError.clear();
    return kBadArgument;
  }
}

}  // namespace

extern "C" {

const char* xg_last_error_message(void) { return lastError.empty() ? nullptr : lastError.c_str(); }

int32_t xg_tokenizer_info_new(const char* const* vocab, size_t vocab_count, int vocab_type,
                              const int32_t* stop_ids, size_t stop_count, xg_tokenizer_info** out) {
  // A null array is accepted only together with a count of 0.
  if (out == nullptr || (vocab == nullptr && vocab_count != 0) ||
      (stop_ids == nullptr && stop_count != 0))
    return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    std::vector<std::string> entries;
    entries.reserve(vocab_count);
    for (size_t i = 0; i < vocab_count; ++i) {
      // A null entry fails the whole call before anything is allocated for the caller, so *out
      // stays as it was.
      if (vocab[i] == nullptr) {
        lastError.clear();
        return kBadArgument;
      }
      entries.emplace_back(vocab[i]);
    }
    xgrammar::VocabType type = vocab_type == 1   ? xgrammar::VocabType::BYTE_FALLBACK
                               : vocab_type == 2 ? xgrammar::VocabType::BYTE_LEVEL
                                                 : xgrammar::VocabType::RAW;
    // With no stop ids the library receives no list at all, rather than an empty one, and picks
    // the stop tokens from the vocabulary itself.
    std::optional<std::vector<int32_t>> stops;
    if (stop_count != 0) stops.emplace(stop_ids, stop_ids + stop_count);
    *out = new xg_tokenizer_info{
        xgrammar::TokenizerInfo(entries, type, std::nullopt, std::move(stops), false)};
    return 0;
  });
}

void xg_tokenizer_info_free(xg_tokenizer_info* info) { delete info; }

int32_t xg_grammar_compiler_new(const xg_tokenizer_info* info, xg_grammar_compiler** out) {
  if (info == nullptr || out == nullptr) return kBadArgument;
  // The arguments ask for up to 8 threads, with the cache of compiled grammars on and no memory
  // limit on it (-1).
  return guarded(kBadArgument, [&]() -> int32_t {
    *out = new xg_grammar_compiler{xgrammar::GrammarCompiler(info->info, 8, true, -1)};
    return 0;
  });
}

void xg_grammar_compiler_free(xg_grammar_compiler* compiler) { delete compiler; }

int32_t xg_compile_json_schema(xg_grammar_compiler* compiler, const char* schema,
                               xg_compiled_grammar** out) {
  if (compiler == nullptr || schema == nullptr || out == nullptr) return kBadArgument;
  // The fallback here is -4, so a std::exception of a class statusForException does not know is
  // reported as an invalid schema. The arguments allow any whitespace between JSON tokens and turn
  // strict mode on, with no fixed indent or separators.
  return guarded(kInvalidJSONSchema, [&]() -> int32_t {
    *out = new xg_compiled_grammar{compiler->compiler.CompileJSONSchema(
        schema, true, std::nullopt, std::nullopt, true, std::nullopt)};
    return 0;
  });
}

int32_t xg_compile_grammar_from_ebnf(xg_grammar_compiler* compiler, const char* ebnf,
                                     const char* root_rule, xg_compiled_grammar** out) {
  if (compiler == nullptr || ebnf == nullptr || out == nullptr) return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    // The null test must come before the dereference.
    std::string root = root_rule == nullptr || *root_rule == '\0' ? "root" : root_rule;
    xgrammar::Grammar grammar = xgrammar::Grammar::FromEBNF(ebnf, root);
    *out = new xg_compiled_grammar{compiler->compiler.CompileGrammar(grammar)};
    return 0;
  });
}

int32_t xg_compile_structural_tag(xg_grammar_compiler* compiler, const char* structural_tag,
                                  xg_compiled_grammar** out) {
  if (compiler == nullptr || structural_tag == nullptr || out == nullptr) return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    // Errors in the tag come back as a variant alternative instead of being thrown, so guarded
    // does not see them. The visitor does the same mapping by hand: an InvalidStructuralTagError
    // gives -5, an InvalidJSONError -3.
    auto built = xgrammar::Grammar::FromStructuralTag(structural_tag);
    if (auto* error = std::get_if<xgrammar::StructuralTagError>(&built)) {
      return std::visit(
          [](const auto& e) -> int32_t {
            lastError = e.what();
            return statusForException(e, kBadArgument);
          },
          *error);
    }
    *out = new xg_compiled_grammar{
        compiler->compiler.CompileGrammar(std::get<xgrammar::Grammar>(built))};
    return 0;
  });
}

void xg_compiled_grammar_free(xg_compiled_grammar* compiled) { delete compiled; }

// One bit per token, rounded up to whole words: 49,152 tokens take 1,536 words and 33 tokens take
// 2.
int32_t xg_bitmask_size(int vocab_size) { return xgrammar::GetBitmaskSize(vocab_size); }

int32_t xg_matcher_new(const xg_compiled_grammar* compiled, xg_matcher** out) {
  if (compiled == nullptr || out == nullptr) return kBadArgument;
  // No override is given, so the stop tokens are those of the tokenizer info. The matcher counts
  // as terminated only once a stop token has been accepted, not as soon as the grammar is
  // complete.
  return guarded(kBadArgument, [&]() -> int32_t {
    *out = new xg_matcher{xgrammar::GrammarMatcher(compiled->compiled, std::nullopt, false, -1)};
    return 0;
  });
}

void xg_matcher_free(xg_matcher* matcher) { delete matcher; }

int32_t xg_matcher_fill_next_token_bitmask(xg_matcher* matcher, int32_t* bitmask, size_t word_count,
                                           int vocab_size, int32_t* needs_apply) {
  if (matcher == nullptr || bitmask == nullptr || vocab_size < 0) return kBadArgument;
  // The library writes the mask straight into the caller's buffer, so its length must match
  // exactly: a vocab_size of 33 with a word_count of 1 is refused here.
  int32_t expected = xgrammar::GetBitmaskSize(vocab_size);
  if (expected < 0 || static_cast<size_t>(expected) != word_count) return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    // The tensor only borrows this array and the bitmask, so both must stay alive until the fill
    // returns.
    int64_t shape[1] = {static_cast<int64_t>(word_count)};
    DLTensor tensor{};
    tensor.data = bitmask;
    tensor.device = DLDevice{kDLCPU, 0};
    tensor.ndim = 1;
    tensor.dtype = xgrammar::GetBitmaskDLType();
    tensor.shape = shape;
    // Null strides mean contiguous elements in DLPack.
    tensor.strides = nullptr;
    tensor.byte_offset = 0;
    // False means the mask excludes no token, and the caller can skip applying it.
    bool needsApply = matcher->matcher.FillNextTokenBitmask(&tensor, 0, false);
    if (needs_apply != nullptr) *needs_apply = needsApply ? 1 : 0;
    return 0;
  });
}

int32_t xg_matcher_accept_token(xg_matcher* matcher, int32_t token_id) {
  if (matcher == nullptr) return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    // A rejected token is an ordinary result, not an exception: the status is -2 and the error
    // text stays empty.
    return matcher->matcher.AcceptToken(token_id, false) ? 0 : kRejected;
  });
}

int32_t xg_matcher_rollback(xg_matcher* matcher, int32_t count) {
  // A negative count is stopped here, before it reaches the library.
  if (matcher == nullptr || count < 0) return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    matcher->matcher.Rollback(count);
    return 0;
  });
}

int32_t xg_matcher_is_terminated(const xg_matcher* matcher, int32_t* out) {
  if (matcher == nullptr || out == nullptr) return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    *out = matcher->matcher.IsTerminated() ? 1 : 0;
    return 0;
  });
}

int32_t xg_matcher_find_jump_forward_string(xg_matcher* matcher, const char** text,
                                            size_t* length) {
  if (matcher == nullptr || text == nullptr || length == nullptr) return kBadArgument;
  return guarded(kBadArgument, [&]() -> int32_t {
    // Kept in the thread's buffer because the pointer handed out must outlive this call. The next
    // call on this thread overwrites it, even for another matcher. The matcher itself does not
    // advance.
    jumpForwardText = matcher->matcher.FindJumpForwardString();
    *text = jumpForwardText.c_str();
    *length = jumpForwardText.size();
    return 0;
  });
}

int32_t xg_matcher_fork(const xg_matcher* matcher, xg_matcher** out) {
  // Null arguments get the same status without this message. *out is not written in either case.
  if (matcher != nullptr && out != nullptr)
    lastError = "xg_matcher_fork: Fork() not available in xgrammar v0.1.30";
  return kBadArgument;
}

}  // extern "C"
