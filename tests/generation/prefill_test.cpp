/*
 * Checks how PrefillParameters cuts a prompt into chunks that are processed before generation, and
 * how a run reports progress and stops. The helper run() collects the [start, end) ranges that
 * forEachChunk hands to its callback, along with the returned count of processed tokens. The tests
 * compare these with hand-computed tables for the three chunking modes, then check the step and
 * length arithmetic by itself. The last test cancels from inside a chunk to fix the order of work,
 * progress report and cancellation check.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/concurrency/cancellation.h"
#include "runtime/generation/prefill_parameters.h"

using corlith::PrefillParameters;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

namespace {

// Uses a default step of 512, which applies when stepSize is not set. The return value is the
// number of tokens processed, which the caller reads through returned.
Ranges run(const PrefillParameters& p, int64_t total, int64_t reserving,
           int64_t* returned = nullptr) {
  Ranges out;
  int64_t r = p.forEachChunk(total, reserving, 512, std::nullopt,
                             [&](int64_t s, int64_t e) { out.emplace_back(s, e); });
  if (returned) *returned = r;
  return out;
}

TEST(Prefill, ChunkTable) {
  PrefillParameters balanced, remainder, unchunked;
  remainder.chunking = PrefillParameters::Chunking::remainder;
  unchunked.chunking = PrefillParameters::Chunking::unchunked;
  int64_t r = 0;
  // One token is reserved, so 999 are to be split: two chunks are needed at 512 each, and half of
  // 999 rounded up is 500.
  EXPECT_EQ(run(balanced, 1000, 1, &r), (Ranges{{0, 500}, {500, 999}}));
  EXPECT_EQ(r, 999);
  EXPECT_EQ(run(balanced, 300, 1, &r), (Ranges{{0, 299}}));
  // Remainder mode takes full steps: after 512 tokens 488 are left, no more than the 512 reserved,
  // so no second chunk follows.
  EXPECT_EQ(run(remainder, 1000, 512, &r), (Ranges{{0, 512}}));
  EXPECT_EQ(r, 512);
  EXPECT_EQ(run(remainder, 1000, 1), (Ranges{{0, 512}, {512, 999}}));
  // 995 tokens in two chunks round up to 498 each, so the last chunk ends at 996 and leaves 4
  // tokens rather than 5.
  EXPECT_EQ(run(balanced, 1000, 5), (Ranges{{0, 498}, {498, 996}}));
  EXPECT_EQ(run(balanced, 1000, 0).back().second, 1000);
  EXPECT_TRUE(run(unchunked, 5000, 1, &r).empty());
  EXPECT_EQ(r, 0);
  // With nothing beyond the reserve, the callback is not called and the result is 0.
  EXPECT_TRUE(run(balanced, 3, 3, &r).empty());
  EXPECT_EQ(r, 0);

  // 1000 tokens at step 300: balanced gives four chunks of 250/250/250/249 + 1 left.
  PrefillParameters step300;
  step300.stepSize = 300;
  Ranges got;
  step300.forEachChunk(1000, 1, 512, std::nullopt,
                       [&](int64_t s, int64_t e) { got.emplace_back(s, e); });
  EXPECT_EQ(got, (Ranges{{0, 250}, {250, 500}, {500, 750}, {750, 999}}));
  step300.chunking = PrefillParameters::Chunking::remainder;
  got.clear();
  // Stops at 900 because the 100 tokens left are below the reserve of 300.
  step300.forEachChunk(1000, 300, 512, std::nullopt,
                       [&](int64_t s, int64_t e) { got.emplace_back(s, e); });
  EXPECT_EQ(got, (Ranges{{0, 300}, {300, 600}, {600, 900}}));
}

TEST(Prefill, StepResolutionAndChunkLength) {
  PrefillParameters p;
  EXPECT_EQ(p.resolvedStepSize(512), 512);
  // Zero and negative steps are raised to 1, which keeps the chunk loop moving forward.
  p.stepSize = 0;
  EXPECT_EQ(p.resolvedStepSize(512), 1);
  p.stepSize = -4;
  EXPECT_EQ(p.resolvedStepSize(512), 1);
  p.stepSize = 256;
  // The second argument caps the step: 256 falls to 128 but is not raised to 1024.
  EXPECT_EQ(p.resolvedStepSize(512, 128), 128);
  EXPECT_EQ(p.resolvedStepSize(512, 1024), 256);
  PrefillParameters d;
  EXPECT_EQ(d.chunkLength(999, 512), 500);
  EXPECT_EQ(d.chunkLength(1536, 512), 512);
  // 1537 is one token over three full steps, so it takes four chunks: 1537 / 4 rounded up is 385.
  EXPECT_EQ(d.chunkLength(1537, 512), 385);
  EXPECT_EQ(d.chunkLength(0, 512), 1);
  d.chunking = PrefillParameters::Chunking::remainder;
  EXPECT_EQ(d.chunkLength(7, 512), 512);
  d.chunking = PrefillParameters::Chunking::unchunked;
  EXPECT_FALSE(d.chunkLength(7, 512).has_value());
}

TEST(Prefill, ProgressAndCancellation) {
  PrefillParameters p;
  std::vector<std::pair<int64_t, int64_t>> progress;
  p.progress = std::make_shared<PrefillParameters::Progress>(
      [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  corlith::StopSource source;
  // forEachChunk takes no token as an argument; it sees the stop request through this scope, which
  // must be alive during the call.
  corlith::TaskCancellationScope scope(source.get_token());
  Ranges ran;
  EXPECT_THROW(p.forEachChunk(1000, 1, 512, std::nullopt,
                              [&](int64_t s, int64_t e) {
                                ran.emplace_back(s, e);
                                source.request_stop();  // cancelled before the second chunk
                              }),
               corlith::CancellationError);
  EXPECT_EQ(ran, (Ranges{{0, 500}}));
  // The finished chunk is still reported before the cancellation takes effect, and the total is
  // the whole prompt of 1000, including the reserved token.
  EXPECT_EQ(progress, (Ranges{{500, 1000}}));
}

}  // namespace
