/*
 * Builds the errors of grammar-guided decoding, passing the base Error a case name for the kind
 * and the message both quoted and as given.
 */
#include "fm-executor/guided/grammar_error.h"

namespace corlith {

const char* GrammarError::caseName(Kind kind) {
  switch (kind) {
    case Kind::tokenizerCreationFailed:
      return "tokenizerCreationFailed";
    case Kind::constraintCompilationFailed:
      return "constraintCompilationFailed";
    case Kind::invalidJSONSchema:
      return "invalidJSONSchema";
    case Kind::maskComputationFailed:
      return "maskComputationFailed";
    case Kind::commitFailed:
      return "commitFailed";
    case Kind::rollbackFailed:
      return "rollbackFailed";
    case Kind::forkFailed:
      return "forkFailed";
  }
  return "unknown";
}

// Two arguments of one call read the message, and their evaluation order is unspecified; moving it
// into either could leave the other an empty string.
GrammarError::GrammarError(Kind kind, std::string message)
    : Error("Grammar", caseName(kind), {quoted(message)}, message), kind_(kind) {}

}  // namespace corlith
