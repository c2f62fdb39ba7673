/*
 * Checks the xg_ C calls and the GrammarConstraint class, whose errors carry their status or text.
 * The tests share one tokenizer of single bytes plus an end token, so a character literal doubles
 * as a token id. Some tests watch raw status codes, output pointers and the error text kept for
 * each thread, while others expect failures as GrammarError kinds. Since the error text outlives
 * the call that set it, the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "byte_tokenizer.h"
#include "fm-executor/guided/grammar_constraint.h"
#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/xg/xg.h"
#include "guided_test_support.h"

namespace corlith::test_guided {
namespace {

std::shared_ptr<const GrammarTokenizer> byteGrammarTokenizer() {
  // Built once, on the first call, and shared by the tests that follow; its stop list holds the
  // end token alone.
  static auto tokenizer = std::make_shared<const GrammarTokenizer>(
      byteLevelVocab(), VocabType::byteLevel, std::vector<int32_t>{kEndToken});
  return tokenizer;
}

std::string lastError() {
  const char* text = xg_last_error_message();
  // Building a std::string from a null pointer is undefined, so an absent text gets a visible
  // marker.
  return text ? text : "<null>";
}

// Runs body and hands back the kind of the GrammarError it throws, with its text if asked for.
// Other exceptions pass through. When nothing is thrown, the recorded failure fails the test even
// if the caller expects forkFailed, which is returned just to satisfy the signature.
GrammarError::Kind kindOf(const std::function<void()>& body, std::string* message = nullptr) {
  try {
    body();
  } catch (const GrammarError& e) {
    if (message) *message = e.message();
    return e.kind();
  }
  ADD_FAILURE() << "no GrammarError thrown";
  return GrammarError::Kind::forkFailed;
}

TEST(GrammarBinding, ErrorTextIsPerThreadAndClearedBySuccess) {
  std::thread([] { EXPECT_EQ(xg_last_error_message(), nullptr); }).join();

  std::vector<const char*> entries = {"a", nullptr};
  xg_tokenizer_info* info = nullptr;
  // A null entry is a bad argument with an empty text.
  EXPECT_EQ(xg_tokenizer_info_new(entries.data(), entries.size(), 0, nullptr, 0, &info), -1);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(xg_last_error_message(), nullptr);

  xg_matcher* out = nullptr;
  auto constraint = GrammarConstraint::fromJSONSchema(byteGrammarTokenizer(), kSchemaA);
  EXPECT_EQ(xg_matcher_fork(nullptr, &out), -1);
  EXPECT_EQ(xg_last_error_message(), nullptr);  // failed check: text untouched
  std::thread([] {
    xg_matcher* o = nullptr;
    // The address 1 only has to be non-null: unlike the null handle above, it makes the call leave
    // a text. This works only while fork never reads through the handle.
    xg_matcher_fork(reinterpret_cast<const xg_matcher*>(1), &o);
    EXPECT_NE(xg_last_error_message(), nullptr);
  }).join();
  EXPECT_EQ(xg_last_error_message(), nullptr);  // other thread's text is not ours

  constraint->computeMask();
  EXPECT_EQ(xg_last_error_message(), nullptr);
}

TEST(GrammarBinding, WrongWordCountWritesNothingAndKeepsTheError) {
  auto tokenizer = byteGrammarTokenizer();
  xg_grammar_compiler* compiler = nullptr;
  xg_compiled_grammar* compiled = nullptr;
  xg_matcher* matcher = nullptr;
  ASSERT_EQ(xg_grammar_compiler_new(tokenizer->pointer(), &compiler), 0);
  ASSERT_EQ(xg_compile_json_schema(compiler, kSchemaA, &compiled), 0);
  ASSERT_EQ(xg_matcher_new(compiled, &matcher), 0);

  xg_matcher* forked = nullptr;
  // Leaves a known text on this thread, which the refused calls below must not replace.
  EXPECT_EQ(xg_matcher_fork(matcher, &forked), -1);
  EXPECT_EQ(forked, nullptr);
  EXPECT_EQ(lastError(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");

  const int vocab = tokenizer->vocabSize();
  // 257 ids need 9 words, so this buffer is one too long. The fill pattern, like the 7 in flag,
  // would reveal a write made by a refused call.
  std::vector<int32_t> words(static_cast<size_t>(xg_bitmask_size(vocab)) + 1, 0x5A5A5A5A);
  int32_t flag = 7;
  EXPECT_EQ(xg_matcher_fill_next_token_bitmask(matcher, words.data(), words.size(), vocab, &flag),
            -1);
  for (int32_t w : words) EXPECT_EQ(w, 0x5A5A5A5A);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(lastError(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");
  // The word count is right this time, but a negative vocabulary size is refused as well.
  EXPECT_EQ(xg_matcher_fill_next_token_bitmask(matcher, words.data(), words.size() - 1, -1, &flag),
            -1);
  EXPECT_EQ(xg_matcher_rollback(matcher, -1), -1);

  // With 9 words the call succeeds and clears the old text. "{" is id 123, so its bit is 123 % 32
  // = 27 in word 123 / 32 = 3, and the other ids from 96 to 127 must be off.
  EXPECT_EQ(
      xg_matcher_fill_next_token_bitmask(matcher, words.data(), words.size() - 1, vocab, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(xg_last_error_message(), nullptr);
  // Only "{" opens the object (bit 0x7B of the byte-level ids).
  EXPECT_EQ(words[0x7B / 32], static_cast<int32_t>(1u << (0x7B % 32)));

  // Handles are released in the reverse of the order they were made in; the null calls after them
  // must do nothing.
  xg_matcher_free(matcher);
  xg_compiled_grammar_free(compiled);
  xg_grammar_compiler_free(compiler);
  xg_matcher_free(nullptr);
  xg_compiled_grammar_free(nullptr);
  xg_grammar_compiler_free(nullptr);
  xg_tokenizer_info_free(nullptr);
}

TEST(GrammarBinding, BitmaskSizes) {
  // One bit per id, rounded up to whole 32-bit words: 500000 divides exactly, while 257 leaves one
  // id over after 8 words and takes a ninth.
  EXPECT_EQ(xg_bitmask_size(500000), 15625);
  EXPECT_EQ(xg_bitmask_size(257), 9);
  EXPECT_EQ(xg_bitmask_size(32), 1);
}

TEST(GrammarBinding, ForbiddenTokenIsRejectedWithoutText) {
  auto constraint = GrammarConstraint::fromJSONSchema(byteGrammarTokenizer(), kSchemaA);
  std::string message;
  // The schema's value opens with "{", so x, id 120, is refused. The refusal leaves no text, so
  // the message is made from the call's name, the token and the status.
  EXPECT_EQ(kindOf([&] { constraint->commitToken('x'); }, &message),
            GrammarError::Kind::commitFailed);
  EXPECT_EQ(message, "xg_matcher_accept_token token=120 returned status -2");
  // The rejected token left the matcher where it was.
  EXPECT_TRUE(constraint->computeMask().allows('{'));
  EXPECT_FALSE(constraint->commitToken('{').isTerminated);
}

// Inside a JSON string raw control characters are never allowed, bounded length or not: a
// reader would refuse the output.
TEST(GrammarBinding, StringsRefuseRawControlCharacters) {
  for (const char* schema : {R"({"type":"string"})", R"({"type":"string","maxLength":4})",
                             R"({"type":"string","minLength":1})"}) {
    SCOPED_TRACE(schema);
    auto constraint = GrammarConstraint::fromJSONSchema(byteGrammarTokenizer(), schema);
    constraint->commitToken('"');
    auto mask = constraint->computeMask();
    EXPECT_TRUE(mask.allows('a'));
    for (int c = 0; c < 0x20; ++c) EXPECT_FALSE(mask.allows(c)) << c;
  }
}

TEST(GrammarBinding, CloneAlwaysFailsWithForkFailed) {
  auto constraint = GrammarConstraint::fromJSONSchema(byteGrammarTokenizer(), kSchemaA);
  std::string message;
  // clone() goes through the fork call, whose text becomes the exception's message.
  EXPECT_EQ(kindOf([&] { constraint->clone(); }, &message), GrammarError::Kind::forkFailed);
  EXPECT_EQ(message, "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");
}

TEST(GrammarBinding, CompilationFailuresMapToTheirCases) {
  auto tokenizer = byteGrammarTokenizer();
  struct Case {
    const char* name;
    std::function<void()> build;
    GrammarError::Kind kind;
  };
  // Text that does not parse as JSON is reported as invalidJSONSchema even for a structural tag; a
  // tag that parses but names an unknown format is a compilation failure instead.
  std::vector<Case> cases = {
      {"schema that is not JSON",
       [&] { GrammarConstraint::fromJSONSchema(tokenizer, "{not json"); },
       GrammarError::Kind::invalidJSONSchema},
      {"unsatisfiable schema",
       [&] {
         GrammarConstraint::fromJSONSchema(tokenizer,
                                           R"({"type":"integer","minimum":5,"maximum":1})");
       },
       GrammarError::Kind::invalidJSONSchema},
      {"structural tag that is not JSON",
       [&] { GrammarConstraint::fromStructuralTag(tokenizer, "[[["); },
       GrammarError::Kind::invalidJSONSchema},
      {"bad structural tag",
       [&] {
         GrammarConstraint::fromStructuralTag(
             tokenizer, R"({"type":"structural_tag","format":{"type":"no_such_format"}})");
       },
       GrammarError::Kind::constraintCompilationFailed},
      {"bad EBNF", [&] { GrammarConstraint::fromGrammar(tokenizer, "root ::= ("); },
       GrammarError::Kind::constraintCompilationFailed},
      {"EBNF without its root rule",
       [&] { GrammarConstraint::fromGrammar(tokenizer, "start ::= \"a\""); },
       GrammarError::Kind::constraintCompilationFailed},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(kindOf(c.build, &message), c.kind) << c.name << ": " << message;
    EXPECT_FALSE(message.empty()) << c.name;
  }
}

TEST(GrammarBinding, StructuralTagFailureStatusIsFive) {
  auto tokenizer = byteGrammarTokenizer();
  xg_grammar_compiler* compiler = nullptr;
  ASSERT_EQ(xg_grammar_compiler_new(tokenizer->pointer(), &compiler), 0);
  xg_compiled_grammar* compiled = nullptr;
  EXPECT_EQ(
      xg_compile_structural_tag(
          compiler, R"({"type":"structural_tag","format":{"type":"no_such_format"}})", &compiled),
      -5);
  EXPECT_NE(xg_last_error_message(), nullptr);
  int32_t status = xg_compile_json_schema(compiler, "{not json", &compiled);
  // Either status is accepted; what matters is that the failed calls leave the output pointer
  // null.
  EXPECT_TRUE(status == -3 || status == -4) << status;
  EXPECT_EQ(compiled, nullptr);
  xg_grammar_compiler_free(compiler);
}

TEST(GrammarBinding, EbnfRootDefaultsToRoot) {
  auto tokenizer = byteGrammarTokenizer();
  // An absent and an empty root name both fall back to the rule called root.
  for (std::optional<std::string> root :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto constraint = GrammarConstraint::fromGrammar(tokenizer, "root ::= \"ab\"", root);
    EXPECT_FALSE(constraint->commitToken('a').isTerminated);
    // Completing "ab" does not end the matcher; that takes the end token.
    EXPECT_FALSE(constraint->commitToken('b').isTerminated);
    EXPECT_TRUE(constraint->commitToken(kEndToken).isTerminated);
  }
  auto named = GrammarConstraint::fromGrammar(tokenizer, "start ::= \"z\"", std::string("start"));
  EXPECT_TRUE(named->computeMask().allows('z'));
}

TEST(GrammarBinding, FastForwardKeepsAllButTheCompletingToken) {
  auto tokenizer = byteGrammarTokenizer();
  auto host = std::make_shared<ByteTokenizer>();
  // "bcd" re-encodes byte by byte: three tokens, the first two shorter than the text.
  auto three = GrammarConstraint::fromGrammar(tokenizer, "root ::= \"abcd\" [x-z]", std::nullopt,
                                              true, host);
  // After a the text "bcd" is forced, since [x-z] is the first real choice. Its last token d is
  // held back, so the mask still offers it.
  CommitResult r = three->commitToken('a');
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{'b', 'c'}));
  EXPECT_FALSE(r.isTerminated);
  EXPECT_TRUE(three->computeMask().allows('d'));

  // A forced text that re-encodes to one token is never fast-forwarded.
  auto single = std::make_shared<ByteTokenizer>();
  single->encodings["bcd"] = {'b'};
  single->spellings['b'] = "bcd";
  auto one = GrammarConstraint::fromGrammar(tokenizer, "root ::= \"abcd\" [x-z]", std::nullopt,
                                            true, single);
  EXPECT_TRUE(one->commitToken('a').tokens.empty());

  // A re-encoding the grammar rejects stops at the rejected token and is counted.
  auto wrong = std::make_shared<ByteTokenizer>();
  wrong->encodings["bcd"] = {'b', 'q', 'd'};
  auto bad = GrammarConstraint::fromGrammar(tokenizer, "root ::= \"abcd\" [x-z]", std::nullopt,
                                            true, wrong);
  // b was accepted before q was refused, so it is still returned.
  EXPECT_EQ(bad->commitToken('a').tokens, (std::vector<int32_t>{'b'}));
  EXPECT_EQ(bad->fastForwardDisagreementCount(), 1);

  // Without fast-forward nothing is emitted.
  auto off = GrammarConstraint::fromGrammar(tokenizer, "root ::= \"abcd\" [x-z]", std::nullopt,
                                            false, host);
  EXPECT_TRUE(off->commitToken('a').tokens.empty());
}

TEST(GrammarBinding, RollbackReturnsToAnEarlierState) {
  auto constraint = GrammarConstraint::fromJSONSchema(byteGrammarTokenizer(), kSchemaA);
  constraint->commitToken('{');
  constraint->commitToken('"');
  // Undoes both commits; after undoing only one, the matcher would still be inside the object,
  // where "{" is not allowed.
  constraint->rollback(2);
  EXPECT_TRUE(constraint->computeMask().allows('{'));
  std::string message;
  EXPECT_EQ(kindOf([&] { constraint->rollback(-1); }, &message),
            GrammarError::Kind::rollbackFailed);
  EXPECT_EQ(message, "xg_matcher_rollback n=-1 returned status -1");
}

}  // namespace
}  // namespace corlith::test_guided
