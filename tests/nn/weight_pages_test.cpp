// Weights onto huge pages (weight_pages.h): the spans are the 2 MiB pages wholly inside the
// merged ranges, without the small ones; collapsing a buffer keeps every byte; and where the kernel
// says it placed a span, the process's page map shows it huge.
#include "runtime/nn/weight_pages.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nn_test_support.h"
#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/module.h"

namespace corlith::weight_pages_test {

using namespace corlith::nn;
namespace mx = mlx::core;

namespace {

using nn_test::MiB;

const void* at(std::uintptr_t a) { return reinterpret_cast<const void*>(a); }

struct SpanCase {
  const char* name;
  std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
  std::size_t minimum;
  std::vector<std::pair<std::uintptr_t, std::size_t>> spans;
};

// AnonHugePages of the mapping that holds `p`, from /proc/self/smaps, in KiB (-1: not found).
long hugeKibAt(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> begin >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = begin <= address && address < end;
      continue;
    }
    if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
  }
  return -1;
}

}  // namespace

TEST(WeightPages, SpansAreTheHugePagesWhollyInsideTheRanges) {
  const std::uintptr_t base = std::uintptr_t{0x7f0000000000};
  const SpanCase cases[] = {
      {"a range inside one page gives none", {{base + 4096, 100000}}, 0, {}},
      {"a small range across a boundary gives none", {{base + 2 * MiB - 4096, 8192}}, 0, {}},
      {"an aligned range stays as it is", {{base, 4 * MiB}}, 0, {{base, 4 * MiB}}},
      {"an unaligned range keeps its whole pages",
       {{base + 4096, 6 * MiB}},
       0,
       {{base + 2 * MiB, 4 * MiB}}},
      {"touching ranges merge before rounding",
       {{base + 2 * MiB + MiB, 2 * MiB}, {base + MiB, 2 * MiB}},
       0,
       {{base + 2 * MiB, 2 * MiB}}},
      {"overlapping ranges merge", {{base, 3 * MiB}, {base + MiB, 3 * MiB}}, 0, {{base, 4 * MiB}}},
      {"apart ranges stay apart, sorted",
       {{base + 10 * MiB, 2 * MiB}, {base, 2 * MiB}},
       0,
       {{base, 2 * MiB}, {base + 10 * MiB, 2 * MiB}}},
      {"small ranges are left out",
       {{base, 1000}, {base + 8 * MiB, 4 * MiB}},
       65536,
       {{base + 8 * MiB, 4 * MiB}}},
      {"empty and null ranges are left out", {{0, 4 * MiB}, {base, 0}}, 0, {}},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MemoryRange> ranges;
    for (auto [a, n] : c.ranges) ranges.push_back({at(a), n});
    const auto spans = hugePageSpans(ranges, c.minimum);
    ASSERT_EQ(spans.size(), c.spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].begin, at(c.spans[i].first)) << "span " << i;
      EXPECT_EQ(spans[i].bytes, c.spans[i].second) << "span " << i;
    }
  }
}

