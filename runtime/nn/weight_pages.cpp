#include "runtime/nn/weight_pages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mlx/array.h>

#include "runtime/nn/kernel_switch.h"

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
  static const bool use = [] {
    return settingOn("CORLITH_HUGE_PAGES");
  }();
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
    const auto last = Clock::time_point(Clock::duration(lastKernelActivity.load(std::memory_order_relaxed)));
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

void placeParametersOnHugePages(Module& root) {
  if (!usesHugePagesForWeights()) return;
  std::vector<MemoryRange> ranges;
  for (auto& [name, a] : root.parameters()) {
    if (!a.is_available()) continue;
    ranges.push_back({a.data<void>(), a.nbytes()});
  }
  auto spans = hugePageSpans(ranges, std::size_t{64} << 10);
  if (spans.empty()) return;
  std::thread([spans = std::move(spans)] {
    // The lowest priority: on a busy machine the forwards' threads come first.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    placeOnHugePages(spans, 0, std::chrono::milliseconds(200));
  }).detach();
}

}  // namespace corlith::nn
