/*
 * Probes the CPU once, turns the result into an ordered list of runnable paths, and answers which
 * one kernels take. Features, list and environment choice are each cached in a function-local
 * static, so changing the variable after the first read has no effect. A forced path sits in one
 * atomic that kernelPath() consults before the cached choice. ForcedKernelPath swaps its path in
 * and later restores the value it displaced, so nested scopes must end in reverse order.
 */
#include "runtime/nn/cpu_features.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace corlith::nn {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// xgetbv faults unless the OS has set OSXSAVE, so detect() tests that bit before calling this.
unsigned long long readXcr0() {
  unsigned eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  bool osxsave = c & (1u << 27), fma = c & (1u << 12), f16c = c & (1u << 29);
  if (!osxsave) return f;
  unsigned long long xcr0 = readXcr0();
  bool ymmEnabled = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  bool zmmEnabled = (xcr0 & 0xe6) == 0xe6;  // plus opmask and both halves of ZMM
  // __cpuid_count does not check that the leaf exists, so the maximum is checked first.
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  bool avx2 = b & (1u << 5);
  f.avx2 = ymmEnabled && avx2 && fma && f16c;
  bool avx512 = (b & (1u << 16)) && (b & (1u << 17)) && (b & (1u << 30)) && (b & (1u << 31));
  // Requiring avx2 as well keeps the path list cumulative, with its last entry the best.
  f.avx512 = f.avx2 && zmmEnabled && avx512;
  f.avx512Vnni = f.avx512 && (c & (1u << 11));
  return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

// Outside the enum's values 0 to 2, so it cannot collide with a forced path.
constexpr int notForced = -1;
std::atomic<int> forced{notForced};

KernelPath configuredPath() {
  static const KernelPath path = [] {
    const char* text = std::getenv("CORLITH_KERNEL_PATH");
    const std::string_view name = text ? text : "";
    // An unset variable or unknown name matches nothing and falls through to the best path.
    for (KernelPath p : availableKernelPaths())
      if (name == kernelPathName(p)) return p;
    return availableKernelPaths().back();
  }();
  return path;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = detect();
  return features;
}

const std::vector<KernelPath>& availableKernelPaths() {
  static const std::vector<KernelPath> paths = [] {
    std::vector<KernelPath> v{KernelPath::scalar};
    const auto& f = cpuFeatures();
    if (f.avx2) v.push_back(KernelPath::avx2);
    if (f.avx512) v.push_back(KernelPath::avx512);
    return v;
  }();
  return paths;
}

const char* kernelPathName(KernelPath path) {
  switch (path) {
    case KernelPath::scalar:
      return "scalar";
    case KernelPath::avx2:
      return "avx2";
    case KernelPath::avx512:
      return "avx512";
  }
  return "scalar";
}

KernelPath runnablePath(KernelPath requested) {
  for (KernelPath p : availableKernelPaths())
    if (p == requested) return p;
  return availableKernelPaths().back();
}

std::optional<KernelPath> forcedKernelPath() {
  const int f = forced.load(std::memory_order_relaxed);
  if (f == notForced) return std::nullopt;
  return static_cast<KernelPath>(f);
}

KernelPath kernelPath() {
  const int f = forced.load(std::memory_order_relaxed);
  return f == notForced ? configuredPath() : static_cast<KernelPath>(f);
}

ForcedKernelPath::ForcedKernelPath(KernelPath path)
    : previous_(forced.exchange(static_cast<int>(runnablePath(path)))) {}

ForcedKernelPath::~ForcedKernelPath() { forced.store(previous_); }

}  // namespace corlith::nn
