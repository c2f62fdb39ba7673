#pragma once
// Flat interface over xgrammar: opaque handles, integer statuses and a per-thread error text.
// No exception ever leaves these functions, and no xgrammar header is visible from here.
//
// Statuses: 0 success; -1 bad argument or unclassified failure; -2 token rejected
// (xg_matcher_accept_token only); -3 invalid JSON; -4 invalid JSON Schema; -5 invalid
// structural tag.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct xg_tokenizer_info xg_tokenizer_info;
typedef struct xg_grammar_compiler xg_grammar_compiler;
typedef struct xg_compiled_grammar xg_compiled_grammar;
typedef struct xg_matcher xg_matcher;

// The calling thread's last error text, or null when it is empty. Valid until the thread's
// next xg_* call.
const char* xg_last_error_message(void);

// vocab_type: 1 UTF-8 byte fallback, 2 byte level, anything else raw.
int32_t xg_tokenizer_info_new(const char* const* vocab, size_t vocab_count, int vocab_type,
                              const int32_t* stop_ids, size_t stop_count, xg_tokenizer_info** out);
void xg_tokenizer_info_free(xg_tokenizer_info* info);

int32_t xg_grammar_compiler_new(const xg_tokenizer_info* info, xg_grammar_compiler** out);
void xg_grammar_compiler_free(xg_grammar_compiler* compiler);

int32_t xg_compile_json_schema(xg_grammar_compiler* compiler, const char* schema,
                               xg_compiled_grammar** out);
// root_rule null or empty means "root".
int32_t xg_compile_grammar_from_ebnf(xg_grammar_compiler* compiler, const char* ebnf,
                                     const char* root_rule, xg_compiled_grammar** out);
int32_t xg_compile_structural_tag(xg_grammar_compiler* compiler, const char* structural_tag,
                                  xg_compiled_grammar** out);
void xg_compiled_grammar_free(xg_compiled_grammar* compiled);

// Number of 32-bit mask words for a vocabulary size.
int32_t xg_bitmask_size(int vocab_size);

int32_t xg_matcher_new(const xg_compiled_grammar* compiled, xg_matcher** out);
void xg_matcher_free(xg_matcher* matcher);
// needs_apply may be null.
int32_t xg_matcher_fill_next_token_bitmask(xg_matcher* matcher, int32_t* bitmask, size_t word_count,
                                           int vocab_size, int32_t* needs_apply);
int32_t xg_matcher_accept_token(xg_matcher* matcher, int32_t token_id);
int32_t xg_matcher_rollback(xg_matcher* matcher, int32_t count);
int32_t xg_matcher_is_terminated(const xg_matcher* matcher, int32_t* out);
// The text lives in a per-thread buffer until the thread's next call of this function.
int32_t xg_matcher_find_jump_forward_string(xg_matcher* matcher, const char** text, size_t* length);
// Never succeeds: this xgrammar version has no matcher fork.
int32_t xg_matcher_fork(const xg_matcher* matcher, xg_matcher** out);

}  // extern "C"
