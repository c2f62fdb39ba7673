/*
 * Checks the arithmetic that decides how much memory may be wired and whether speculative decoding
 * fits a budget, then the tickets that apply those limits across threads. The policies are pure
 * calculations on byte counts, apart from those that consult the recommended working set, which
 * the tests override. The measurement test runs a tiny model, and the ticket test needs a second
 * thread because starting a ticket can block.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/generation/device_memory.h"
#include "runtime/generation/speculative_decoding_memory_policy.h"
#include "runtime/generation/speculative_decoding_telemetry.h"
#include "runtime/generation/wired_memory_measurement.h"
#include "runtime/generation/wired_memory_policy.h"
#include "runtime/generation/wired_memory_ticket.h"
#include "runtime/loading/tokenizer.h"
#include "speculative/support/model_pair.h"

using namespace corlith;
namespace mx = mlx::core;

namespace {

// Overrides the working set size for one scope. The destructor clears it even when a failed
// assertion leaves the test early, so later tests do not inherit the value.
struct WorkingSet {
  explicit WorkingSet(uint64_t bytes) { overrideRecommendedWorkingSetBytes(bytes); }
  ~WorkingSet() { overrideRecommendedWorkingSetBytes(std::nullopt); }
};

// "ab" encodes to {10, 11}; the empty seed to nothing.
class FakeTokenizer : public Tokenizer {
 public:
  std::vector<int> encode(const std::string& text, bool) const override {
    std::vector<int> out;
    // Any character other than 'a' becomes 11, so the mapping is one id for each character.
    for (char c : text) out.push_back(c == 'a' ? 10 : 11);
    return out;
  }
  std::string decode(const std::vector<int>&, bool) const override { return ""; }
  std::optional<int> convertTokenToId(const std::string& t) const override {
    // Only the end token has an id; makeTokenIds() falls back on this 2 when its seed text encodes
    // to nothing.
    return t == "</s>" ? std::optional<int>(2) : std::nullopt;
  }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return "</s>"; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }
};

}  // namespace

TEST(WiredMemoryPolicy, Limits) {
  // A size of 0 stands for unknown, so the sum policy without a cap has no bound in this test.
  WorkingSet unknown(0);
  // 4 + 3 + 5 is 12, cut to the cap of 10; with a cap of 20 the 12 stands. Admission adds the new
  // size first, so 13 fails against 10 and passes against 20.
  EXPECT_EQ(WiredSumPolicy(10).limit(4, {3, 5}), 10);
  EXPECT_FALSE(WiredSumPolicy(10).canAdmit(4, {3, 5}, 1));
  EXPECT_EQ(WiredSumPolicy(20).limit(4, {3, 5}), 12);
  EXPECT_TRUE(WiredSumPolicy(20).canAdmit(4, {3, 5}, 1));
  // A negative cap acts as 0, so not even one byte is admitted.
  EXPECT_EQ(WiredSumPolicy(-3).limit(4, {3}), 0);
  EXPECT_FALSE(WiredSumPolicy(-3).canAdmit(0, {}, 1));
  EXPECT_TRUE(WiredSumPolicy(-3).canAdmit(0, {}, -4));  // a negative size counts as 0
  EXPECT_EQ(WiredSumPolicy().limit(4, {3, 5}), 12);
  EXPECT_TRUE(WiredSumPolicy().canAdmit(4, {3, 5}, 1000));
  EXPECT_EQ(WiredMaxPolicy().limit(4, {3, 9}), 9);
  EXPECT_EQ(WiredMaxPolicy().limit(4, {}), 4);
  EXPECT_EQ(WiredFixedPolicy(7).limit(100, {1, 2}), 7);
  // The fixed policy looks at no sizes and admits a request far above its limit of 7.
  EXPECT_TRUE(WiredFixedPolicy(7).canAdmit(100, {1, 2}, 1 << 30));
  WiredBudgetPolicy budget(-5, 20, "A");
  EXPECT_EQ(budget.baseBytes, 0);
  // Policies with the same id are equal even when their base and cap differ. Without an id, two
  // policies with the same base are still different.
  EXPECT_TRUE(budget == WiredBudgetPolicy(100, 5, "A"));
  EXPECT_FALSE(WiredBudgetPolicy(1) == WiredBudgetPolicy(1));
  // The base is added to the sum: 6 + 4 + 3 + 5 is 18. Three more would make 21, above the cap of
  // 20.
  EXPECT_EQ(WiredBudgetPolicy(6, 20, "B").limit(4, {3, 5}), 18);
  EXPECT_FALSE(WiredBudgetPolicy(6, 20, "B").canAdmit(4, {3, 5}, 3));
}

TEST(WiredMemoryPolicy, WorkingSetBoundsTheUncappedSum) {
  WorkingSet small(10);
  EXPECT_EQ(WiredSumPolicy().limit(4, {3, 5}), 10);
  // 4 + 3 + 4 is 11 and exceeds the working set of 10, while 3 more bytes reach it exactly and are
  // admitted.
  EXPECT_FALSE(WiredSumPolicy().canAdmit(4, {3}, 4));
  EXPECT_TRUE(WiredSumPolicy().canAdmit(4, {3}, 3));
}

TEST(WiredMemoryMeasurement, SyntheticPromptsAndATinyModel) {
  FakeTokenizer tokenizer;
  EXPECT_TRUE(WiredMemoryUtils::makeTokenIds(0, tokenizer, "ab").empty());
  // Each pass encodes the whole text so far: "ab", then "abab".
  EXPECT_EQ(WiredMemoryUtils::makeTokenIds(5, tokenizer, "ab"),
            (std::vector<int>{10, 11, 10, 11, 10}));
  // The seed gives no tokens, so the row is filled with the end token's id instead of looping
  // without progress.
  EXPECT_EQ(WiredMemoryUtils::makeTokenIds(3, tokenizer, ""), (std::vector<int>{2, 2, 2}));

  auto model = test_speculative::modelPair().main;
  GenerateParameters parameters;
  // With 12 prompt tokens, a step of 4 makes the prefill run in chunks.
  parameters.prefill.stepSize = 4;
  auto m = WiredMemoryUtils::tune(LMInput(test_speculative::promptArray()), *model, parameters);
  EXPECT_EQ(m.weightBytes, SpeculativeDecodingMemoryPolicy::modelWeightBytes(*model));
  EXPECT_GT(m.weightBytes, 0);
  // 2 layers x keys and values, 12 positions x 2 heads x 32 dims of float32, at least.
  EXPECT_GE(m.kvBytes, 2 * 2 * 12 * 2 * 32 * 4);
  EXPECT_EQ(m.tokenCount, 12);
  EXPECT_EQ(m.prefillStepSize, 4);
  // Workspace is what remains of the peak after weights and cache, and never goes below 0.
  EXPECT_EQ(m.workspaceBytes, std::max<int64_t>(m.peakActiveBytes - m.weightBytes - m.kvBytes, 0));
  EXPECT_EQ(m.totalBytes(), m.weightBytes + m.kvBytes + m.workspaceBytes);
}

TEST(SpeculativeDecodingMemoryPolicy, Budget) {
  using A = SpeculativeDecodingMemoryAction;
  auto unlimited = SpeculativeDecodingMemoryPolicy().evaluate(1 << 30, 1 << 30);
  EXPECT_TRUE(unlimited.isWithinBudget());
  EXPECT_TRUE(unlimited.shouldUseSpeculativeDecoding());
  // 60 + 40 + 10 is exactly 110, and reaching the limit still counts as within budget.
  EXPECT_TRUE(SpeculativeDecodingMemoryPolicy(110, 10, A::fail).evaluate(60, 40).isWithinBudget());
  // The limit is now one byte too low. Only the allow action keeps speculative decoding on; the
  // evaluation itself returns normally for all three.
  for (auto [action, use] : std::vector<std::pair<A, bool>>{
           {A::allow, true}, {A::fallbackToDefault, false}, {A::fail, false}}) {
    auto e = SpeculativeDecodingMemoryPolicy(109, 10, action).evaluate(60, 40);
    EXPECT_EQ(e.estimatedBytes(), 110);
    EXPECT_FALSE(e.isWithinBudget());
    EXPECT_EQ(e.shouldUseSpeculativeDecoding(), use);
  }
  // Negative sizes count as 0, so they cannot lower the estimate.
  auto clamped = SpeculativeDecodingMemoryPolicy(5, -7).evaluate(-1, -2);
  EXPECT_EQ(clamped.additionalBytes, 0);
  EXPECT_EQ(clamped.mainModelBytes, 0);
  EXPECT_EQ(clamped.draftModelBytes, 0);
  {
    // An unknown working set gives no limit at all, not a limit of 0 bytes.
    WorkingSet none(0);
    EXPECT_FALSE(SpeculativeDecodingMemoryPolicy::recommendedWorkingSet().limitBytes.has_value());
  }
  {
    // The largest unsigned value does not fit the signed limit, so it must saturate and not wrap
    // to a negative number.
    WorkingSet huge(~uint64_t{0});
    auto p = SpeculativeDecodingMemoryPolicy::recommendedWorkingSet();
    EXPECT_EQ(p.limitBytes, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(p.action, A::fallbackToDefault);
  }
  auto& pair = test_speculative::modelPair();
  auto e = SpeculativeDecodingMemoryPolicy(1).evaluate(*pair.main, *pair.shallowDraft);
  EXPECT_GT(e.mainModelBytes, e.draftModelBytes);
  SpeculativeDecodingMemoryError error(e);
  EXPECT_EQ(error.evaluation(), e);
}

TEST(SpeculativeTelemetry, DerivedRates) {
  // With no rounds or calls recorded, each rate is 0 and nothing is divided by zero.
  SpeculativeDecodingTelemetry none;
  EXPECT_EQ(none.acceptanceRate(), 0);
  EXPECT_EQ(none.meanAcceptedDraftTokensPerRound(), 0);
  EXPECT_EQ(none.meanEmittedTokensPerTargetCall(), 0);
  EXPECT_EQ(none.rejectedDraftTokenCount(), 0);
  // 6 of 8 drafted tokens accepted gives 0.75 and leaves 2 rejected. Over 2 rounds that is 3 each,
  // and 8 emitted tokens over 2 target calls make 4.
  SpeculativeDecodingTelemetry t{2, 8, 6, 2, 8, 10, 8};
  EXPECT_DOUBLE_EQ(t.acceptanceRate(), 0.75);
  EXPECT_DOUBLE_EQ(t.meanAcceptedDraftTokensPerRound(), 3);
  EXPECT_DOUBLE_EQ(t.meanEmittedTokensPerTargetCall(), 4);
  EXPECT_EQ(t.rejectedDraftTokenCount(), 2);
}

TEST(WiredMemoryTicket, AdmissionWaitsForRoomAndLimitFollowsActiveTickets) {
  WiredMemoryManager manager;
  auto capped = std::make_shared<WiredSumPolicy>(10);
  EXPECT_EQ(manager.currentLimit(), 0);
  WiredMemoryTicket first(6, capped, manager);
  first.start();
  EXPECT_EQ(manager.currentLimit(), 6);
  auto fixed = std::make_shared<WiredFixedPolicy>(20);
  WiredMemoryTicket other(1, fixed, manager);
  other.start();
  // Tickets under different policies are not added up: the limits are 6 and 20, and the larger one
  // applies.
  EXPECT_EQ(manager.currentLimit(), 20);
  other.end();

  // A separate policy object with the same cap joins the first ticket's group, so 6 + 6 would
  // exceed 10 and start() has to wait.
  WiredMemoryTicket second(6, std::make_shared<WiredSumPolicy>(10),
                           manager);  // the same policy by value
  // Atomic because the waiting thread writes it while the test thread reads it.
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    second.start();
    admitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(admitted.load());
  // This must come before join(), since the waiter cannot finish until the first ticket gives up
  // its room.
  first.end();
  waiter.join();
  EXPECT_TRUE(admitted.load());
  // Only the second ticket is active now, so the limit is its own 6 and not 12.
  EXPECT_EQ(manager.currentLimit(), 6);
  second.end();
  EXPECT_EQ(manager.currentLimit(), 0);
}
