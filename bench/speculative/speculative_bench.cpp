// Plain against speculative greedy decoding on one model pair of the same vocabulary:
//
//   speculative_bench <main folder> <draft folder> [tokens=128] [draft counts=1,2,4]
//
// Prints tokens per second of each run, the drafts accepted, and whether the speculative
// tokens equal the plain ones (they must, at temperature 0).
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "models/text_model_loading.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/token_iterator.h"

using namespace corlith;
namespace mx = mlx::core;

namespace {
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Run {
  std::vector<int> tokens;
  double seconds = 0;
  std::shared_ptr<const SpeculativeDecodingTelemetry> telemetry;
};

Run drain(TokenIteratorProtocol& it) {
  Run r;
  double t0 = now();
  while (auto t = it.next()) r.tokens.push_back(*t);
  r.seconds = now() - t0;
  r.telemetry = it.speculativeDecodingTelemetry();
  return r;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <main folder> <draft folder> [tokens] [draft counts, e.g. 1,2,4]\n", argv[0]);
    return 2;
  }
  int64_t tokens = argc > 3 ? std::stoll(argv[3]) : 128;
  std::vector<int64_t> counts;
  std::stringstream list(argc > 4 ? argv[4] : "1,2,4");
  for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoll(item));

  auto mainModel = loadTextModel(argv[1]).model;
  auto draftModel = loadTextModel(argv[2]).model;
  std::vector<int> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(1 + (i * 37) % 200);
  mx::array prompt(ids.data(), {static_cast<int>(ids.size())}, mx::int32);

  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = tokens;

  {  // warm-up
    TokenIterator warm(LMInput(prompt), mainModel, std::optional<KVCacheList>(), std::nullopt, parameters);
    drain(warm);
  }
  TokenIterator plainIterator(LMInput(prompt), mainModel, std::optional<KVCacheList>(), std::nullopt, parameters);
  Run plain = drain(plainIterator);
  std::printf("%-14s %8s %10s %10s %8s\n", "mode", "tokens", "tokens/s", "accepted", "same");
  std::printf("%-14s %8zu %10.1f %10s %8s\n", "plain", plain.tokens.size(), plain.tokens.size() / plain.seconds, "-", "-");
  for (int64_t n : counts) {
    SpeculativeTokenIterator it(LMInput(prompt), mainModel, draftModel, std::nullopt, std::nullopt, std::nullopt,
                                parameters, n);
    Run r = drain(it);
    std::string accepted = r.telemetry ? std::to_string(r.telemetry->acceptedDraftTokenCount) + "/" +
                                             std::to_string(r.telemetry->draftTokenCount)
                                       : "-";
    std::string mode = "draft " + std::to_string(n);
    std::printf("%-14s %8zu %10.1f %10s %8s\n", mode.c_str(), r.tokens.size(), r.tokens.size() / r.seconds,
                accepted.c_str(), r.tokens == plain.tokens ? "yes" : "NO");
  }
  return 0;
}
