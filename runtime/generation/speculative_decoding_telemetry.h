// Round counters of a speculative iterator, carried in the completion record.
#pragma once

#include <cstdint>
#include <optional>

namespace corlith {

// Tallies rounds through recordRound and handed-out tokens through recordGeneratedToken, two
// separate paths, because a round can accept tokens that nobody takes afterwards. The ratios are
// derived from the counters on demand and give 0 while their divisor is 0. One round with 4
// drafted and 2 accepted tokens gives an acceptance rate of 0.5.
struct SpeculativeDecodingTelemetry {
  int64_t roundCount = 0;
  int64_t draftTokenCount = 0;
  int64_t acceptedDraftTokenCount = 0;
  int64_t targetModelCallCount = 0;
  int64_t draftModelCallCount = 0;
  int64_t targetVerifiedTokenCount = 0;
  int64_t emittedTokenCount = 0;

  // One draft-and-verify round: one target call; without a draft-call count, one draft call
  // per drafted token.
  void recordRound(int64_t drafted, int64_t accepted, int64_t targetVerified,
                   std::optional<int64_t> draftModelCalls = std::nullopt) {
    ++roundCount;
    draftTokenCount += drafted;
    acceptedDraftTokenCount += accepted;
    ++targetModelCallCount;
    // An explicit count lets a round report draft calls beyond its drafted tokens: 4 drafted with
    // 5 calls adds 5 here but only 4 to the drafted total.
    draftModelCallCount += draftModelCalls.value_or(drafted);
    targetVerifiedTokenCount += targetVerified;
  }
  void recordGeneratedToken() { ++emittedTokenCount; }
  void discardGeneratedToken() {
    // The floor keeps a discard without a matching token from driving the count negative.
    if (emittedTokenCount > 0) --emittedTokenCount;
  }

  int64_t rejectedDraftTokenCount() const {
    return draftTokenCount > acceptedDraftTokenCount ? draftTokenCount - acceptedDraftTokenCount
                                                     : 0;
  }
  double acceptanceRate() const {
    return draftTokenCount <= 0 ? 0
                                : static_cast<double>(acceptedDraftTokenCount) /
                                      static_cast<double>(draftTokenCount);
  }
  double meanAcceptedDraftTokensPerRound() const {
    return roundCount <= 0
               ? 0
               : static_cast<double>(acceptedDraftTokenCount) / static_cast<double>(roundCount);
  }
  double meanEmittedTokensPerTargetCall() const {
    return targetModelCallCount <= 0
               ? 0
               : static_cast<double>(emittedTokenCount) / static_cast<double>(targetModelCallCount);
  }

  bool operator==(const SpeculativeDecodingTelemetry&) const = default;
};

}  // namespace corlith
