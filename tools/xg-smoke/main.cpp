// xg-smoke: compiles a JSON Schema over a tiny byte-level vocabulary (the 256 single bytes in
// byte-level spelling, then an end token) and follows a text through the grammar one byte at a
// time, printing how many tokens each step allows. Exits 0 when the grammar terminates.
//
//   xg-smoke [schema-json [text]]
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "fm-executor/guided/grammar_vocab.h"
#include "fm-executor/guided/xg/xg.h"
#include "tools/program_options.h"

namespace {

// A token's id is its index in this list. The end token goes last, so the byte entries keep their
// positions and main can find its id as size - 1, which is 256 after 256 byte entries.
std::vector<std::string> byteLevelVocabulary() {
  std::vector<std::string> vocab = corlith::TokenizerVocabExtractor::byteLevelSpelling();
  vocab.push_back("<|end|>");
  return vocab;
}

// Returns 1 whatever the status, so main can use the result directly as its exit status. The
// library's message may be null, in which case the separator is dropped too.
int fail(const char* what, int32_t status) {
  const char* message = xg_last_error_message();
  std::fprintf(stderr, "xg-smoke: %s returned status %d%s%s\n", what, status, message ? ": " : "",
               message ? message : "");
  return 1;
}

constexpr const char* kUsage = R"(usage: xg-smoke [schema-json [text]]

Compiles a JSON Schema over a tiny byte-level vocabulary and follows the text through the
grammar one byte at a time; exit status 0 when the grammar terminates.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "xg-smoke", kUsage))
    return *status;
  std::string schema =
      argc > 1 ? argv[1]
               : R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})";
  std::string text = argc > 2 ? argv[2] : R"({"a":"x"})";

  std::vector<std::string> vocab = byteLevelVocabulary();
  // These pointers borrow the strings' buffers, so vocab must stay alive and unmodified while they
  // are in use.
  std::vector<const char*> pointers;
  for (const std::string& entry : vocab) pointers.push_back(entry.c_str());
  const int32_t endToken = static_cast<int32_t>(vocab.size() - 1);
  const int vocabSize = static_cast<int>(vocab.size());

  xg_tokenizer_info* info = nullptr;
  xg_grammar_compiler* compiler = nullptr;
  xg_compiled_grammar* compiled = nullptr;
  xg_matcher* matcher = nullptr;
  int32_t status = xg_tokenizer_info_new(pointers.data(), pointers.size(), 2, &endToken, 1, &info);
  if (status != 0) return fail("xg_tokenizer_info_new", status);
  if ((status = xg_grammar_compiler_new(info, &compiler)) != 0)
    return fail("xg_grammar_compiler_new", status);
  if ((status = xg_compile_json_schema(compiler, schema.c_str(), &compiled)) != 0)
    return fail("xg_compile_json_schema", status);
  if ((status = xg_matcher_new(compiled, &matcher)) != 0) return fail("xg_matcher_new", status);

  std::vector<int32_t> steps;
  // Going through unsigned char keeps bytes from 0x80 up at 128 to 255 instead of negative values.
  // Using the byte as the token id relies on the vocabulary listing bytes in numeric order.
  for (unsigned char byte : text) steps.push_back(byte);
  steps.push_back(endToken);

  // The library gives the mask's length in 32-bit words.
  std::vector<int32_t> mask(static_cast<size_t>(xg_bitmask_size(vocabSize)));
  int result = 0;
  // The mask is filled before the token is accepted, so each count describes the choices open at
  // that step. The default text has 9 bytes, which with the end token makes steps 0 to 9.
  for (size_t i = 0; i < steps.size(); ++i) {
    int32_t needsApply = 0;
    status = xg_matcher_fill_next_token_bitmask(matcher, mask.data(), mask.size(), vocabSize,
                                                &needsApply);
    if (status != 0) {
      result = fail("xg_matcher_fill_next_token_bitmask", status);
      break;
    }
    int allowed = 0;
    // std::popcount takes only unsigned types, hence the cast. A word of 5 has two bits set and
    // adds 2.
    for (int32_t word : mask) allowed += std::popcount(static_cast<uint32_t>(word));
    std::string shown =
        steps[i] == endToken ? "<end>" : std::string(1, static_cast<char>(steps[i]));
    std::printf("step %zu allowed=%d token=%s\n", i, allowed, shown.c_str());
    // A refused token ends the walk but not the program: control still reaches the terminated line
    // and the frees below.
    if ((status = xg_matcher_accept_token(matcher, steps[i])) != 0) {
      result = fail("xg_matcher_accept_token", status);
      break;
    }
  }
  int32_t terminated = 0;
  xg_matcher_is_terminated(matcher, &terminated);
  std::printf("terminated=%d\n", terminated);

  // Objects are released in the reverse order of creation, each before the one it was built from.
  xg_matcher_free(matcher);
  xg_compiled_grammar_free(compiled);
  xg_grammar_compiler_free(compiler);
  xg_tokenizer_info_free(info);
  // A failed step decides the exit status even if the matcher reports termination.
  return result != 0 ? result : (terminated == 1 ? 0 : 1);
}
