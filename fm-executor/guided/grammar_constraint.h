// One compiled grammar with one matcher: the masks and commits a guided decoding loop needs.
// Every operation holds the constraint's lock for its whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fm-executor/guided/grammar_tokenizer.h"
#include "runtime/loading/tokenizer.h"

struct xg_grammar_compiler;
struct xg_compiled_grammar;
struct xg_matcher;

namespace corlith {

struct MaskResult {
  // Bit (i mod 32) of word (i div 32) is token i; 1 = allowed.
  std::vector<int32_t> mask;
  bool isTerminated = false;
  // False when the mask forbids nothing and need not be applied.
  bool needsApply = false;

  bool allows(int32_t token) const {
    if (token < 0 || static_cast<size_t>(token / 32) >= mask.size()) return false;
    return (static_cast<uint32_t>(mask[static_cast<size_t>(token / 32)]) >> (token % 32)) & 1u;
  }
};

struct CommitResult {
  std::vector<int32_t> tokens;  // fast-forwarded after the committed token
  bool isTerminated = false;
};

class GrammarConstraint : public std::enable_shared_from_this<GrammarConstraint> {
  struct PrivateTag {};

 public:
  // Each throws GrammarError. A JSON Schema or structural tag beyond GrammarSourceLimits, or
  // one the engine cannot honour (schema_support.h), is refused as invalidJSONSchema before
  // anything is compiled.
  static std::shared_ptr<GrammarConstraint> fromJSONSchema(
      std::shared_ptr<const GrammarTokenizer> tokenizer, const std::string& jsonSchema,
      bool fastForward = false, std::shared_ptr<const Tokenizer> hostTokenizer = nullptr);
  static std::shared_ptr<GrammarConstraint> fromGrammar(
      std::shared_ptr<const GrammarTokenizer> tokenizer, const std::string& grammar,
      const std::optional<std::string>& rootRule = std::nullopt, bool fastForward = false,
      std::shared_ptr<const Tokenizer> hostTokenizer = nullptr);
  static std::shared_ptr<GrammarConstraint> fromStructuralTag(
      std::shared_ptr<const GrammarTokenizer> tokenizer, const std::string& structuralTag,
      bool fastForward = false, std::shared_ptr<const Tokenizer> hostTokenizer = nullptr);

  enum class Source { jsonSchema, grammar, structuralTag };
  GrammarConstraint(PrivateTag, std::shared_ptr<const GrammarTokenizer> tokenizer, Source source,
                    const std::string& text, const std::optional<std::string>& rootRule,
                    bool fastForward, std::shared_ptr<const Tokenizer> hostTokenizer);
  GrammarConstraint(PrivateTag, xg_matcher* forked, std::shared_ptr<GrammarConstraint> parent);
  ~GrammarConstraint();
  GrammarConstraint(const GrammarConstraint&) = delete;
  GrammarConstraint& operator=(const GrammarConstraint&) = delete;

  MaskResult computeMask();
  CommitResult commitToken(int32_t token);
  void rollback(int32_t count);
  // Always fails with forkFailed in this engine version; callers then build a fresh constraint.
  std::shared_ptr<GrammarConstraint> clone();

  int fastForwardDisagreementCount();
  std::optional<std::string> flushLogs() { return std::nullopt; }

  int32_t vocabSize() const { return vocabSize_; }
  int bitmaskWords() const { return bitmaskWords_; }
  const GrammarTokenizer& tokenizer() const { return *tokenizer_; }

 private:
  std::vector<int32_t> emitFastForwardLocked(const Tokenizer& host);
  bool isTerminatedLocked() const;

  std::shared_ptr<const GrammarTokenizer> tokenizer_;
  xg_grammar_compiler* compiler_ = nullptr;
  xg_compiled_grammar* compiled_ = nullptr;
  xg_matcher* matcher_ = nullptr;
  int32_t vocabSize_ = 0;
  int bitmaskWords_ = 0;
  bool ownsCompiledResources_ = true;
  std::shared_ptr<GrammarConstraint> forkParent_;
  bool fastForward_ = false;
  std::shared_ptr<const Tokenizer> hostTokenizer_;
  std::mutex lock_;
  int fastForwardDisagreementCount_ = 0;
};

}  // namespace corlith
