#include "runtime/nn/weight_pages.h"

#include <mlx/allocator.h>
#include <mlx/array.h>
#include <mlx/memory.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/concurrency/work_counter.h"
#include "runtime/nn/freed_pages.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace {

// Older headers lack it; the kernel answers EINVAL where it has no such advice.
#ifndef MADV_COLLAPSE
constexpr int collapseAdvice = 25;
#else
constexpr int collapseAdvice = MADV_COLLAPSE;
#endif

}  // namespace

bool usesHugePagesForWeights() {
  static const bool use = [] { return settingOn("CORLITH_HUGE_PAGES"); }();
  return use;
}

std::vector<MemoryRange> hugePageSpans(const std::vector<MemoryRange>& ranges,
                                       std::size_t minimumBytes) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> kept;
  for (const MemoryRange& r : ranges) {
    if (!r.begin || r.bytes == 0 || r.bytes < minimumBytes) continue;
    const auto first = reinterpret_cast<std::uintptr_t>(r.begin);
    kept.emplace_back(first, first + r.bytes);
  }
  std::sort(kept.begin(), kept.end());
  // Touching or overlapping ranges merge first; then only the huge pages wholly inside a merged
  // range count: a page reaching past it would make resident (and keep huge) memory the weights
  // do not use, which raised a 1B model's peak RSS by 60-140 MiB.
  constexpr std::uintptr_t mask = std::uintptr_t{hugePageBytes} - 1;
  std::vector<MemoryRange> spans;
  auto close = [&](std::uintptr_t b, std::uintptr_t e) {
    const std::uintptr_t begin = (b + mask) & ~mask, end = e & ~mask;
    if (end > begin) spans.push_back({reinterpret_cast<const void*>(begin), end - begin});
  };
  std::uintptr_t begin = 0, end = 0;
  for (const auto& [b, e] : kept) {
    if (end != 0 && b <= end) {
      end = std::max(end, e);
      continue;
    }
    if (end != 0) close(begin, end);
    begin = b;
    end = e;
  }
  if (end != 0) close(begin, end);
  return spans;
}

namespace {

using Clock = std::chrono::steady_clock;

// When our kernels were last queued, in the clock's ticks.
std::atomic<Clock::rep> lastKernelActivity{0};

void waitForQuiet(std::chrono::milliseconds quietPeriod) {
  if (quietPeriod.count() <= 0) return;
  for (;;) {
    const auto last =
        Clock::time_point(Clock::duration(lastKernelActivity.load(std::memory_order_relaxed)));
    const auto quietSince = Clock::now() - last;
    if (quietSince >= quietPeriod) return;
    std::this_thread::sleep_for(quietPeriod - quietSince);
  }
}

}  // namespace

