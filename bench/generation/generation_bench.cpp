// Prefill and decode speed of a model folder through the token iterator, greedy, with the
// weights as stored, cast, or quantized at load.
//   corlith_bench_generate <model folder> [--quantize 4|8] [--dtype f32|f16]
//                          [--prompt-tokens N] [--max-tokens N] [--prefill-step N] [--warmup N]
// --prefill-step sets the prompt's chunk length (the generation default otherwise).
// --warmup (1 by default, 0 for none) first runs that many short generations of the same prompt
// length, so the timed run does not pay for first use (threads started, buffers first touched,
// tables built); the first of them is printed as the cold time to the first token. The timed run
// then waits for the weights' move to huge pages (weight_pages.h), which a program does between
// requests.
// The prompt is a fixed pseudo-random id sequence; the end-of-sequence token does not stop
// the run, so every run decodes exactly --max-tokens tokens. --dtype applies before
// --quantize: on MLX's CPU, quantized products are fast with float32 scales and very slow
// with float16 ones (see docs/BENCHMARKS.md).
#include <mlx/mlx.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/error/error.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/lm_input.h"
#include "runtime/nn/precision.h"
#include "runtime/nn/quantize.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/weight_pages.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

struct Options {
  std::string folder;
  std::optional<int> bits;
  std::optional<std::string> dtype;
  int promptTokens = 512;
  int maxTokens = 128;
  int warmup = 1;
  int prefillStep = 0;  // 0: the generation default
};

constexpr const char* kUsage =
    R"(usage: corlith_bench_generate <model folder> [--quantize 4|8] [--dtype f32|f16]
                              [--prompt-tokens N] [--max-tokens N] [--prefill-step N] [--warmup N]

Prefill and decode speed of a model folder through the token iterator, greedy, with the weights
as stored, cast (--dtype) or quantized at load (--quantize). --prompt-tokens (512) and
--max-tokens (128) set the lengths; --prefill-step the prompt's chunk length; --warmup (1) the
short generations run first so the timed run does not pay for first use.
)";

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "%s\n%s", why, kUsage);
  std::exit(2);
}

int positive(const char* text, const char* flag) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 1 || v > 1 << 20)
    usage((std::string("bad value for ") + flag).c_str());
  return static_cast<int>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--quantize") {
      std::string b = value();
      if (b != "4" && b != "8") usage("--quantize takes 4 or 8");
      o.bits = std::stoi(b);
    } else if (a == "--dtype") {
      std::string d = value();
      if (d != "f32" && d != "f16") usage("--dtype takes f32 or f16");
      o.dtype = d;
    } else if (a == "--prompt-tokens") {
      o.promptTokens = positive(value(), "--prompt-tokens");
    } else if (a == "--max-tokens") {
      o.maxTokens = positive(value(), "--max-tokens");
    } else if (a == "--prefill-step") {
      o.prefillStep = positive(value(), "--prefill-step");
    } else if (a == "--warmup") {
      const char* v = value();
      o.warmup = std::strcmp(v, "0") == 0 ? 0 : positive(v, "--warmup");
    } else if (!a.empty() && a[0] == '-') {
      usage(("unknown option " + a).c_str());
    } else if (o.folder.empty()) {
      o.folder = a;
    } else {
      usage("one model folder only");
    }
  }
  if (o.folder.empty()) usage("no model folder");
  return o;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

int64_t parameterBytes(nn::Module& model) {
  int64_t bytes = 0;
  for (auto& [name, a] : model.parameters()) bytes += static_cast<int64_t>(a.nbytes());
  return bytes;
}

void castParameters(nn::Module& model, mx::Dtype to) {
  nn::NamedArrays cast;
  for (auto& [name, a] : model.parameters())
    cast.emplace_back(name, mx::issubdtype(a.dtype(), mx::floating) ? mx::astype(a, to) : a);
  model.update(cast);
}

// Quantizing at load works from the weights as stored (or as --dtype casts them) and casts what
// stays float afterwards, so the whole model never exists in float32.
std::shared_ptr<LanguageModel> loadQuantized(const Options& o) {
  std::string name = o.folder;
  auto bytes = readConfigurationFile(o.folder, name);
  auto base = decodeBaseConfiguration(bytes, name);
  auto model = createTextModel(bytes, base.modelType, name, *LLMTypeRegistry::shared());
  loadWeights(o.folder, *model, layerQuantization(base.perLayerQuantization()));
  if (o.dtype) castParameters(*model, *o.dtype == "f32" ? mx::float32 : mx::float16);
  nn::quantize(*model, nn::QuantizationSpec{64, *o.bits, "affine"});
  std::vector<mx::array> weights;
  for (auto& [n, a] : model->parameters()) weights.push_back(a);
  mx::eval(weights);
  nn::upcastHalfPrecisionParameters(*model);
  model->train(false);
  return model;
}

// Marks in CORLITH_POOL_TRACE's timeline around the timed prompt: the iterator's construction
// begins, and its first token is read.
[[gnu::noinline]] void timedPromptBegins() {
  nn::traceMark(reinterpret_cast<const void*>(&timedPromptBegins));
}
[[gnu::noinline]] void firstTokenRead() {
  nn::traceMark(reinterpret_cast<const void*>(&firstTokenRead));
}

