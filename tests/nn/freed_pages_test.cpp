// Large blocks freed during a prompt come back without page faults: jemalloc would hand a freed
// block of 8 MiB or more to the kernel at once, and the next chunk faulted every page in again.
#include "runtime/nn/freed_pages.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/fresh_process.h"

namespace corlith::freed_pages_test {

namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Through a volatile pointer, so the compiler keeps every allocation and write.
void* (*volatile allocate)(std::size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

// Faults while a 12 MiB and a 9 MiB block are allocated, written and freed (after one round that
// makes them the first time).
long faultsOfRound() {
  const long before = minorFaults();
  for (std::size_t bytes : {std::size_t{12} << 20, std::size_t{9} << 20}) {
    void* block = allocate(bytes);
    std::memset(block, 1, bytes);
    release(block);
  }
  return minorFaults() - before;
}

}  // namespace

TEST(FreedPages, LargeBlocksAreReusedWithoutFaults) {
  if (!dlsym(RTLD_DEFAULT, "mallctl")) GTEST_SKIP() << "not on jemalloc";
  // Address ranges other work in this process advised onto huge pages (packed inputs, weights)
  // come back huge when the blocks reuse them, a fault each 2 MiB: only a fresh process counts
  // its pages one by one.
  corlith::test_support::inFreshProcess([] {
    corlith::nn::returnFreedPagesLazily();
    faultsOfRound();
    // 5,376 pages of 4 KiB each round when they go back at once.
    for (int round = 0; round < 3; ++round) EXPECT_LT(faultsOfRound(), 100) << "round " << round;
    // Handing everything back still works, and the next round faults its pages in again (a page
    // at a time unless every allocation may take huge pages).
    corlith::nn::returnFreedPages();
    std::ifstream hugePages("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string mode((std::istreambuf_iterator<char>(hugePages)),
                           std::istreambuf_iterator<char>());
    if (mode.find("[always]") == std::string::npos) {
      EXPECT_GT(faultsOfRound(), 1000);
    }
  });
}

}  // namespace corlith::freed_pages_test