void noteKernelActivity() {
  lastKernelActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::size_t placeOnHugePages(const std::vector<MemoryRange>& ranges, std::size_t minimumBytes,
                             std::chrono::milliseconds quietPeriod) {
  std::size_t placed = 0;
  for (const MemoryRange& span : hugePageSpans(ranges, minimumBytes)) {
    // Advised first, so pages the allocator gives back and faults in again come back huge (a
    // span reaching past its mapping is refused as a whole: then the advice goes page by page).
    // Collapsed one huge page per call: the address space is locked only that long, so a
    // forward running meanwhile (the first prompt) waits less for its page faults and mappings.
    const bool advised = madvise(const_cast<void*>(span.begin), span.bytes, MADV_HUGEPAGE) == 0;
    for (std::size_t offset = 0; offset < span.bytes; offset += hugePageBytes) {
      waitForQuiet(quietPeriod);
      void* page = static_cast<char*>(const_cast<void*>(span.begin)) + offset;
      if ((advised || madvise(page, hugePageBytes, MADV_HUGEPAGE) == 0) &&
          madvise(page, hugePageBytes, collapseAdvice) == 0)
        placed += hugePageBytes;
    }
  }
  return placed;
}

namespace {

// A block holds at most a gigabyte (its length must fit an array's), filled a batch at a time:
// the old buffers go back after each batch, so the copies add at most a batch to the peak.
constexpr std::size_t blockLimit = std::size_t{1} << 30;
constexpr std::size_t batchLimit = std::size_t{16} << 20;
constexpr std::size_t slotAlignment = 64;

std::size_t padded(std::size_t n) {
  return (n + slotAlignment - 1) / slotAlignment * slotAlignment;
}

// Whether an evaluated array's own buffer leaves more than an eighth of it off whole huge pages
// (every array under 4 MiB; a 32 MiB one at most an eighth, so it stays).
bool mostlyOffHugePages(const mx::array& a) {
  std::size_t whole = 0;
  for (const MemoryRange& span : hugePageSpans({{a.data<void>(), a.nbytes()}}, 0))
    whole += span.bytes;
  return (a.nbytes() - whole) * 8 > a.nbytes();
}

// A block of `bytes` from MLX's allocator, with its first 2 MiB-aligned offset: allocated one
// huge page longer, so all but its last page can be whole huge pages.
std::pair<mx::array, std::size_t> alignedBlock(std::size_t bytes) {
  const std::size_t reserved = bytes + hugePageBytes;
  mx::array block(mx::allocator::malloc(reserved), {static_cast<int>(reserved)}, mx::uint8);
  const auto first = reinterpret_cast<std::uintptr_t>(block.data<void>());
  const std::uintptr_t aligned = (first + hugePageBytes - 1) & ~(std::uintptr_t{hugePageBytes} - 1);
  return {block, static_cast<std::size_t>(aligned - first)};
}

}  // namespace

std::vector<MemoryRange> gatherParameters(Module& root, std::size_t minimumBytes) {
  NamedArrays parameters = root.parameters();
  // Blocks of consecutive arrays in tree order, the order a forward reads them in. One array
  // under two names (a tied head) is copied once and stays one array.
  std::vector<std::vector<std::size_t>> groups(1);
  std::vector<std::size_t> groupBytes(1, 0);
  // The names each array is held under.
  std::unordered_map<std::uintptr_t, std::vector<std::size_t>> holders;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    mx::array& a = parameters[i].second;
    auto& names = holders[a.id()];
    names.push_back(i);
    // An array not computed yet stays so: nothing may have meant to read it.
    if (names.size() > 1 || !a.is_available() || a.nbytes() < minimumBytes ||
        a.nbytes() > blockLimit)
      continue;
    // A strided view keeps its own buffer.
    if (!a.flags().row_contiguous || a.data_size() != a.size() || !mostlyOffHugePages(a)) continue;
    if (groupBytes.back() + padded(a.nbytes()) > blockLimit) {
      groups.emplace_back();
      groupBytes.push_back(0);
    }
    groups.back().push_back(i);
    groupBytes.back() += padded(a.nbytes());
  }
  std::vector<MemoryRange> blocks;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groupBytes[g] == 0) continue;
    auto [block, start] = alignedBlock(groupBytes[g]);
    char* base = block.data<char>();
    // Advised before the first touch, so the copies fault it in on huge pages directly (the
    // last, partial page is left to small pages: it may reach past the block).
    if (usesHugePagesForWeights() && groupBytes[g] >= hugePageBytes)
      madvise(base + start, groupBytes[g] & ~(hugePageBytes - 1), MADV_HUGEPAGE);
    std::size_t offset = start;
    for (std::size_t first = 0; first < groups[g].size();) {
      struct Move {
        std::size_t index, at, bytes;
        const void* from;
      };
      std::vector<Move> moves;
      for (std::size_t batch = 0; first < groups[g].size() && (moves.empty() || batch < batchLimit);
           ++first) {
        const mx::array& a = parameters[groups[g][first]].second;
        moves.push_back({groups[g][first], offset, a.nbytes(), a.data<void>()});
        offset += padded(a.nbytes());
        batch += padded(a.nbytes());
      }
      // On every core: most of a copy's time is the first touch of the block's pages, which a
      // virtual machine's host faults in too.
      parallelFor(moves.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t m = begin; m < end; ++m)
          std::memcpy(base + moves[m].at, moves[m].from, moves[m].bytes);
      });
      WeightMap copies;
      for (const Move& m : moves) {
        const mx::array& a = parameters[m.index].second;
        const int at = static_cast<int>(m.at), bytes = static_cast<int>(m.bytes);
        // Slice, reinterpretation and reshape of a contiguous buffer share it.
        mx::array copy =
            mx::reshape(mx::view(mx::slice(block, {at}, {at + bytes}), a.dtype()), a.shape());
        mx::eval(copy);
        for (std::size_t j : holders.at(a.id())) copies.insert_or_assign(parameters[j].first, copy);
      }
      root.update(copies, UpdateVerification::none());
      // Our own references to the old buffers go too.
      for (auto& [name, array] : parameters)
        if (auto it = copies.find(name); it != copies.end()) array = it->second;
      // The old buffers go to MLX's cache and from there to the allocator: hand their pages back.
      copies.clear();
      mx::clear_cache();
      // Freed pages would otherwise stay with the allocator for seconds: each block's copies
      // would add to the peak.
      returnFreedPages();
    }
    blocks.push_back({base + start, offset - start});
  }
  return blocks;
}

bool transparentHugePagesOn() {
  static const bool on = [] {
    // The kernel's setting shows the chosen value in brackets.
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text((std::istreambuf_iterator<char>(setting)), std::istreambuf_iterator<char>());
    return text.find("[always]") != std::string::npos ||
           text.find("[madvise]") != std::string::npos;
  }();
  return on;
}

namespace {

// The background moves still running. Never destroyed: a move may still be running while static
// destructors run at exit.
WorkCounter& placements() {
  static WorkCounter* instance = new WorkCounter;
  return *instance;
}

}  // namespace

void placeParametersOnHugePages(Module& root) {
  if (!usesHugePagesForWeights()) return;
  // Each parameter in its own allocation left most of a small model's weights off whole 2 MiB
  // pages (SmolLM2-135M: 53 of 257 MiB on huge pages). Without transparent huge pages the copies
  // would gain nothing.
  std::vector<MemoryRange> ranges;
  if (transparentHugePagesOn()) ranges = gatherParameters(root, std::size_t{64} << 10);
  for (auto& [name, a] : root.parameters()) {
    if (!a.is_available()) continue;
    ranges.push_back({a.data<void>(), a.nbytes()});
  }
  auto spans = hugePageSpans(ranges, std::size_t{64} << 10);
  if (spans.empty()) return;
  placements().begin();
  std::thread([spans = std::move(spans)] {
    // The lowest priority: on a busy machine the forwards' threads come first.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    placeOnHugePages(spans, 0, std::chrono::milliseconds(200));
    placements().end();
  }).detach();
}

bool waitForWeightPages(std::chrono::milliseconds timeout) {
  return placements().waitUntilIdle(timeout);
}

}  // namespace corlith::nn
