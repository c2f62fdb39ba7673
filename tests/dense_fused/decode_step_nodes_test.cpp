// How many graph nodes one decode step builds, family by family, on the committed tiny folders.
// A fused path that stops applying (a new option refused by its check, a kernel that no longer
// takes a layout) adds nodes and fails here; a fusion gained lowers a count, which is then
// written down here with what it joined.
//
// The step: a 9-token prompt of one repeated token, evaluated, then one token. The count starts
// from the step's argmax and every cache array, so each row holds the argmax node and the
// embedding rows (2), the head (1) and the final norm (1, an add-and-norm where the last block
// leaves its sum pending). A plain pre-norm RMS layer is 3 nodes: its projections (taking the
// previous residual add and the input norm along, and rotating queries and keys), its attention
// with the cache update and o_proj, and its MLP (add, norm, gate, up, silu and down in one).
// The first layer's projections read the embeddings' norm (a node of its own) and rotate in a
// RoPEPair node of their own; value heads and the last rows add a Reshape or Squeeze each.
// llama_tied is that base: 2 + 1 + 1 + 3·2 layers + norm and rotation of layer 0 (2) + 2 Reshape
// + 1 Squeeze = 15.
// The prompt column counts the 9-token prompt's own graph (its last position's argmax and its
// caches, as a prompt shorter than a chunk runs). It adds the caches' first buffers (a
// ZeroBuffer for each layer's keys and for its values), the last block's trailing rows (Slice),
// the value heads' transpose, and the nodes of paths that fuse for few rows only; llama_tied: 29.
#include "models/decode_step_nodes.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/text_model_loading.h"
#include "runtime/loading/language_model.h"
#include "support/test_paths.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

struct StepNodes {
  const char* folder;  // under tests/
  int step;            // the one-token step after the prompt
  int prompt;          // the prompt's own graph
};

// Where a row departs from the base, the comment says why (the named checks of
// models/dense_transformer.h that refuse a fused path, or the family's own layers).
const std::vector<StepNodes> kStepNodes = {
    // The base: every fusion applies.
    {"models/data/llama_tied", 15, 29},
    {"models/data/qwen2_untied", 15, 29},
    {"dense_template/data/ernie4_5_bias_tied", 15, 33},
    {"dense_template/data/helium_tied", 15, 29},
    {"dense_template/data/mimo_untied_mtp", 15, 29},
    // A rotary layer other than the plain one (llama3 scaling): rotation is RoPE nodes of its own
    // after a reshape per head set, and the projections do not rotate.
    {"models/data/llama_untied_llama3_rope", 22, 43},
    // Query/key norms before rotation: reshape, norm and transpose per head set, unfused rotation.
    {"models/data/qwen3_untied", 33, 43},
    {"models/data/qwen3_tied_yarn_rope", 41, 51},
    // Norms after rotation (Hunyuan): the projections cannot rotate, the norms are nodes.
    {"dense_template/data/hunyuan_alpha_bias", 26, 45},
    // A NoPE layer: its heads are reshaped, not rotated.
    {"dense_template/data/smollm3_nope_layer", 17, 32},
    // Scalings on embeddings, residual branches and logits: a multiply (and broadcast) each.
    {"dense_template/data/granite_multipliers", 27, 45},
    {"dense_template/data/minicpm_scalings", 27, 41},
    // Fused qkv projections: one product split three ways; gated MLP as one product and an
    // activation node (Phi-3), the grouped per-head layout (InternLM2) with dynamic rotation.
    {"dense_fused/data/phi3_plain_tied", 28, 36},
    {"dense_fused/data/internlm2_linear_tied", 146, 161},
    // LayerNorm families: no add-and-norm node, the norm's own primitives; parallel blocks
    // (Phi, Cohere) and a gelu MLP that the gate kernels do not take (StarCoder2).
    {"dense_fused/data/phi_partial_gqa", 93, 101},
    {"dense_fused/data/cohere_parallel", 71, 81},
    {"dense_fused/data/starcoder2_untied", 135, 145},
    // Sandwich and post-norm blocks (GLM-4, OLMo 2): no chain, a norm node per sublayer.
    {"dense_fused/data/glm4_bias_partial", 34, 42},
    {"dense_window/data/olmo2_untied_bias", 30, 41},
    // Sliding-window layers attend through their rotating cache's own path.
    {"dense_window/data/olmo3_default_layers", 84, 89},
    {"dense_window/data/exaone4_lllg", 106, 107},
    {"dense_window/data/mistral3_mixed_layers", 60, 89},
    // Norms inside the sublayers (Lille), looped passes (Nanbeige), the family's own MLP or
    // activation (Apertus xIELU, OpenELM per-layer widths), weightless norms and a soft-cap
    // (NanoChat).
    {"dense_layouts/data/lille_130m", 28, 37},
    {"dense_layouts/data/nanbeige_two_loops", 43, 68},
    {"dense_layouts/data/apertus_untied_gqa", 85, 92},
    {"dense_layouts/data/openelm_shared", 63, 72},
    {"dense_layouts/data/nanochat_plain", 227, 239},
    // Hybrids: their own layers around the dense attention or a state-space mixer.
    {"conv_hybrids/data/baichuan_m1_tied", 174, 230},
    {"conv_hybrids/data/jamba_tiny", 206, 420},
    {"conv_hybrids/data/lfm2_tiny", 72, 86},
    {"conv_hybrids/data/lfm2_moe_tiny", 198, 208},
    {"granitehyb/data/granitemoehybrid_dense", 150, 295},
    {"granitehyb/data/granitemoehybrid_moe", 244, 364},
    {"mamba2h/data/mamba2_n16_g1", 111, 221},
    {"mamba2h/data/nemotron_h_all_blocks", 196, 309},
    {"falconh1/data/falcon_h1_tied_g2", 123, 237},
    {"qwen3next/data/qwen3_next_sparse", 370, 398},
    {"qwen35/data/qwen35_text", 165, 204},
    {"qwen35/data/qwen35_moe", 285, 356},
    // Mixtures of experts.
    {"minimax/data/stacked_top1_tied", 76, 86},
    {"mimo/data/mimo_stacked_shared", 109, 120},
};

