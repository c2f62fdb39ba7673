// The few-row integer product loops alone (no graph, no pool), one thread, on random 4- or 8-bit
// weights with float16 scales and biases, as weight bytes (codes, scales, biases) per second:
//
//   decode_rows_bench [K=576] [megabytes=64] [rows=1,2,3,5] [reps=20] [path=avx2|avx512|avx512vnni]
//   [bits=4|8]
//
// `megabytes` of weights streamed per call: well past the last-level cache they come from memory,
// under L2 they stay in it. Weight rows are walked in runs of about 16 KiB, as the product does.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/rounded_activations.h"
#include "tools/program_options.h"

using namespace corlith::nn;

namespace {
constexpr const char* kUsage =
    R"(usage: decode_rows_bench [K=576] [megabytes=64] [rows=1,2,3,5] [reps=20]
                         [path=avx2|avx512|avx512vnni] [bits=4|8]

The few-row integer product loops alone (one thread, no graph, no pool) on random 4- or 8-bit
weights, as weight bytes per second.
)";
}  // namespace

// Weights, scales, biases and activations are built once, untimed, and the activations are rounded
// once for eight rows. Each requested row count then points a RoundedInputs at the first R of them
// and times `reps` full passes over all the weight rows, one run after another.
int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "decode_rows_bench", kUsage))
    return *status;
  const int K = argc > 1 ? std::atoi(argv[1]) : 576;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 64;
  std::vector<int> rowCounts;
  {
    std::stringstream list(argc > 3 ? argv[3] : "1,2,3,5");
    for (std::string item; std::getline(list, item, ',');) rowCounts.push_back(std::stoi(item));
  }
  const int reps = argc > 4 ? std::atoi(argv[4]) : 20;
  const std::string pathName = argc > 5 ? argv[5] : "avx2";
  const bool vnni = pathName == "avx512vnni";
  // VNNI counts as avx512 as well, so the code order and the rounding below follow the AVX-512
  // layout for both; any other name takes the avx2 route.
  const bool avx512 = vnni || pathName == "avx512";
  const int groupSize = 64, bits = argc > 6 && std::atoi(argv[6]) == 8 ? 8 : 4;
  const std::size_t rowBytes = K * bits / 8, groups = K / groupSize;
  // Each group adds a 2-byte scale and a 2-byte bias. K 576 at 4 bits gives 288 code bytes and 9
  // groups, so 324 bytes a row.
  const std::size_t bytesPerRow = rowBytes + 4 * groups;
  // Rounded down to a multiple of 4, and at least 64 rows: 64 MB / 324 is 197530, which becomes
  // 197528.
  const std::size_t N =
      std::max<std::size_t>(64, static_cast<std::size_t>(megabytes * 1e6) / bytesPerRow) / 4 * 4;

  std::mt19937 rng(1);
  // On 2 MiB pages, as the runtime's weights are (4 KiB pages stop the prefetchers every page).
  const std::size_t wBytes =
      (N * rowBytes + (std::size_t{2} << 20) - 1) / (std::size_t{2} << 20) * (std::size_t{2} << 20);
  std::uint8_t* w = static_cast<std::uint8_t*>(std::aligned_alloc(std::size_t{2} << 20, wBytes));
  // Advised before the fill below, since the first write to a page is what allocates it.
  madvise(w, wBytes, MADV_HUGEPAGE);
  for (std::size_t i = 0; i < N * rowBytes; ++i) w[i] = static_cast<std::uint8_t>(rng());
  std::vector<std::uint16_t> scales(N * groups), biases(N * groups);
  // Exponent bits 8 give 2^-7 up to just under 2^-6; the biases have the same magnitudes with the
  // sign bit set.
  for (auto& s : scales) s = 0x2000 + (rng() & 0x3ff);  // small positive halves
  for (auto& b : biases) b = 0xa000 + (rng() & 0x3ff);
  std::normal_distribution<float> normal;
  std::vector<float> x(8 * K);
  for (auto& v : x) v = normal(rng);
  RoundedRows rounded;
  // The code order and path given here must match the kernel called in the timed loop, which reads
  // the activations in that layout. Eight rows are rounded and `out` holds eight, so a row count
  // may not exceed 8.
  roundActivationRows(x.data(), 8, K, bits, groupSize,
                      detail::decodeCodeOrder(avx512, bits, groupSize),
                      avx512 ? KernelPath::avx512 : KernelPath::avx2, rounded);
  std::vector<float> out(8 * N);

  // Also a multiple of 4: 16384 / 288 is 56, kept as 56. As N is one too, the shorter last run
  // still has a multiple of 4 rows.
  const std::size_t runRows = std::max<std::size_t>(4, 16384 / rowBytes / 4 * 4);
  std::printf("K %d, %zu weight rows (%.1f MB with scales and biases), runs of %zu rows, %s\n", K,
              N, N * bytesPerRow / 1e6, runRows, pathName.c_str());
  for (int R : rowCounts) {
    detail::RoundedInputs in{};
    in.rows = R;
    const std::size_t blocks = rounded.blocksPadded();
    // Strides differ by array: padded K for the codes, one step per padded block, eight per block
    // in the wide copy, and one entry per group for the group steps and sums.
    for (int r = 0; r < R; ++r) {
      in.q[r] = rounded.q.data() + r * rounded.paddedK;
      in.step[r] = rounded.step.data() + r * blocks;
      in.stepWide[r] = rounded.stepWide.data() + r * blocks * 8;
      in.groupStep[r] = rounded.groupStep.data() + r * rounded.groups;
      in.groupSum[r] = rounded.groupSum.data() + r * rounded.groups;
    }
    std::vector<double> times;
    for (int rep = 0; rep < reps; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      for (std::size_t n0 = 0; n0 < N; n0 += runRows) {
        const std::size_t count = std::min(runRows, N - n0);
        detail::WeightRun run{w + n0 * rowBytes,
                              scales.data() + n0 * groups,
                              biases.data() + n0 * groups,
                              rowBytes,
                              groups,
                              detail::StoredScale::float16,
                              bits,
                              groupSize,
                              K};
        // Each input row owns N consecutive outputs, so a run starting at weight row n0 writes
        // from that offset in every one of them.
        for (int r = 0; r < R; ++r) in.out[r] = out.data() + r * N + n0;
        if (vnni)
          detail::decodeRowsAvx512Vnni(run, count, in);
        else if (avx512)
          detail::decodeRowsAvx512(run, count, in);
        else
          detail::decodeRowsAvx2(run, count, in);
      }
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    // With an even count this is the upper of the two middle times: index 10 of 20.
    const double t = times[times.size() / 2];
    // The weight bytes are counted once whatever R is, so GB/s is the rate of streaming the
    // weights and not of the arithmetic, which grows with R.
    std::printf(
        "  %d rows: median %.3f ms, best %.4f ms, %.1f GB/s (%.2f ns per weight row, best %.2f)\n",
        R, t * 1e3, times[0] * 1e3, N * bytesPerRow / t / 1e9, t / N * 1e9, times[0] / N * 1e9);
  }
  std::free(w);
  return 0;
}
