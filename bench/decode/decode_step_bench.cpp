// Times one decode step of a text model on the CPU, and the pieces it is made of: the full
// forward with a KV cache (evaluated every step, or pipelined with async_eval), one decoder
// layer, and a bare [1, hidden] x [hidden, vocabulary] product (the tied output head).
// Everything runs on the main thread, as MLX wants.
//   decode_step_bench <model folder> [steps]
#include <dlfcn.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "models/dense_transformer.h"
#include "models/text_model_loading.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/nn/argmax_kernel.h"
#include "runtime/nn/vector_matrix_product.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Stats {
  double median, best;
};

// Median and best of `repeats` runs of `body`, after `warmup` unmeasured ones.
Stats measure(int warmup, int repeats, const std::function<void()>& body) {
  for (int i = 0; i < warmup; ++i) body();
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = Clock::now();
    body();
    t.push_back(ms(t0));
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front()};
}

void report(const char* what, Stats s) {
  std::printf("%-44s median %8.2f ms   best %8.2f ms\n", what, s.median, s.best);
}

// Which library MLX's cblas_sgemm calls land in, and OpenBLAS's thread count if it is that one.
void reportBlas() {
  Dl_info info{};
  void* sgemm = dlsym(RTLD_DEFAULT, "cblas_sgemm");
  if (sgemm && dladdr(sgemm, &info) && info.dli_fname)
    std::printf("cblas_sgemm from %s\n", info.dli_fname);
  using ThreadCount = int (*)();
  if (auto threads = reinterpret_cast<ThreadCount>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads")))
    std::printf("OpenBLAS threads %d\n", threads());
}

double loadAverage() {
  double a[1] = {0};
  return getloadavg(a, 1) == 1 ? a[0] : -1;
}

constexpr const char* kUsage = R"(usage: decode_step_bench <model folder> [steps=32]

Times one decode step of a text model and its pieces: the full forward with a KV cache
(evaluated every step or pipelined), one decoder layer, and the output head's product.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "decode_step_bench", kUsage))
    return *status;
  if (argc < 2 || !*argv[1]) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  std::string folder = argv[1];
  int steps = argc > 2 ? std::atoi(argv[2]) : 32;
  std::printf("load average %.2f\n", loadAverage());
  reportBlas();
  std::printf("one-row products through gemv: %s\n", nn::hasVectorMatrixProduct() ? "yes" : "no");

  auto t0 = Clock::now();
  auto loaded = loadTextModel(folder);
  std::printf("loaded %s in %.0f ms\n", folder.c_str(), ms(t0));
  auto& model = *loaded.model;

  auto prompt = mx::array({1, 2, 3, 4, 5, 6, 7, 8}, {1, 8}, mx::int32);

  // The one-row path against the many-row one: the logits of a token fed alone after a cached
  // prompt equal those of the same position in a single call over the whole sequence.
  {
    auto cache = model.newCache(nullptr);
    mx::eval(model.callAsFunction(prompt, cache));
    auto alone = model.callAsFunction(mx::array({42}, {1, 1}, mx::int32), cache);
    auto whole = model.callAsFunction(
        mx::concatenate({prompt, mx::array({42}, {1, 1}, mx::int32)}, 1), model.newCache(nullptr));
    auto last = mx::slice(whole, {0, 8, 0}, {1, 9, whole.shape(2)});
    std::printf(
        "decode vs prefill logits: max |difference| %.2e, same argmax %s\n",
        mx::max(mx::abs(mx::subtract(alone, last))).item<float>(),
        mx::argmax(alone).item<uint32_t>() == mx::argmax(last).item<uint32_t>() ? "yes" : "no");
  }

  // A 128-token prompt in one call (a matrix-matrix product per layer).
  {
    std::vector<int> ids(128);
    for (int i = 0; i < 128; ++i) ids[i] = 100 + i;
    auto longPrompt = mx::array(ids.data(), {1, 128}, mx::int32);
    report("prefill of 128 tokens", measure(1, std::max(3, steps / 8), [&] {
             auto cache = model.newCache(nullptr);
             mx::eval(model.callAsFunction(longPrompt, cache));
           }));
  }

  // Full forward, evaluated every step.
  {
    auto cache = model.newCache(nullptr);
    mx::eval(model.callAsFunction(prompt, cache));
    auto token = mx::array({42}, {1, 1}, mx::int32);
    std::string greedy;
    report("forward + eval per step", measure(3, steps, [&] {
             auto logits = model.callAsFunction(token, cache);
             token = mx::reshape(nn::argmaxLastAxis(logits), {1, 1});
             mx::eval(token);
             if (greedy.size() < 120) greedy += std::to_string(token.item<uint32_t>()) + " ";
           }));
    std::printf("greedy tokens: %s\n", greedy.c_str());
  }

  // Pipelined: the next step is built and queued before the previous token is read.
  {
    auto cache = model.newCache(nullptr);
    mx::eval(model.callAsFunction(prompt, cache));
    auto token = mx::array({42}, {1, 1}, mx::int32);
    auto next = [&] {
      auto logits = model.callAsFunction(token, cache);
      return mx::reshape(nn::argmaxLastAxis(logits), {1, 1});
    };
    token = next();
    mx::async_eval(token);
    report("forward, async_eval pipelined", measure(3, steps, [&] {
             auto following = next();
             mx::async_eval(following);
             (void)token.item<int>();
             token = following;
           }));
    mx::eval(token);
  }

  // Graph building alone (no evaluation).
  {
    auto cache = model.newCache(nullptr);
    mx::eval(model.callAsFunction(prompt, cache));
    auto token = mx::array({42}, {1, 1}, mx::int32);
    report("forward graph build only", measure(1, 8, [&] {
             auto c = model.newCache(nullptr);
             (void)model.callAsFunction(token, c);
           }));
  }

  auto* dense = dynamic_cast<DenseTransformerModel*>(&model);
  if (dense) {
    const auto& table = *dense->model->embedTokens;
    // A quantized table's weight is packed: its width is not the hidden size.
    int hidden = table.dimensions();
    auto x = mx::random::normal({1, 1, hidden});
    mx::eval(x);
    if (dynamic_cast<const nn::QuantizedEmbedding*>(&table)) {
      std::printf("output head %d x %d, quantized\n", table.embeddingCount(), hidden);
      report("quantized output head (asLinear)",
             measure(3, steps, [&] { mx::eval(table.asLinear(x)); }));
    } else {
      const auto& embed = table.weight;
      std::printf("output head %d x %d, dtype %s\n", embed.shape(0), embed.shape(1),
                  embed.dtype() == mx::float32 ? "float32" : "other");
      report("matmul [1,h] x embed^T (output head)",
             measure(3, steps, [&] { mx::eval(mx::matmul(x, mx::transpose(embed))); }));
      report("matmulTransposedWeight (output head)",
             measure(3, steps, [&] { mx::eval(nn::matmulTransposedWeight(x, embed)); }));
      auto contiguous = mx::contiguous(mx::transpose(embed));
      mx::eval(contiguous);
      report("matmul [1,h] x [h,vocab] contiguous",
             measure(3, steps, [&] { mx::eval(mx::matmul(x, contiguous)); }));
    }

    auto& layer = *dense->model->layers[0];
    auto cache = model.newCache(nullptr);
    auto h = mx::random::normal({1, 8, hidden});
    mx::eval(layer(h, {.mask = AttentionMaskMode::causal(), .cache = cache[0].get()}));
    report("one decoder layer, one token", measure(3, steps, [&] {
             mx::eval(layer(x, {.mask = AttentionMaskMode::none(), .cache = cache[0].get()}));
           }));
    auto& mlp = *layer.mlp;
    report("  its MLP", measure(3, steps, [&] { mx::eval(mlp(x)); }));
    auto& attention = *layer.selfAttn;
    report("  its attention", measure(3, steps, [&] {
             mx::eval(attention(x, {.mask = AttentionMaskMode::none(), .cache = cache[0].get()}));
           }));
  }
  std::printf("load average %.2f\n", loadAverage());
  return 0;
}
