// Counts the lazy graph nodes one decode step builds, by primitive: each node costs the main
// thread and the CPU stream's thread time whatever it computes, so fewer nodes is a faster step.
// Prefills a prompt of repeated tokens, then walks the unevaluated graph of the next step's
// argmax and of every cache array the step touched; with `prompt`, the prompt's own graph (its
// last position's argmax and its caches, as a prompt shorter than a chunk runs) instead.
//   graph_node_count <model folder> [prompt tokens] [prompt]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "models/decode_step_nodes.h"
#include "models/text_model_loading.h"
#include "runtime/loading/language_model.h"
#include "tools/program_options.h"

using namespace corlith;

namespace {
constexpr const char* kUsage = R"(usage: graph_node_count <model folder> [prompt tokens=32] [prompt]

Counts the lazy graph nodes one decode step builds, by primitive; with `prompt`, the nodes of the
prompt's own forward.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "graph_node_count", kUsage))
    return *status;
  if (argc < 2) {
    std::fprintf(stderr, "usage: graph_node_count <model folder> [prompt tokens] [prompt]\n");
    return 2;
  }
  const int promptTokens = argc > 2 ? std::atoi(argv[2]) : 32;
  const bool promptGraph = argc > 3 && std::string(argv[3]) == "prompt";
  auto model = loadTextModel(argv[1]).model;
  const auto count = decodeStepNodes(*model, promptTokens, promptGraph);
  std::printf("nodes %d (output arrays %d)\n", count.nodes, count.outputs);
  for (auto& [name, n] : count.byPrimitive) std::printf("%5d %s\n", n, name.c_str());
  return 0;
}