int run(const Options& o) {
  auto loadStart = std::chrono::steady_clock::now();
  std::shared_ptr<LanguageModel> loadedModel;
  if (o.bits) {
    loadedModel = loadQuantized(o);
  } else {
    loadedModel = loadTextModel(o.folder).model;
    if (o.dtype) castParameters(*loadedModel, *o.dtype == "f32" ? mx::float32 : mx::float16);
  }
  auto& model = *loadedModel;
  std::vector<mx::array> weights;
  for (auto& [name, a] : model.parameters()) weights.push_back(a);
  mx::eval(weights);
  double loadTime = seconds(loadStart);
  int64_t weightBytes = parameterBytes(model);
  weights.clear();

  int vocabulary = 0;
  for (auto& [name, a] : model.parameters())
    if (name.find("embed_tokens.weight") != std::string::npos) vocabulary = a.shape(0);
  if (vocabulary <= 0) vocabulary = 32000;
  std::vector<int> ids(o.promptTokens);
  uint32_t state = 12345;
  for (auto& id : ids) {
    state = state * 1664525u + 1013904223u;
    id = static_cast<int>((state >> 8) % static_cast<uint32_t>(vocabulary));
  }
  LMInput input(mx::array(ids.data(), {o.promptTokens}, mx::int32));

  GenerateParameters parameters;
  parameters.maxTokens = o.maxTokens;
  parameters.temperature = 0;
  if (o.prefillStep > 0) parameters.setPrefillStepSize(o.prefillStep);
  std::optional<double> coldFirstToken;
  for (int w = 0; w < o.warmup; ++w) {
    GenerateParameters shortRun = parameters;
    shortRun.maxTokens = 2;
    auto t0 = std::chrono::steady_clock::now();
    TokenIterator warm(input, loadedModel, std::nullopt, std::nullopt, shortRun);
    if (warm.next() && !coldFirstToken) coldFirstToken = seconds(t0);
    while (warm.next()) {
    }
  }
  // The warm-up's buffers go back to the allocator, so the timed run reuses their memory
  // instead of adding its own beside MLX's cached buffers (the peak RSS stays one run's).
  if (o.warmup > 0) mx::clear_cache();
  // The larger weights move to huge pages in the background once the kernels are quiet, as they
  // are between a program's requests: the timed run starts after that.
  const auto settleStart = std::chrono::steady_clock::now();
  const bool settled = nn::waitForWeightPages(std::chrono::seconds(20));
  const double settleTime = seconds(settleStart);
  mx::reset_peak_memory();
  auto start = std::chrono::steady_clock::now();
  timedPromptBegins();
  TokenIterator iterator(input, loadedModel, std::nullopt, std::nullopt, parameters);
  auto first = iterator.next();
  double firstTokenTime = seconds(start);
  firstTokenRead();
  if (!first) throw std::runtime_error("no token generated");
  // The iterator hands out the first token as soon as the prompt is through and queues its
  // successor on the next call, which so waits for two steps: decode is timed from the second
  // token on, the steady rate (from the first where only two are made).
  auto decodeStart = std::chrono::steady_clock::now();
  int decoded = 1;
  int timedFrom = 1;
  // Each call's time too: on a shared machine the median step is steadier than the mean.
  std::vector<double> steps;
  steps.reserve(static_cast<std::size_t>(o.maxTokens));
  for (auto t = std::chrono::steady_clock::now(); iterator.next();
       t = std::chrono::steady_clock::now()) {
    const auto returned = std::chrono::steady_clock::now();
    ++decoded;
    if (decoded == 2 && o.maxTokens > 2) {
      decodeStart = returned;
      timedFrom = 2;
    } else {
      steps.push_back(std::chrono::duration<double>(returned - t).count());
    }
  }
  double decodeTime = seconds(decodeStart);

  std::string weightsName = o.dtype ? *o.dtype : "as stored";
  if (o.bits) weightsName = std::to_string(*o.bits) + "-bit affine (group 64) from " + weightsName;
  std::printf("model: %s\nweights: %s, %.1f MiB; loaded in %.2f s\n", o.folder.c_str(),
              weightsName.c_str(), weightBytes / 1048576.0, loadTime);
  std::printf("weights on huge pages %s after %.2f s\n", settled ? "settled" : "still moving",
              settleTime);
  std::printf("prompt: %d tokens; generated: %d tokens\n", o.promptTokens, decoded);
  // The iterator's own prefill time ends when the prompt's graph is handed to MLX, before it is
  // computed; the first token needs the whole prompt, so its time is the honest prefill figure.
  std::printf("prefill: %.1f tokens/s (%.3f s to the first token)\n",
              o.promptTokens / firstTokenTime, firstTokenTime);
  std::printf("time to first token: %.3f s\n", firstTokenTime);
  if (coldFirstToken)
    std::printf("cold time to first token (first run of the process): %.3f s\n", *coldFirstToken);
  if (decoded > timedFrom && !steps.empty()) {
    std::printf("decode: %.1f tokens/s\n", (decoded - timedFrom) / decodeTime);
    std::sort(steps.begin(), steps.end());
    std::printf("decode, median step: %.1f tokens/s (%.2f ms)\n", 1.0 / steps[steps.size() / 2],
                steps[steps.size() / 2] * 1e3);
  }
  std::printf("MLX peak memory: %.1f MiB; process peak RSS: %.1f MiB\n",
              mx::get_peak_memory() / 1048576.0, peakRssMiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status =
          corlith::tools::answerHelpOrVersion(argc, argv, "corlith_bench_generate", kUsage))
    return *status;
  Options o = parse(argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corlith_bench_generate: %s\n", describeError(e).c_str());
    return 1;
  }
}
