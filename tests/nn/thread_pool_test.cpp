// The kernels' thread pool: every index runs exactly once, whatever the size and grain, from
// nested calls and from several calling threads at once.
#include "runtime/nn/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nn/cpu_features.h"
#include "tests/support/temp_names.h"

namespace corlith::thread_pool_test {

using namespace corlith::nn;

namespace {
void expectEachIndexOnce(std::size_t count, std::size_t grain) {
  std::vector<std::atomic<int>> hits(count);
  parallelFor(count, grain, [&](std::size_t begin, std::size_t end) {
    ASSERT_LE(begin, end);
    ASSERT_LE(end, count);
    for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  });
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_EQ(hits[i].load(), 1) << count << "/" << grain << " at " << i;
}
}  // namespace

TEST(ThreadPool, RunsEveryIndexOnce) {
  EXPECT_GE(cpuThreadCount(), 1);
  for (std::size_t count : {0, 1, 2, 7, 64, 1000, 100003})
    for (std::size_t grain : {0, 1, 3, 16, 5000}) expectEachIndexOnce(count, grain);
  // Back-to-back jobs reuse the same threads.
  for (int round = 0; round < 2000; ++round) expectEachIndexOnce(97, 1);
  // Back-to-back jobs of changing sizes: small ones leave some threads' ranges untouched, and
  // a thread that comes late to a job finds the next one already open.
  for (int round = 0; round < 5000; ++round)
    expectEachIndexOnce(1 + static_cast<std::size_t>(round * 7919 % 300), 1 + round % 5);
}

// Kernels size their work from the chunks parallelFor hands out: every range it gives a body
// is one such chunk (the last one shorter).
TEST(ThreadPool, ChunkSizeIsTheRangesHandedOut) {
  for (std::size_t count : {1, 5, 8, 33, 100, 1000, 100003})
    for (std::size_t grain : {1, 4, 16, 5000}) {
      const std::size_t chunk = parallelChunkSize(count, grain);
      ASSERT_GE(chunk, 1u);
      std::atomic<int> wrong{0};
      parallelFor(count, grain, [&](std::size_t begin, std::size_t end) {
        if (begin % chunk != 0 || (end - begin != chunk && end != count)) wrong.fetch_add(1);
      });
      EXPECT_EQ(wrong.load(), 0) << count << "/" << grain << ": chunks of " << chunk;
    }
}

// parallelForEach hands out one unit at a time, each exactly once, and runs inline inside a body.
TEST(ThreadPool, EachUnitIsAChunkOfItsOwn) {
  for (std::size_t count : {0, 1, 2, 43, 171, 5000}) {
    std::vector<std::atomic<int>> hits(count);
    std::atomic<int> wider{0};
    parallelForEach(count, [&](std::size_t begin, std::size_t end) {
      if (end - begin != 1 && cpuThreadCount() > 1) wider.fetch_add(1);
      for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    });
    EXPECT_EQ(wider.load(), 0) << count;
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << count << " at " << i;
  }
  std::atomic<int> inner{0}, calls{0};
  parallelFor(8, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      parallelForEach(5, [&](std::size_t b, std::size_t e) {
        calls.fetch_add(1);
        inner.fetch_add(static_cast<int>(e - b));
      });
  });
  EXPECT_EQ(inner.load(), 40);
  EXPECT_EQ(calls.load(), 8) << "inside a body the units run inline, in one call";
}

TEST(ThreadPool, NestedAndConcurrentCalls) {
  std::atomic<long> total{0};
  parallelFor(8, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      parallelFor(100, 1, [&](std::size_t b, std::size_t e) { total += static_cast<long>(e - b); });
  });
  EXPECT_EQ(total.load(), 800);
  std::vector<std::thread> callers;
  std::atomic<long> sum{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        parallelFor(1000, 10, [&](std::size_t b, std::size_t e) {
          long local = 0;
          for (std::size_t i = b; i < e; ++i) local += static_cast<long>(i);
          sum += local;
        });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(sum.load(), 4L * 200 * (999L * 1000 / 2));
}

TEST(CpuFeatures, WiderSetsImplyNarrowerOnes) {
  const auto& f = cpuFeatures();
  if (f.avx512) {
    EXPECT_TRUE(f.avx2);
  }
  if (f.avx512Vnni) {
    EXPECT_TRUE(f.avx512);
  }
}

// Jobs that come after the threads went to sleep, and a chunk slow enough that the caller runs
// out of its own work and must sleep until the others finish: nothing is lost or returned early.
TEST(ThreadPool, WakesAfterPausesAndWaitsForSlowChunks) {
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 ? 3 : 0));
    expectEachIndexOnce(64, 1);
  }
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> done{0};
    parallelFor(16, 1, [&](std::size_t begin, std::size_t end) {
      if (begin == 15) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      done.fetch_add(static_cast<int>(end - begin));
    });
    EXPECT_EQ(done.load(), 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The queueing thread moves to batch scheduling (when there are several threads to share the
// cores with), once; other threads keep their policy.
TEST(ThreadPool, BatchSchedulingForTheCallingThreadOnly) {
  int policy = -1, again = -1, other = -1;
  std::thread caller([&] {
    preferBatchScheduling();
    policy = sched_getscheduler(0);
    preferBatchScheduling();
    again = sched_getscheduler(0);
  });
  caller.join();
  std::thread bystander([&] { other = sched_getscheduler(0); });
  bystander.join();
  const int expected = cpuThreadCount() > 1 ? SCHED_BATCH : SCHED_OTHER;
  EXPECT_EQ(policy, expected);
  EXPECT_EQ(again, expected);
  EXPECT_EQ(other, SCHED_OTHER);
}

// CORLITH_POOL_TRACE: a process that sets it before its first job writes, at exit, a line per
// job whose times are in order and whose chunk count is the job's.
TEST(ThreadPool, TimelineListsEachJobAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path file = corlith::test_support::deathTestSharedPath("pool_timeline");
  std::filesystem::remove(file);
  EXPECT_EXIT(
      {
        setenv("CORLITH_THREADS", "4", 1);
        setenv("CORLITH_POOL_TRACE", file.c_str(), 1);
        for (int round = 0; round < 3; ++round) expectEachIndexOnce(64, 1);
        expectEachIndexOnce(1, 1);  // runs inline: no job
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    unsigned long long start = 0, ownDone = 0, end = 0;
    std::string body;
    unsigned chunks = 0;
    ASSERT_TRUE(fields >> start >> ownDone >> end >> body >> chunks) << line;
    EXPECT_LE(start, ownDone) << line;
    EXPECT_LE(ownDone, end) << line;
    EXPECT_FALSE(body.empty());
    EXPECT_GT(chunks, 1u) << line;
    EXPECT_LE(chunks, 64u) << line;
  }
  std::filesystem::remove(file);
}

}  // namespace corlith::thread_pool_test