// An 8 MiB buffer with a pattern in every byte, placed from an unaligned range inside it.
TEST(WeightPages, CollapsingKeepsEveryByteAndShowsInThePageMap) {
  const std::size_t bytes = 8 * MiB;
  auto* buffer = static_cast<std::uint8_t*>(std::aligned_alloc(hugePageBytes, bytes));
  ASSERT_NE(buffer, nullptr);
  for (std::size_t i = 0; i < bytes; ++i)
    buffer[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  const std::size_t placed = placeOnHugePages({{buffer + 12345, bytes - 2 * 12345}});
  EXPECT_LE(placed, bytes);
  EXPECT_EQ(placed % hugePageBytes, 0u);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    wrong += buffer[i] != static_cast<std::uint8_t>(i * 131 + (i >> 12));
  EXPECT_EQ(wrong, 0u);
  if (!transparentHugePagesOn()) {
    std::free(buffer);
    GTEST_SKIP() << "transparent huge pages are off on this machine";
  }
  EXPECT_GT(placed, 0u);
  // The advice splits the mapping at the span, so the one holding the span's first page has
  // the placed bytes on huge pages.
  EXPECT_LE(placed, bytes - 2 * hugePageBytes);  // the whole pages inside the range
  const long after = hugeKibAt(buffer + hugePageBytes);
  ASSERT_GE(after, 0);
  EXPECT_GE(after, static_cast<long>(placed / 1024));
  std::free(buffer);
}

// The background move waits until our kernels have been quiet for its period: just after one
// was queued, a page is not moved before the period has passed.
TEST(WeightPages, WaitsUntilTheKernelsHaveBeenQuiet) {
  const std::size_t bytes = 4 * MiB;
  auto* buffer = static_cast<std::uint8_t*>(std::aligned_alloc(hugePageBytes, bytes));
  ASSERT_NE(buffer, nullptr);
  std::fill(buffer, buffer + bytes, std::uint8_t{7});
  noteKernelActivity();
  const auto start = std::chrono::steady_clock::now();
  placeOnHugePages({{buffer, bytes}}, 0, std::chrono::milliseconds(150));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(std::count(buffer, buffer + bytes, std::uint8_t{7}), static_cast<long>(bytes));
  std::free(buffer);
}

TEST(WeightPages, AnUnmappedRangeIsRefusedWithoutHarm) {
  // The lowest 4 MiB of the address space are never mapped in a user process.
  EXPECT_EQ(placeOnHugePages({{at(4096), 4 * MiB}}), 0u);
}

namespace {

// Large float32 and float16 arrays, one held under two names, a small one, and a transposed view.
struct Holder : Module {
  mx::array first = mx::random::normal({64, 1024});
  mx::array second = mx::astype(mx::random::normal({96, 1024}), mx::float16);
  mx::array tiedA = mx::random::normal({32, 1024});
  mx::array tiedB = tiedA;
  mx::array small = mx::random::normal({16, 16});
  mx::array strided = mx::transpose(mx::random::normal({128, 256}));
  mx::array codes = mx::random::randint(0, 1 << 30, {48, 1024}, mx::uint32);
  mx::array lazy = mx::random::normal({64, 1024});  // never computed
  Holder() {
    mx::eval({first, second, tiedA, small, strided, codes});
    registerParameter("first", first);
    registerParameter("second", second);
    registerParameter("tied_a", tiedA);
    registerParameter("tied_b", tiedB);
    registerParameter("small", small);
    registerParameter("strided", strided);
    registerParameter("codes", codes);
    registerParameter("lazy", lazy);
  }
};

std::vector<char> bytesOf(const mx::array& a) {
  const auto* p = a.data<char>();
  return std::vector<char>(p, p + a.nbytes());
}

}  // namespace

// The gathered arrays keep every byte and lie in tree order in one block that starts on a huge
// page; the tie stays one array; what is small or strided keeps its own buffer.
TEST(WeightPages, GatheredParametersKeepTheirBytesInOneAlignedBlock) {
  Holder m;
  std::map<std::string, std::vector<char>> before;
  std::map<std::string, const void*> places;
  for (auto& [name, a] : m.parameters()) {
    if (!a.is_available()) continue;
    places[name] = a.data<void>();
    if (a.flags().row_contiguous) before[name] = bytesOf(a);
  }
  const auto stridedSum = mx::sum(m.strided).item<float>();

  const auto blocks = gatherParameters(m, 64 << 10);
  ASSERT_EQ(blocks.size(), 1u);
  const auto begin = reinterpret_cast<std::uintptr_t>(blocks[0].begin);
  EXPECT_EQ(begin % hugePageBytes, 0u);
  auto inBlock = [&](const mx::array& a) {
    const auto p = reinterpret_cast<std::uintptr_t>(a.data<void>());
    return p >= begin && p + a.nbytes() <= begin + blocks[0].bytes;
  };
  auto p = m.parameterMap();
  const char* gathered[] = {"first", "second", "tied_a", "codes"};
  std::uintptr_t previous = 0;
  std::size_t total = 0;
  for (const char* name : gathered) {
    SCOPED_TRACE(name);
    const mx::array& a = p.at(name);
    EXPECT_TRUE(inBlock(a));
    // Row-contiguous, so the kernels read them in place.
    EXPECT_TRUE(a.flags().row_contiguous);
    EXPECT_EQ(a.data_size(), a.size());
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(a.data<void>()), previous);
    previous = reinterpret_cast<std::uintptr_t>(a.data<void>());
    total += a.nbytes();
    EXPECT_EQ(bytesOf(a), before.at(name));
  }
  EXPECT_GE(blocks[0].bytes, total);
  EXPECT_EQ(p.at("second").dtype(), mx::float16);
  EXPECT_EQ(p.at("codes").dtype(), mx::uint32);
  EXPECT_EQ(p.at("first").shape(), (mx::Shape{64, 1024}));
  EXPECT_EQ(m.tiedA.id(), m.tiedB.id());
  EXPECT_EQ(p.at("small").data<void>(), places.at("small"));
  EXPECT_EQ(p.at("strided").data<void>(), places.at("strided"));
  EXPECT_FLOAT_EQ(mx::sum(m.strided).item<float>(), stridedSum);
  EXPECT_FALSE(p.at("lazy").is_available());
  // The views work as any array in the ops that read them.
  EXPECT_TRUE(
      mx::array_equal(mx::matmul(m.first, mx::transpose(m.tiedA)),
                      mx::matmul(mx::array(m.first.data<float>(), m.first.shape()),
                                 mx::transpose(mx::array(m.tiedB.data<float>(), m.tiedB.shape()))))
          .item<bool>());
}

// The whole placement on a tree: its parameters keep their bytes, and the background move ends
// (the benchmarks wait for it before they time a run).
namespace {

struct LargerHolder : Holder {
  mx::array large = mx::random::normal({1536, 1024});  // 6 MiB: whole huge pages to move
  LargerHolder() {
    mx::eval(large);
    registerParameter("large", large);
  }
};

}  // namespace

TEST(WeightPages, PlacementKeepsTheBytesAndItsMoveEnds) {
  if (!usesHugePagesForWeights()) GTEST_SKIP() << "CORLITH_HUGE_PAGES=0";
  LargerHolder m;
  std::map<std::string, std::vector<char>> before;
  for (auto& [name, a] : m.parameters())
    if (a.is_available() && a.flags().row_contiguous) before[name] = bytesOf(a);
  placeParametersOnHugePages(m);
  EXPECT_TRUE(waitForWeightPages(std::chrono::seconds(30)));
  for (auto& [name, a] : m.parameters()) {
    SCOPED_TRACE(name);
    if (before.count(name)) {
      EXPECT_EQ(bytesOf(a), before.at(name));
    }
  }
  EXPECT_EQ(m.tiedA.id(), m.tiedB.id());
}

}  // namespace corlith::weight_pages_test
