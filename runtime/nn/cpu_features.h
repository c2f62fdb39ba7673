// Which vector instruction sets this CPU has and the OS has enabled, and which of them every
// kernel family takes. A flag in /proc/cpuinfo is not enough: the OS must also save the wider
// registers (XCR0), or the first instruction faults. AMX is never used: it needs a further
// per-process permission request and faults otherwise.
#pragma once

#include <optional>
#include <vector>

namespace corlith::nn {

struct CpuFeatures {
  bool avx2 = false;        // with FMA and F16C
  bool avx512 = false;      // F, BW, DQ, VL
  bool avx512Vnni = false;  // 8-bit integer dot products on 512-bit registers
};

const CpuFeatures& cpuFeatures();

enum class KernelPath { scalar, avx2, avx512 };

// The paths this machine can run, `scalar` first; the best one last.
const std::vector<KernelPath>& availableKernelPaths();
const char* kernelPathName(KernelPath path);
// `requested` where this machine runs it, else its best path.
KernelPath runnablePath(KernelPath requested);

// The path every kernel family takes: one a test forced, else the one CORLITH_KERNEL_PATH names
// ("scalar", "avx2", "avx512"; read once, a path this machine lacks gives its best), else the
// best this machine runs.
KernelPath kernelPath();
// The path a test forced, if any (it wins over every family's own setting).
std::optional<KernelPath> forcedKernelPath();

// Test hook: every kernel family takes `path` (or this machine's best, where it lacks `path`)
// while this lives. Not for concurrent use: one at a time, made and ended around evaluation.
class ForcedKernelPath {
 public:
  explicit ForcedKernelPath(KernelPath path);
  ~ForcedKernelPath();
  ForcedKernelPath(const ForcedKernelPath&) = delete;
  ForcedKernelPath& operator=(const ForcedKernelPath&) = delete;

 private:
  int previous_;
};

}  // namespace corlith::nn
