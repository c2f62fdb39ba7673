/*
 * Formats and hashes mask snapshots and keeps the diagnostic sink bound to the current thread. A
 * Scope swaps its sink into the thread-local slot and puts the former one back when it ends, so
 * nested scopes must end in reverse order.
 */
#include "fm-executor/guided/guided_diagnostics.h"

#include <cstdio>

namespace corlith {

namespace {
thread_local std::shared_ptr<GuidedGenerationDiagnosticSink> currentSink;
}

std::string MaskSnapshot::summary() const {
  return "[Diag] token=" + std::to_string(token) + " isStop=" + (isStop ? "T" : "F") +
         " maskHash=" + (maskHash == "nil" ? std::string("nil") : "0x" + maskHash);
}

std::string MaskSnapshot::computeHash(const std::vector<int32_t>& mask, int vocabSize) {
  uint64_t hash = 0xcbf29ce484222325ull;
  // Rounds up to whole 32-bit words: 32 ids need 1 word, 33 need 2. A mask with fewer words ends
  // the loop early.
  size_t words = vocabSize <= 0 ? 0 : static_cast<size_t>((vocabSize + 31) / 32);
  for (size_t i = 0; i < words && i < mask.size(); ++i) {
    auto word = static_cast<uint32_t>(mask[i]);
    for (int b = 0; b < 4; ++b) {
      hash ^= (word >> (8 * b)) & 0xFFu;
      hash *= 0x100000001b3ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(hash));
  return text;
}

void GuidedGenerationDiagnosticSink::recordEmit() {
  ++emitCount_;
  // Tested for equality after counting, so the cancel fires on the one emit that reaches the
  // limit.
  if (cancelAfterEmitCount_ && *cancelAfterEmitCount_ == emitCount_) cancel();
}

void GuidedGenerationDiagnosticSink::recordToolReasoningClose() {
  ++toolReasoningCloseCount_;
  if (cancelOnToolReasoningClose_) cancel();
}

std::shared_ptr<GuidedGenerationDiagnosticSink> GuidedGenerationDiagnosticSink::current() {
  return currentSink;
}

GuidedGenerationDiagnosticSink::Scope::Scope(std::shared_ptr<GuidedGenerationDiagnosticSink> sink)
    : previous_(std::move(currentSink)) {
  currentSink = std::move(sink);
}

GuidedGenerationDiagnosticSink::Scope::~Scope() { currentSink = std::move(previous_); }

}  // namespace corlith
