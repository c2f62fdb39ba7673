// Prefetching the next job's memory: each thread's starting range is what the pool deals it, the
// sequence of noted jobs predicts the next one, and a footprint over memory that is gone costs
// nothing but the prefetch.
#include "runtime/nn/job_prefetch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/nn/thread_pool.h"
#include "tests/support/fresh_process.h"

namespace corlith::job_prefetch_test {

using namespace corlith::nn;

TEST(JobPrefetch, StartingRangesCutEachJobAtItsChunks) {
  const int threads = cpuThreadCount();
  for (std::size_t count : {1, 3, 8, 9, 18, 33, 128, 1000, 100003})
    for (std::size_t grain : {0, 1, 4, 5000}) {
      // Grain 0: parallelForEach's jobs, a unit a chunk.
      const std::size_t chunk = grain ? parallelChunkSize(count, grain) : 1;
      std::size_t expected = 0;
      for (int r = 0; r < threads; ++r) {
        std::size_t begin = 0, end = 0;
        if (grain) {
          startingUnits(count, grain, r, begin, end);
        } else {
          startingUnitsEach(count, r, begin, end);
          // Dealt evenly: no range more than one unit longer than another.
          if (threads > 1) {
            EXPECT_GE(end - begin, count / threads) << count << " range " << r;
            EXPECT_LE(end - begin, count / threads + 1) << count << " range " << r;
          }
        }
        // In order, without gaps or overlaps, each on a chunk's boundary.
        ASSERT_EQ(begin, expected) << count << "/" << grain << " range " << r;
        ASSERT_LE(begin, end);
        ASSERT_TRUE(begin % chunk == 0 || begin == count);
        ASSERT_TRUE(end % chunk == 0 || end == count);
        expected = end;
      }
      EXPECT_EQ(expected, count) << count << "/" << grain;
    }
}

TEST(JobFootprint, RangeJoinsContinuedSegmentsAndStopsWhenFull) {
  static char memory[64 * 100];
  JobFootprint::Range r;
  EXPECT_TRUE(r.add(memory, 64));
  EXPECT_TRUE(r.add(memory + 64, 128));  // continues the first
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.segments[0].bytes, 192u);
  for (int i = 1; i < JobFootprint::maxSegments; ++i) EXPECT_TRUE(r.add(memory + 256 * i + 1, 8));
  EXPECT_EQ(r.count, JobFootprint::maxSegments);
  EXPECT_FALSE(r.add(memory + 5000, 8));
  // A full range still joins a continuation of its last segment.
  const JobFootprint::Segment& last = r.segments[JobFootprint::maxSegments - 1];
  EXPECT_TRUE(r.add(last.begin + last.bytes, 8));
  EXPECT_EQ(r.count, JobFootprint::maxSegments);
}

TEST(JobPrefetch, TheJobThatFollowedLastTimeIsOffered) {
  if (cpuThreadCount() == 1) GTEST_SKIP() << "one thread: nothing prefetches";
  // What followed what is kept for the process (every pool job notes it): only a fresh one
  // starts with nothing seen.
  corlith::test_support::inFreshProcess([] {
    static char weights[3][4096];
    int made[3] = {0, 0, 0};
    const JobFootprint* footprints[3] = {nullptr, nullptr, nullptr};
    auto note = [&](int job) {
      noteJobStarts({weights[job], 16, 64, 64, 1}, [&](JobFootprint& f) {
        ++made[job];
        f.ranges.resize(static_cast<std::size_t>(cpuThreadCount()));
        f.ranges[0].add(weights[job], sizeof weights[job]);
      });
      return offeredFootprint();
    };
    // The first round has nothing to predict from, and a job's footprint is built only when it
    // comes round again: in the second round only the last job's successor has one.
    for (int job : {0, 1, 2}) EXPECT_EQ(note(job), nullptr) << job;
    for (int job : {0, 1, 2}) EXPECT_EQ(made[job], 0) << job;
    EXPECT_EQ(note(0), nullptr);
    EXPECT_EQ(note(1), nullptr);
    ASSERT_NE(note(2), nullptr);
    EXPECT_EQ(offeredFootprint()->ranges[0].segments[0].begin, weights[0]);
    for (int job : {0, 1, 2}) EXPECT_EQ(made[job], 1) << job;
    // From then on each job offers the one that came after it.
    for (int round = 0; round < 3; ++round)
      for (int job : {0, 1, 2}) {
        const JobFootprint* offered = note(job);
        ASSERT_NE(offered, nullptr);
        ASSERT_EQ(offered->ranges[0].segments[0].begin, weights[(job + 1) % 3]);
        // And the one after that.
        ASSERT_NE(offeredFootprint(1), nullptr);
        ASSERT_EQ(offeredFootprint(1)->ranges[0].segments[0].begin, weights[(job + 2) % 3]);
        if (footprints[(job + 1) % 3] == nullptr) footprints[(job + 1) % 3] = offered;
        // The same footprint every time: built once, never moved.
        EXPECT_EQ(offered, footprints[(job + 1) % 3]);
      }
    for (int job : {0, 1, 2}) EXPECT_EQ(made[job], 1) << job;
    // A changed order is learnt at once: after 0 came 2 this time.
    note(0);
    note(2);
    EXPECT_EQ(note(0)->ranges[0].segments[0].begin, weights[2]);
    // Inside a pool job nothing is noted: a nested job runs inline, not as the pool's next.
    const std::size_t before = notedJobCount();
    static char nested[4096];
    parallelFor(64, 1, [&](std::size_t, std::size_t) {
      noteJobStarts({nested, 1, 1, 1, 1}, [](JobFootprint&) {});
    });
    EXPECT_EQ(notedJobCount(), before);
  });
}

TEST(JobPrefetch, AFootprintOverUnmappedMemoryIsHarmless) {
  if (cpuThreadCount() == 1) GTEST_SKIP() << "one thread: nothing prefetches";
  const std::size_t bytes = 1 << 20;
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_EQ(munmap(region, bytes), 0);
  // A stale footprint: the weights it names were freed (a model unloaded).
  static JobFootprint stale;
  stale.ranges.resize(static_cast<std::size_t>(cpuThreadCount()));
  for (std::size_t r = 0; r < stale.ranges.size(); ++r) {
    stale.ranges[r].add(static_cast<char*>(region) + r * (bytes / stale.ranges.size()),
                        bytes / stale.ranges.size());
    stale.ranges[r].add(reinterpret_cast<const char*>(64), 4096);  // never mapped
  }
  for (int round = 0; round < 20; ++round) {
    offerNextFootprints(&stale, &stale);
    std::atomic<std::size_t> sum{0};
    parallelFor(1000, 1, [&](std::size_t begin, std::size_t end) { sum += end - begin; });
    ASSERT_EQ(sum.load(), 1000u);
    // Idle threads get to the footprint between jobs.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  offerNextFootprints(nullptr);
}

}  // namespace corlith::job_prefetch_test
