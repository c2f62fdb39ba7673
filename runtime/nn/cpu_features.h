// Which vector instruction sets this CPU has and the OS has enabled. A flag in /proc/cpuinfo is
// not enough: the OS must also save the wider registers (XCR0), or the first instruction faults.
// AMX is never used: it needs a further per-process permission request and faults otherwise.
#pragma once

namespace corlith::nn {

struct CpuFeatures {
  bool avx2 = false;        // with FMA and F16C
  bool avx512 = false;      // F, BW, DQ, VL
  bool avx512Vnni = false;  // 8-bit integer dot products on 512-bit registers
};

const CpuFeatures& cpuFeatures();

}  // namespace corlith::nn
