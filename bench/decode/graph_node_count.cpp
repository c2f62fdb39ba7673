// Counts the lazy graph nodes one decode step builds, by primitive: each node costs the main
// thread and the CPU stream's thread time whatever it computes, so fewer nodes is a faster step.
// Prefills a prompt of repeated tokens, then walks the unevaluated graph of the next step's
// argmax and of every cache array the step touched; with `prompt`, the prompt's own graph (its
// last position's argmax and its caches, as a prompt shorter than a chunk runs) instead.
//   graph_node_count <model folder> [prompt tokens] [prompt]
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/loading/language_model.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {
constexpr const char* kUsage = R"(usage: graph_node_count <model folder> [prompt tokens=32] [prompt]

Counts the lazy graph nodes one decode step builds, by primitive; with `prompt`, the nodes of the
prompt's own forward.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "graph_node_count", kUsage)) return *status;
  if (argc < 2) {
    std::fprintf(stderr, "usage: graph_node_count <model folder> [prompt tokens] [prompt]\n");
    return 2;
  }
  const int promptTokens = argc > 2 ? std::atoi(argv[2]) : 32;
  const bool promptGraph = argc > 3 && std::string(argv[3]) == "prompt";
  auto model = loadTextModel(argv[1]).model;
  KVCacheList cache = model->newCache(nullptr);
  std::vector<int> ids(promptTokens, 5);
  auto prompt = model->lastPositionLogits(
      LMInput::Text(mx::array(ids.data(), {1, promptTokens}, mx::int32)), cache, std::nullopt);
  std::vector<mx::array> pending{mx::argmax(prompt.logits, -1)};
  for (auto& c : cache)
    for (auto& a : c->innerState()) pending.push_back(a);
  if (!promptGraph) {
    mx::eval(pending);
    auto token = mx::reshape(mx::array(17, mx::int32), {1, 1});
    auto step = model->lastPositionLogits(LMInput::Text(token), cache, std::nullopt);
    pending = {mx::argmax(step.logits, -1)};
    for (auto& c : cache)
      for (auto& a : c->innerState()) pending.push_back(a);
  }

  // An array counts once, however many outputs its primitive has siblings for.
  std::set<std::uintptr_t> seen;
  std::map<std::string, int> kinds;
  int nodes = 0, outputs = 0;
  while (!pending.empty()) {
    auto a = pending.back();
    pending.pop_back();
    if (!seen.insert(a.id()).second) continue;
    if (!a.has_primitive() || a.is_available()) continue;
    ++outputs;
    bool firstOfSiblings = true;
    for (auto& s : a.siblings()) firstOfSiblings = firstOfSiblings && !seen.count(s.id());
    if (firstOfSiblings) {
      ++nodes;
      kinds[a.primitive().name()]++;
    }
    for (auto& s : a.siblings()) pending.push_back(s);
    for (auto& i : a.inputs()) pending.push_back(i);
  }
  std::printf("nodes %d (output arrays %d)\n", nodes, outputs);
  for (auto& [name, count] : kinds) std::printf("%5d %s\n", count, name.c_str());
  return 0;
}