void expectNodes(const GraphNodeCount& count, int expected, const char* what) {
  std::string kinds;
  for (const auto& [name, n] : count.byPrimitive) kinds += " " + name + "×" + std::to_string(n);
  EXPECT_EQ(count.nodes, expected) << what << ", by primitive:" << kinds;
}

TEST(DecodeStepNodes, EachFamilyBuildsItsKnownCount) {
  for (const auto& row : kStepNodes) {
    SCOPED_TRACE(row.folder);
    const auto folder = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests" / row.folder;
    auto model = loadTextModel(folder).model;
    expectNodes(decodeStepNodes(*model, 9), row.step, "step");
    expectNodes(decodeStepNodes(*model, 9, true), row.prompt, "prompt");
  }
}

// The bundled model, where the test command provides it.
TEST(DecodeStepNodes, SmolLM2) {
  const char* dir = std::getenv("CORLITH_SMOLLM2_DIR");
  if (!dir) GTEST_SKIP() << "CORLITH_SMOLLM2_DIR is not set";
  auto model = loadTextModel(dir).model;
  // 30 layers of the base's three nodes (90), the first layer's norm and rotation, the final
  // add-and-norm, the argmax, the half-precision embedding's Gather and AsType, the head's
  // HalfWeightProduct, 2 Reshape and 2 Squeeze.
  expectNodes(decodeStepNodes(*model, 9), 101, "step");
  expectNodes(decodeStepNodes(*model, 9, true), 279, "prompt");
}

// A primitive with several outputs is one node however many of its outputs the graph reads;
// arrays already computed end the walk, so an evaluated prompt adds nothing to a step.
TEST(GraphNodeCount, SiblingsCountOnceAndComputedArraysEndTheWalk) {
  auto computed = mx::exp(mx::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {1, 6}));
  mx::eval(computed);
  auto parts = mx::split(mx::multiply(computed, computed), 3, 1);
  const auto all = countGraphNodes(parts);
  EXPECT_EQ(all.nodes, 2);
  EXPECT_EQ(all.outputs, 4);
  EXPECT_EQ(all.byPrimitive, (std::map<std::string, int>{{"Multiply", 1}, {"Split", 1}}));
  const auto one = countGraphNodes({parts[1]});
  EXPECT_EQ(one.nodes, 2);
  mx::eval(parts);
  EXPECT_EQ(countGraphNodes(parts).nodes, 0);
}

}  // namespace
}  // namespace corlith
