// The TurboQuant kernels and the variance balancing split their loops over the CPU pool. The pool's
// size is fixed per process, so the test runs itself again with CORLITH_THREADS set to another
// count and compares the bytes of every kernel's outputs: each output element is computed by one
// thread in the serial order, so the results must be identical.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/cache/turboquant/mse_codec.h"
#include "runtime/cache/varnorm/variance_balance_kernel.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"

extern char** environ;
extern "C" int openblas_get_num_threads(void) __attribute__((weak));

namespace corlith {
namespace {

namespace mx = mlx::core;
using Ops = TurboQuantKernelOps;

constexpr const char* kDumpVariable = "CORLITH_TURBO_SPLIT_DUMP";

mx::array randn(mx::Shape shape, uint64_t seed) {
  return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

void append(std::string& bytes, const mx::array& a) {
  auto c = mx::contiguous(a);
  mx::eval(c);
  bytes.append(reinterpret_cast<const char*>(c.data<char>()), c.nbytes());
}

// Every kernel on shapes well past the serial cut-off: 8 KV heads, 4 query heads each, 1024
// tokens of dim 128.
std::string kernelOutputs() {
  constexpr int heads = 8, repeat = 4, tokens = 1024, dim = 128, bits = 3;
  constexpr int rows = heads * repeat;
  MSECodec codec(dim, bits, 17);
  const int w = static_cast<int>(Ops::packedWidth(bits, dim));
  std::string bytes;

  auto keys = randn({heads * tokens, dim}, 1), values = randn({heads * tokens, dim}, 2);
  auto [kPacked, kNorms] =
      Ops::fusedEncodeWHT(keys, *codec.whtSigns(), codec.boundaries(), codec.codebook(), bits, dim);
  auto [vPacked, vNorms] =
      Ops::fusedEncode(values, codec.rotation(), codec.boundaries(), codec.codebook(), bits, dim);
  auto scale = mx::abs(randn({dim}, 3)) + 0.5f;
  auto [sPacked, sNorms] =
      Ops::fusedQuantizePackScaled(values, mx::abs(randn({heads * tokens}, 4)), scale,
                                   codec.boundaries(), codec.codebook(), bits, dim);
  for (const auto& a : {kPacked, kNorms, vPacked, vNorms, sPacked, sNorms}) append(bytes, a);

  kPacked = mx::reshape(kPacked, {heads, tokens, w});
  kNorms = mx::reshape(kNorms, {heads, tokens});
  vPacked = mx::reshape(vPacked, {heads, tokens, w});
  vNorms = mx::reshape(vNorms, {heads, tokens});
  auto cb = codec.codebook();

  auto q = randn({rows, dim}, 5);
  auto scores = Ops::dispatchScoreKernel(q, kPacked, kNorms, cb, tokens, repeat, 1, bits, dim);
  append(bytes, scores);
  auto weights = mx::softmax(scores, -1);
  append(bytes,
         Ops::dispatchValueKernel(weights, vPacked, vNorms, cb, tokens, repeat, 1, bits, dim));

  // Multi-pass flash with and without the fused rotation, with and without row grouping.
  for (auto nr0 : {std::optional<int64_t>(1), std::optional<int64_t>(2)}) {
    append(bytes,
           Ops::turboFlashAttention(q, kPacked, kNorms, cb, vPacked, vNorms, cb, tokens, repeat,
                                    bits, bits, dim, codec.rotation(), std::nullopt, false, nr0));
  }
  append(bytes,
         Ops::turboFlashAttention(q, kPacked, kNorms, cb, vPacked, vNorms, cb, tokens, repeat, bits,
                                  bits, dim, std::nullopt, std::nullopt, false, 1));
  // The single pass over the whole cache.
  append(bytes,
         Ops::turboFlashAttention(q, kPacked, kNorms, cb, vPacked, vNorms, cb, tokens, repeat, bits,
                                  bits, dim, codec.rotation(), std::nullopt, true));
  // A causal prefill chunk of 16 queries at the end of the cache.
  constexpr int chunk = 16;
  auto qc = randn({rows * chunk, dim}, 6);
  append(bytes, Ops::turboFlashAttentionCausal(qc, kPacked, kNorms, cb, vPacked, vNorms, cb, tokens,
                                               repeat, bits, bits, dim, chunk, tokens - chunk,
                                               codec.rotation()));
  // Raw and affine keys over the same coded values.
  auto raw = Ops::dispatchFlashPass1RawKeys(q, mx::reshape(keys, {heads, tokens, dim}), vPacked,
                                            vNorms, cb, tokens, repeat, bits, dim);
  constexpr int group = 32;
  auto words = mx::astype(
      mx::random::randint(0, 1 << 30, {heads, tokens, dim / 4}, mx::int32, mx::random::key(7)),
      mx::uint32);
  auto affine =
      Ops::dispatchFlashPass1AffineKeys(q, words, randn({heads, tokens, dim / group}, 8) * 0.01f,
                                        randn({heads, tokens, dim / group}, 9), vPacked, vNorms, cb,
                                        tokens, repeat, bits, dim, group);
  for (const auto* p : {&raw, &affine})
    for (const auto& a : {p->oPartials, p->mPartials, p->lPartials}) append(bytes, a);

  // Variance balancing of 128 key tiles (dim × tile) and value tiles (tile × dim).
  auto kTiles = mx::swapaxes(mx::reshape(keys, {1, heads, tokens / 128, 128, dim}), -1, -2);
  for (const auto& tiles : {kTiles, mx::reshape(values, {1, heads, tokens / 128, 128, dim})}) {
    auto [n, cols, rowScales] = balancedVarianceTiles(tiles, 4);
    for (const auto& a : {n, cols, rowScales}) append(bytes, a);
  }
  return bytes;
}

// Runs this test binary's `filter` with `threads` pool threads; returns the dump it writes.
std::string runChild(const std::string& filter, int threads, const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("CORLITH_THREADS=", 0) == 0 || entry.rfind(kDumpVariable, 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("CORLITH_THREADS=" + std::to_string(threads));
  // Keep OpenBLAS (the codec's rotation is built with it) as it is here: only our pool changes.
  if (!std::getenv("OPENBLAS_NUM_THREADS") && openblas_get_num_threads)
    env.push_back("OPENBLAS_NUM_THREADS=" + std::to_string(openblas_get_num_threads()));
  env.push_back(std::string(kDumpVariable) + "=" + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", flag = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), flag.data(), nullptr};
  // The child's gtest report would interleave with ours; its exit status is what counts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CacheKernelThreadSplit, OutputsMatchAcrossPoolSizes) {
  const std::string outputs = kernelOutputs();
  if (const char* dump = std::getenv(kDumpVariable)) {
    std::ofstream(dump, std::ios::binary) << outputs;
    return;
  }
  // Compare against a serial run, or against a split one where this process has one thread.
  const int childThreads = nn::cpuThreadCount() == 1 ? 4 : 1;
  const std::string path = testing::TempDir() + "turbo_split_" + std::to_string(getpid());
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string other =
      runChild(std::string(info->test_suite_name()) + "." + info->name(), childThreads, path);
  std::remove(path.c_str());
  ASSERT_EQ(other.size(), outputs.size()) << "the run with " << childThreads << " thread(s) failed";
  EXPECT_TRUE(other == outputs) << "outputs differ between pool sizes";
}

}  // namespace
}  // namespace corlith
