// What one job of the kernels' thread pool costs beyond its work: jobs opened back to back from
// one thread, each an empty chunk loop or a fixed amount of spinning split over the threads.
// A decode step opens about 150 such jobs, so a microsecond each is a few percent of a step.
//   pool_bench [jobs=20000] [work_ns=0,2000,8000,30000]
// Prints per job: median and 90th percentile of the wall time, and the ideal (work / threads).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nn/thread_pool.h"
#include "tools/program_options.h"

namespace {

using Clock = std::chrono::steady_clock;

// Busy work the compiler cannot drop, about `ns` nanoseconds.
void spinFor(double ns) {
  const auto end = Clock::now() + std::chrono::nanoseconds(static_cast<long>(ns));
  while (Clock::now() < end) {
  }
}

constexpr const char* kUsage = R"(usage: pool_bench [jobs=20000] [work_ns=0,2000,8000,30000]

What one job of the kernels' thread pool costs beyond its work: median and 90th percentile of
the wall time per job, and the ideal (work / threads).
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "pool_bench", kUsage))
    return *status;
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::vector<double> works = {0, 2000, 8000, 30000};
  if (argc > 2) {
    works.clear();
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) works.push_back(std::atof(item.c_str()));
  }
  const int threads = corlith::nn::cpuThreadCount();
  constexpr std::size_t grains = 64;
  std::printf("threads %d, %d jobs each, %zu grains a job\n", threads, jobs, grains);
  for (double work : works) {
    const double perGrain = work / grains;
    std::vector<double> t(jobs);
    for (int j = 0; j < jobs; ++j) {
      const auto t0 = Clock::now();
      corlith::nn::parallelFor(grains, 1, [&](std::size_t begin, std::size_t end) {
        if (perGrain > 0) spinFor(perGrain * static_cast<double>(end - begin));
      });
      t[j] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    std::sort(t.begin(), t.end());
    std::printf("work %7.1f us: median %6.2f us, p90 %6.2f us, ideal %6.2f us\n", work / 1000,
                t[t.size() / 2], t[t.size() * 9 / 10], work / 1000 / threads);
  }
}
