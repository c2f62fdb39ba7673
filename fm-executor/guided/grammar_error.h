// Failures of grammar-guided decoding: each case carries the grammar engine's own text, or
// "<operation> returned status <n>" when the engine gave none.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corlith {

// One exception type covers the grammar failures, so a handler catches GrammarError and branches
// on kind(). The decoding loop does so to swallow commitFailed on a stop token while rethrowing
// other kinds.
class GrammarError : public Error {
 public:
  // An enumerator added here also needs a case in caseName, or it is reported as "unknown".
  enum class Kind {
    tokenizerCreationFailed,
    constraintCompilationFailed,
    invalidJSONSchema,
    maskComputationFailed,
    commitFailed,
    rollbackFailed,
    forkFailed,
  };

  GrammarError(Kind kind, std::string message);

  // The braced returns in these factories build the result in place, which works only while the
  // two-argument constructor is not explicit.
  static GrammarError tokenizerCreationFailed(std::string m) {
    return {Kind::tokenizerCreationFailed, std::move(m)};
  }
  static GrammarError constraintCompilationFailed(std::string m) {
    return {Kind::constraintCompilationFailed, std::move(m)};
  }
  static GrammarError invalidJSONSchema(std::string m) {
    return {Kind::invalidJSONSchema, std::move(m)};
  }
  static GrammarError maskComputationFailed(std::string m) {
    return {Kind::maskComputationFailed, std::move(m)};
  }
  static GrammarError commitFailed(std::string m) { return {Kind::commitFailed, std::move(m)}; }
  static GrammarError rollbackFailed(std::string m) { return {Kind::rollbackFailed, std::move(m)}; }
  static GrammarError forkFailed(std::string m) { return {Kind::forkFailed, std::move(m)}; }

  Kind kind() const { return kind_; }
  static const char* caseName(Kind kind);

 private:
  Kind kind_;
};

}  // namespace corlith
