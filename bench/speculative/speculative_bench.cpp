// Plain against speculative greedy decoding on one model pair of the same vocabulary:
//
//   speculative_bench <main folder> <draft folder> [tokens=128] [draft counts=1,2,4] [repeats=3]
//
// The modes run alternately (plain, each draft count, plain, ...) so that a shared machine's
// changing load falls on all of them alike; each speculative run's ratio is taken to the plain
// run of its own repetition. The same folder twice means the model is its own draft (one model,
// two caches): every draft is then accepted. Prints tokens per second, drafts accepted, and
// whether the speculative tokens equal the plain ones (they must, at temperature 0). "steady"
// leaves out the prompt: it times from the first call that does no prompt work (plain: the
// second token; speculative: the second round) to the end, so the figure is the decoding's
// alone (the speculative prompt pass runs both models and takes every position's logits).
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/speculative/bench_timing.h"
#include "models/text_model_loading.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/token_iterator.h"
#include "tools/program_options.h"

using namespace corlith;
using bench::loadAverage;
using bench::median;
using bench::now;
namespace mx = mlx::core;

namespace {
struct Run {
  std::vector<int> tokens;
  double seconds = 0;
  // From the start of the first call past the prompt's work, and the tokens handed out since.
  double steadySeconds = 0;
  size_t steadyTokens = 0;
  std::shared_ptr<const SpeculativeDecodingTelemetry> telemetry;
  double tokensPerSecond() const { return tokens.size() / seconds; }
  double steadyTokensPerSecond() const { return steadyTokens / steadySeconds; }
};

int64_t roundCount(const TokenIteratorProtocol& it) {
  auto t = it.speculativeDecodingTelemetry();
  return t ? t->roundCount : 0;
}

// Plain decoding's first call waits for the prompt's pass; a speculative iterator runs the
// prompt in its first round, so its steady part starts with the call that opens round 2.
Run drain(TokenIteratorProtocol& it, bool speculative) {
  Run r;
  double t0 = now();
  std::optional<double> steadyStart;
  for (;;) {
    const double before = now();
    const int64_t roundsBefore = speculative ? roundCount(it) : 0;
    auto t = it.next();
    if (!t) break;
    r.tokens.push_back(*t);
    const bool pastPrompt =
        speculative ? roundsBefore == 1 && roundCount(it) == 2 : r.tokens.size() == 2;
    if (!steadyStart && pastPrompt) steadyStart = before;
    if (steadyStart) ++r.steadyTokens;
  }
  const double end = now();
  r.seconds = end - t0;
  r.steadySeconds = steadyStart ? end - *steadyStart : 0;
  r.telemetry = it.speculativeDecodingTelemetry();
  return r;
}

constexpr const char* kUsage =
    R"(usage: speculative_bench <main folder> <draft folder> [tokens=128] [draft counts=1,2,4] [repeats=3]

Plain against speculative greedy decoding on one model pair of the same vocabulary; the same
folder twice makes the model its own draft.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "speculative_bench", kUsage))
    return *status;
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: %s <main folder> <draft folder> [tokens] [draft counts, e.g. 1,2,4] [repeats]\n",
        argv[0]);
    return 2;
  }
  int64_t tokens = argc > 3 ? std::stoll(argv[3]) : 128;
  std::vector<int64_t> counts;
  std::stringstream list(argc > 4 ? argv[4] : "1,2,4");
  for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoll(item));
  int repeats = argc > 5 ? std::max(1, std::stoi(argv[5])) : 3;

  auto mainModel = loadTextModel(argv[1]).model;
  auto draftModel = std::string(argv[1]) == argv[2] ? mainModel : loadTextModel(argv[2]).model;
  std::vector<int> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(1 + (i * 37) % 200);
  mx::array prompt(ids.data(), {static_cast<int>(ids.size())}, mx::int32);

  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = tokens;

  auto plainRun = [&] {
    TokenIterator it(LMInput(prompt), mainModel, std::optional<KVCacheList>(), std::nullopt,
                     parameters);
    return drain(it, false);
  };
  auto speculativeRun = [&](int64_t n) {
    SpeculativeTokenIterator it(LMInput(prompt), mainModel, draftModel, std::nullopt, std::nullopt,
                                std::nullopt, parameters, n);
    return drain(it, true);
  };

  plainRun();  // warm-up
  for (int64_t n : counts) speculativeRun(n);

  std::printf("load average at start: %s\n", loadAverage().c_str());
  std::printf("%-4s %-10s %8s %10s %8s %10s %8s %10s %6s\n", "rep", "mode", "tokens", "tokens/s",
              "ratio", "steady/s", "ratio", "accepted", "same");
  std::vector<double> plainRates, plainSteady;
  std::vector<std::vector<double>> rates(counts.size()), ratios(counts.size()),
      steadyRatios(counts.size());
  bool allSame = true;
  for (int rep = 0; rep < repeats; ++rep) {
    Run plain = plainRun();
    plainRates.push_back(plain.tokensPerSecond());
    plainSteady.push_back(plain.steadyTokensPerSecond());
    std::printf("%-4d %-10s %8zu %10.1f %8s %10.1f %8s %10s %6s\n", rep, "plain",
                plain.tokens.size(), plain.tokensPerSecond(), "-", plain.steadyTokensPerSecond(),
                "-", "-", "-");
    for (size_t c = 0; c < counts.size(); ++c) {
      Run r = speculativeRun(counts[c]);
      std::string accepted = r.telemetry ? std::to_string(r.telemetry->acceptedDraftTokenCount) +
                                               "/" + std::to_string(r.telemetry->draftTokenCount)
                                         : "-";
      std::string mode = "draft " + std::to_string(counts[c]);
      bool same = r.tokens == plain.tokens;
      allSame = allSame && same;
      rates[c].push_back(r.tokensPerSecond());
      ratios[c].push_back(r.tokensPerSecond() / plain.tokensPerSecond());
      steadyRatios[c].push_back(r.steadyTokensPerSecond() / plain.steadyTokensPerSecond());
      std::printf("%-4d %-10s %8zu %10.1f %8.2f %10.1f %8.2f %10s %6s\n", rep, mode.c_str(),
                  r.tokens.size(), r.tokensPerSecond(), ratios[c].back(), r.steadyTokensPerSecond(),
                  steadyRatios[c].back(), accepted.c_str(), same ? "yes" : "NO");
    }
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  std::printf("median over %d repetitions (steady: without the prompt's pass):\n", repeats);
  std::printf("  %-10s %10.1f tokens/s  steady %.1f tokens/s\n", "plain", median(plainRates),
              median(plainSteady));
  for (size_t c = 0; c < counts.size(); ++c)
    std::printf("  draft %-4lld %10.1f tokens/s  ratio %.2f  steady ratio %.2f\n",
                static_cast<long long>(counts[c]), median(rates[c]), median(ratios[c]),
                median(steadyRatios[c]));
  std::printf("output identical to plain greedy decoding: %s\n", allSame ? "yes" : "NO");
  return allSame ? 0 : 1;
}
