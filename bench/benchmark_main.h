// The main of the Google Benchmark programs: --help and --version answered as every program
// answers them, then the benchmarks with Google Benchmark's own options.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "tools/program_options.h"

namespace corlith::bench {

inline int runBenchmarks(int argc, char** argv, std::string_view program, std::string_view about) {
  std::string usage = "usage: " + std::string(program) +
                      " [Google Benchmark options, e.g. --benchmark_filter=REGEX"
                      " --benchmark_repetitions=N]\n\n" +
                      std::string(about) + "\n";
  if (auto status = tools::answerHelpOrVersion(argc, argv, program, usage)) return *status;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace corlith::bench
