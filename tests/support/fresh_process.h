// Test helper: runs a test's checks in a process of their own, this binary started afresh with
// only this test. For what happens once per process (a table filled on first use, a notice
// shown once, memory the allocator was told about): run after other tests in one process, as
// `--gtest_repeat` or a whole-binary run does, the first time has already gone by.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace corlith::test_support {

// In the child: runs `body`, writes each of its failed checks to standard error (the parent's
// failure shows it) and ends with 0 only when none failed.
[[noreturn]] inline void runChecksAndExit(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                 r.message());
  }
  std::fflush(nullptr);
  std::_Exit(failed ? 1 : 0);
}

inline void inFreshProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runChecksAndExit(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace corlith::test_support
