// Where the time of a speculative round goes, with one model as its own draft:
//
//   forward_cost_bench <model folder> [repeats=20]
//   forward_cost_bench <model folder> <repeats> <tokens> last|all        (one forward, for perf)
//   forward_cost_bench <model folder> <repeats> forwards|overlapped|iterator <drafts>
//
// First table: after a 32-token prompt, one forward of L tokens (only the last position's
// logits, as a draft step takes them, or every position's, as the verification does), its
// greedy samples evaluated, the cache trimmed back: host time to build the graph, wall time,
// and that time in one-token forwards. Second table: fully accepted rounds made of the
// forwards alone, the same with each round's first draft step queued before the round's wait
// (what overlapping rounds could gain at best), and SpeculativeTokenIterator's rounds (its
// first round, which also runs the prompt, untimed); the last column is the iterator's round
// in pipelined plain decoding steps. Cases run interleaved, so a shared machine's changing
// load falls on all of them alike.
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/speculative/bench_timing.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/prompt/prompt_cache_list_operations.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/step_queue.h"
#include "runtime/loading/language_model.h"
#include "runtime/nn/argmax_kernel.h"
#include "tools/program_options.h"

using namespace corlith;
using bench::loadAverage;
using bench::median;
using bench::now;
namespace mx = mlx::core;

namespace {

mx::array tokenRow(int length, int seed) {
  std::vector<int> ids;
  for (int i = 0; i < length; ++i) ids.push_back(1 + (seed * 31 + i * 53) % 400);
  return mx::array(ids.data(), {1, length}, mx::int32);
}

struct Case {
  int length;
  bool lastOnly;
  std::vector<double> builds, totals;
};

// One forward of the case's length, its greedy samples evaluated, the cache trimmed back.
void runOnce(LanguageModel& model, const KVCacheList& cache, Case& c, int seed) {
  LMInput::Text text(tokenRow(c.length, seed));
  double t0 = now();
  LMOutput out = c.lastOnly ? model.lastPositionLogits(text, cache, std::nullopt)
                            : model.callAsFunction(text, cache, std::nullopt);
  mx::array samples = nn::argmaxLastAxis(out.logits);
  double t1 = now();
  mx::eval(samples);
  double t2 = now();
  trimPromptCache(cache, c.length);
  c.builds.push_back(t1 - t0);
  c.totals.push_back(t2 - t0);
}

double pipelinedStep(LanguageModel& model, const KVCacheList& cache, int steps) {
  mx::array y = mx::reshape(mx::array(17, mx::int32), {1, 1});
  mx::eval(y);
  double t0 = now();
  // Queued as the token iterator queues its steps.
  StepQueue queue;
  for (int i = 0; i < steps; ++i) {
    mx::array next =
        nn::argmaxLastAxis(model.lastPositionLogits(LMInput::Text(y), cache, std::nullopt).logits);
    queue.queue(cache, next);
    (void)y.item<int>();
    y = next;
  }
  (void)y.item<int>();
  double seconds = now() - t0;
  trimPromptCache(cache, steps);
  return seconds / steps;
}
// Rounds of n drafts made of the forwards alone, as a fully accepted round runs them: the
// draft's first step on two tokens, n - 1 one-token steps, the verification of n + 1 tokens
// with every position's logits, each queued before the previous finishes, one wait per round.
// With `overlapped`, each round's first draft step is queued before the round's wait, as if
// every round were known to be fully accepted: the bound on what overlapping rounds can gain.
double forwardOnlyRound(LanguageModel& model, const KVCacheList& mainCache,
                        const KVCacheList& draftCache, int n, int rounds, bool overlapped = false) {
  auto draftStep = [&](const mx::array& tokens) {
    mx::array d = nn::argmaxLastAxis(
        model.lastPositionLogits(LMInput::Text(tokens), draftCache, std::nullopt).logits);
    mx::async_eval({d});
    return d;
  };
  double t0 = now();
  std::optional<mx::array> ahead;
  for (int r = 0; r < rounds; ++r) {
    std::vector<mx::array> drafts;
    for (int i = 0; i < n; ++i) {
      mx::array d = i > 0 ? draftStep(drafts.back()) : ahead ? *ahead : draftStep(tokenRow(2, r));
      drafts.push_back(mx::reshape(d, {1, 1}));
    }
    std::vector<mx::array> pieces = drafts;
    pieces.insert(pieces.begin(), tokenRow(1, r));
    mx::array samples =
        nn::argmaxLastAxis(model.callAsFunction(mx::concatenate(pieces, 1), mainCache));
    if (overlapped) {
      // The samples queued first: one evaluation's arrays share the event of its last task, so
      // queued with the next draft step they would not be ready before it.
      mx::async_eval({samples});
      ahead =
          draftStep(mx::concatenate({drafts.back(), mx::slice(samples, {0, n}, {1, n + 1})}, 1));
    }
    mx::eval(samples);
  }
  if (ahead) mx::eval(*ahead);
  double seconds = now() - t0;
  trimPromptCache(mainCache, rounds * (n + 1));
  trimPromptCache(draftCache, rounds * (n + 1) + (ahead ? 2 : 0));
  return seconds / rounds;
}

double iteratorRound(const std::shared_ptr<LanguageModel>& model, int n, int rounds) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = (rounds + 1) * (n + 1);
  SpeculativeTokenIterator it(LMInput(mx::reshape(tokenRow(32, 0), {-1})), model, model,
                              std::nullopt, std::nullopt, std::nullopt, parameters, n);
  // The first round also runs the prompt through both models: not timed.
  it.next();
  const int64_t first = it.speculativeDecodingTelemetry()->roundCount;
  double t0 = now();
  while (it.next()) {
  }
  return (now() - t0) / (it.speculativeDecodingTelemetry()->roundCount - first);
}

