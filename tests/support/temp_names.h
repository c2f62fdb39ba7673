// Test helper: file names under the system temp folder that no other process picks. Suites run
// side by side on one machine (two checkouts, or ctest running one binary's tests at once), so a
// fixed name is written and removed by both.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace corlith::test_support {

// A path no live process has been given: the process id tells processes apart, the count the
// calls of one process, and the random part a file an ended process left with the same id.
inline std::filesystem::path uniqueTempPath(const std::string& stem) {
  static std::atomic<unsigned> counter{0};
  return std::filesystem::temp_directory_path() /
         (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
          "-" + std::to_string(std::random_device{}()));
}

// A path a death test's parent and its child share: the child runs the test body again in a
// process of its own, started with the parent's environment, where the parent left the name.
// `stem` is made of letters, digits and '_'.
inline std::filesystem::path deathTestSharedPath(const std::string& stem) {
  const std::string key = "CORLITH_TEST_PATH_" + stem;
  if (const char* chosen = std::getenv(key.c_str())) return chosen;
  std::filesystem::path path = uniqueTempPath(stem);
  ::setenv(key.c_str(), path.c_str(), 1);
  return path;
}

}  // namespace corlith::test_support
