/*
 * Defines the error for a guided run that ends before its grammar does, with fixed text for each
 * kind.
 */
#pragma once

#include "platform/error/error.h"

namespace corlith {

class GuidedGenerationError : public Error {
 public:
  enum class Kind { incompleteOutput, prematureEOS };
  static GuidedGenerationError incompleteOutput() {
    return GuidedGenerationError(Kind::incompleteOutput);
  }
  static GuidedGenerationError prematureEOS() { return GuidedGenerationError(Kind::prematureEOS); }
  Kind kind() const { return kind_; }
  // Case name and message both follow from the kind, so comparing kinds is enough.
  bool operator==(const GuidedGenerationError& other) const { return kind_ == other.kind_; }

 private:
  // The conditionals treat any kind but incompleteOutput as prematureEOS, so a third kind would
  // need its own name and text here.
  explicit GuidedGenerationError(Kind kind)
      : Error("GuidedGeneration",
              kind == Kind::incompleteOutput ? "incompleteOutput" : "prematureEOS", {},
              kind == Kind::incompleteOutput
                  ? "The token limit was reached before the grammar completed."
                  : "The model ended before the grammar completed."),
        kind_(kind) {}
  Kind kind_;
};

}  // namespace corlith