constexpr const char* kUsage = R"(usage: forward_cost_bench <model folder> [repeats=20]
       forward_cost_bench <model folder> <repeats> <tokens> last|all
       forward_cost_bench <model folder> <repeats> forwards|overlapped|iterator <drafts>

Where the time of a speculative round goes, with the model as its own draft.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "forward_cost_bench", kUsage))
    return *status;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <model folder> [repeats] [<tokens> last|all | "
                 "forwards|overlapped|iterator <drafts>]\n",
                 argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::max(3, std::stoi(argv[2])) : 20;
  auto model = loadTextModel(argv[1]).model;
  auto prefilled = [&] {
    KVCacheList c = model->newCache(nullptr);
    mx::eval(model->callAsFunction(tokenRow(32, 0), c));
    return c;
  };
  KVCacheList cache = prefilled(), mainCache = prefilled(), draftCache = prefilled();
  const int rounds = 8;
  auto round = [&](const std::string& kind, int n) {
    if (kind == "iterator") return iteratorRound(model, n, rounds);
    return forwardOnlyRound(*model, mainCache, draftCache, n, rounds, kind == "overlapped");
  };

  if (argc > 4) {
    const std::string what = argv[3];
    std::vector<double> times;
    if (what == "forwards" || what == "overlapped" || what == "iterator") {
      for (int r = 0; r < repeats; ++r) times.push_back(round(what, std::stoi(argv[4])));
      std::printf("%s rounds of %s drafts: %.2f ms\n", what.c_str(), argv[4], 1e3 * median(times));
    } else {
      Case only{std::stoi(what), std::string(argv[4]) == "last"};
      for (int r = 0; r < repeats; ++r) runOnce(*model, cache, only, r);
      std::printf("%s tokens, %s logits: %.2f ms\n", argv[3], argv[4], 1e3 * median(only.totals));
    }
    return 0;
  }

  std::printf("load average at start: %s\n", loadAverage().c_str());
  std::vector<Case> cases{{1, true},  {2, true},  {3, true}, {5, true},
                          {2, false}, {3, false}, {5, false}};
  Case warm{1, true};
  for (int r = 0; r < 3; ++r) runOnce(*model, cache, warm, r);
  std::vector<double> plain;
  for (int r = 0; r < repeats; ++r) {
    for (auto& c : cases) runOnce(*model, cache, c, r);
    if (r % 5 == 0) plain.push_back(pipelinedStep(*model, cache, 8));
  }
  const double one = median(cases[0].totals);
  std::printf("pipelined plain step %.2f ms; synchronous one-token forward %.2f ms\n",
              1e3 * median(plain), 1e3 * one);
  std::printf("%-8s %-8s %10s %10s %10s\n", "tokens", "logits", "graph ms", "total ms", "forwards");
  for (const auto& c : cases)
    std::printf("%-8d %-8s %10.2f %10.2f %10.2f\n", c.length, c.lastOnly ? "last" : "all",
                1e3 * median(c.builds), 1e3 * median(c.totals), median(c.totals) / one);

  std::printf("%-6s %12s %12s %12s %12s\n", "drafts", "forwards ms", "overlapped", "iterator",
              "plain steps");
  for (int n : {2, 4}) {
    std::vector<double> forwards, overlapped, iterator, steps;
    for (int r = 0; r < std::max(3, repeats / 4); ++r) {
      forwards.push_back(round("forwards", n));
      overlapped.push_back(round("overlapped", n));
      iterator.push_back(round("iterator", n));
      steps.push_back(pipelinedStep(*model, cache, 8));
    }
    std::printf("%-6d %12.2f %12.2f %12.2f %12.2f\n", n, 1e3 * median(forwards),
                1e3 * median(overlapped), 1e3 * median(iterator), median(iterator) / median(steps));
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}
