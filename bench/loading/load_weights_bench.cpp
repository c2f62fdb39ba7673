// Loads a random checkpoint (freshly written, so mostly from the page cache) (default 1 GiB of
// float32 in one file, or sharded) and reports the time and peak memory next to the file size.
//   load_weights_bench [megabytes] [shards]
#include <mlx/mlx.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "runtime/loading/load.h"
#include "runtime/nn/linear.h"
#include "tests/support/model_folder.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

constexpr int kIn = 1024, kOut = 4096;  // 16 MiB per float32 tensor

struct Stack : BaseLanguageModel {
  std::vector<std::shared_ptr<nn::Linear>> layers;
  explicit Stack(int n) {
    registerModuleList("layers", layers);
    for (int i = 0; i < n; ++i) layers.push_back(std::make_shared<nn::Linear>(kIn, kOut, false));
  }
};

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

constexpr const char* kUsage = R"(usage: load_weights_bench [megabytes=1024] [shards=1]

Writes a random float32 checkpoint of that size, loads it, and reports the time and peak memory
next to the file size.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "load_weights_bench", kUsage))
    return *status;
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 1024;
  int shards = argc > 2 ? std::atoi(argv[2]) : 1;
  int tensors = std::max(1, megabytes / 16);
  test_support::ScratchFolder dir;
  // Written by a child process, so the peak RSS below is the loading's alone.
  if (pid_t child = fork(); child == 0) {
    test_support::ArrayMap weights;
    for (int i = 0; i < tensors; ++i)
      weights.insert_or_assign("layers." + std::to_string(i) + ".weight",
                               mx::random::normal({kOut, kIn}));
    test_support::writeModelFolder(dir.path(), weights, shards);
    _exit(0);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
  }
  double rssBefore = peakRssMiB();
  uintmax_t fileBytes = 0;
  for (auto& f : std::filesystem::directory_iterator(dir.path()))
    if (f.path().extension() == ".safetensors") fileBytes += f.file_size();

  Stack model(tensors);
  auto start = std::chrono::steady_clock::now();
  loadWeights(dir.path(), model, {});
  double elapsed = seconds(start);
  std::printf("files: %d, size: %.1f MiB, parameters: %lld\n", shards, fileBytes / 1048576.0,
              static_cast<long long>(numParameters(model)));
  std::printf("loadWeights: %.3f s (%.0f MiB/s)\n", elapsed, fileBytes / 1048576.0 / elapsed);
  std::printf("MLX peak memory: %.1f MiB; process peak RSS: %.1f MiB (%.1f MiB before loading)\n",
              mx::get_peak_memory() / 1048576.0, peakRssMiB(), rssBefore);
  return 0;
}
