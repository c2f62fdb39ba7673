// How many of each AVX2 instruction the decode loops lean on one core issues per cycle, and the
// one-row 4-bit loop's whole instruction mix per 64 weights with no dependencies between its
// instructions (the loop's floor on this core). Registers only:
//
//   instruction_rate_probe [millions of iterations=20] [threads=1]
//
// The cycle is measured as a chain of dependent integer adds (one a cycle on every x86 core),
// so a turbo clock is counted as it runs; pin the probe to a core (taskset) for steady figures.
// With several threads, each runs every measurement at the same time as the others (a barrier
// before each), and the figures are the slowest thread's and the median: what a core gives while
// all the others are busy too (a lower all-core clock, or a host's other guests on the same
// physical cores), where a prefill's multiply-adds run.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tools/program_options.h"

#if defined(__x86_64__)

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

__attribute__((noinline)) std::uint64_t addChain(std::uint64_t n) {
  std::uint64_t x = 1;
  for (std::uint64_t i = 0; i < n; ++i)
    asm volatile(
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
        : "+r"(x));
  return x;
}

// Eight independent destinations per row of the block; four rows an iteration.
#define ONE(ins, d, s) #ins " %%ymm15,%%ymm" #s ",%%ymm" #d "\n\t"
// clang-format 14 lays this macro out differently on each run.
// clang-format off
#define ROW(ins) \
  ONE(ins, 0, 8) ONE(ins, 1, 9) ONE(ins, 2, 10) ONE(ins, 3, 11) \
  ONE(ins, 4, 12) ONE(ins, 5, 13) ONE(ins, 6, 14) ONE(ins, 7, 8)
// clang-format on
#define RATE(name, ins)                                                      \
  __attribute__((target("avx2,fma"), noinline)) void name(std::uint64_t n) { \
    for (std::uint64_t i = 0; i < n; ++i)                                    \
      asm volatile(ROW(ins) ROW(ins) ROW(ins) ROW(ins)::: "memory");         \
  }
RATE(rateMadd, vpmaddwd)
RATE(rateFma, vfmadd231ps)
RATE(rateAnd, vpand)
RATE(rateAdd, vpaddd)

// One input row against one weight row's 64 weights: three shifts and three masks for the
// nibbles, four 16-bit multiply-adds, three adds, the conversion and the float multiply-add.
#define MIX                                                                               \
  "vpsrlw $4,%%ymm14,%%ymm0\n\tvpsrlw $8,%%ymm14,%%ymm1\n\tvpsrlw $12,%%ymm14,%%ymm2\n\t" \
  "vpand %%ymm15,%%ymm14,%%ymm3\n\tvpand %%ymm15,%%ymm13,%%ymm4\n\t"                      \
  "vpand %%ymm15,%%ymm12,%%ymm5\n\t"                                                      \
  "vpmaddwd %%ymm15,%%ymm14,%%ymm6\n\tvpmaddwd %%ymm15,%%ymm13,%%ymm7\n\t"                \
  "vpmaddwd %%ymm15,%%ymm12,%%ymm8\n\tvpmaddwd %%ymm15,%%ymm11,%%ymm9\n\t"                \
  "vpaddd %%ymm15,%%ymm14,%%ymm10\n\tvpaddd %%ymm15,%%ymm13,%%ymm0\n\t"                   \
  "vpaddd %%ymm15,%%ymm12,%%ymm1\n\t"                                                     \
  "vcvtdq2ps %%ymm14,%%ymm2\n\tvfmadd231ps %%ymm15,%%ymm14,%%ymm3\n\t"
__attribute__((target("avx2,fma"), noinline)) void fourBitMix(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) asm volatile(MIX MIX MIX MIX ::: "memory");
}

constexpr const char* kUsage =
    R"(usage: instruction_rate_probe [millions of iterations=20] [threads=1]

How many of each AVX2 instruction the decode loops use one core issues per cycle, and the
one-row 4-bit loop's instruction mix. Pin it to cores (taskset) for steady figures.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status =
          corlith::tools::answerHelpOrVersion(argc, argv, "instruction_rate_probe", kUsage))
    return *status;
  const std::uint64_t n = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20) * 1000000ull;
  const int threads = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 256) : 1;
  // Every thread takes each measurement at the same time; figures[m][t] is thread t's.
  constexpr int measures = 7;
  std::vector<std::vector<double>> figures(measures, std::vector<double>(threads));
  std::barrier together(threads);
  auto measure = [&](int t) {
    // The clock is taken again beside each figure: a shared host's cores change speed.
    auto clock = [&] {
      auto start = Clock::now();
      addChain(n / 4);
      return 2.0 * n / secondsSince(start);
    };
    together.arrive_and_wait();
    figures[0][t] = clock() / 1e9;
    auto perCycle = [&](int m, void (*f)(std::uint64_t), double perIteration) {
      together.arrive_and_wait();
      const double hz = clock();
      auto start = Clock::now();
      f(n);
      figures[m][t] = perIteration * n / (secondsSince(start) * hz);
      if (m == 2) figures[6][t] = figures[m][t] * 16 * hz / 1e9;  // 8 lanes, multiply and add
    };
    perCycle(1, rateMadd, 32);
    perCycle(2, rateFma, 32);
    perCycle(3, rateAnd, 32);
    perCycle(4, rateAdd, 32);
    together.arrive_and_wait();
    const double hz = clock();
    auto start = Clock::now();
    fourBitMix(n);
    figures[5][t] = secondsSince(start) * hz / (4.0 * n);
  };
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(measure, t);
  measure(0);
  for (auto& o : others) o.join();
  const char* names[measures] = {"clock (GHz)",
                                 "vpmaddwd (16-bit multiply-add)",
                                 "vfmadd231ps (float multiply-add)",
                                 "vpand",
                                 "vpaddd",
                                 "4-bit mix, 64 weights and one row",
                                 "float multiply-add GFLOP/s"};
  const char* units[measures] = {"", " a cycle", " a cycle", " a cycle", " a cycle", " cycles", ""};
  for (int m = 0; m < measures; ++m) {
    std::vector<double> v = figures[m];
    std::sort(v.begin(), v.end());
    // The slowest thread: the most cycles for the mix, the least of everything else.
    const double slowest = m == 5 ? v.back() : v.front();
    if (threads == 1) {
      std::printf("%-34s %.2f%s\n", names[m], v[0], units[m]);
    } else {
      std::printf("%-34s %.2f%s (median of %d threads; slowest %.2f)\n", names[m], v[v.size() / 2],
                  units[m], threads, slowest);
    }
  }
  return 0;
}

#else

int main() {
  std::puts("instruction_rate_probe: x86-64 only");
  return 0;
}

#endif
