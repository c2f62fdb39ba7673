// The expert and hybrid families read the keys and weight layouts that today's tools write
// (renamed keys, per-layer kind lists in place of the derived keys, per-expert and (in, out)
// expert matrices), with one meaning beside the classic layout, and refuse a layer kind they
// cannot run instead of running another.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <string>
#include <vector>

#include "models/hybrid/granite_moe_hybrid.h"
#include "models/hybrid/lfm2.h"
#include "models/hybrid/nemotron_h.h"
#include "models/hybrid/qwen35.h"
#include "models/hybrid/qwen3_next.h"
#include "models/model_type_table.h"
#include "models/moe/deepseek_v3.h"
#include "models/moe/glm4_moe_lite.h"
#include "models/moe/gpt_oss_conversion.h"
#include "models/moe/mimo_v2_flash.h"
#include "models/moe/minimax.h"
#include "models/moe/phimoe.h"
#include "models/moe/qwen3_moe.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/loading/model_factory_error.h"
#include "support/module_testing.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_support::decodingError;

// Parses with the JSON5 options, which is what lets the fixtures below leave keys unquoted and put
// strings in single quotes.
JSONValue json(const std::string& text) { return parseJSON(text, json5()); }

// `base` (an object's text) with the keys of `edits` (an object's text) set; null removes one.
JSONValue edited(const std::string& base, const std::string& edits) {
  JSONObject out = json(base).asObject();
  // Held under its own name so it lives through the whole loop: a temporary inside the range
  // expression could be destroyed before the first pass, leaving the loop on a dead object.
  const JSONValue changes = json(edits);
  for (const auto& [k, v] : changes.asObject()) {
    // Since null erases, an edit cannot leave an explicit null in the result; the key is simply
    // absent, whether or not `base` had it.
    if (v.isNull())
      out.erase(k);
    else
      out.set(k, v);
  }
  return out;
}

// The message of the ModelFactoryError `f` throws; a test failure when it throws none.
template <class F>
std::string refusal(F&& f) {
  // Just ModelFactoryError is caught. Another exception type, such as a DecodingError, leaves this
  // helper and fails the calling test, so the two kinds of refusal cannot be mistaken for each
  // other.
  try {
    f();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  // Non-fatal, so the caller goes on with an empty message; its own search for the expected text
  // then fails too and shows which check was meant.
  ADD_FAILURE() << "no ModelFactoryError";
  return "";
}

// Path and kind are matched as one string, so the position counts as well: "layer_types.1" means
// the second entry of the list, counted from zero. A message that names the right kind at the
// wrong index fails.
void expectUnknownKind(const std::string& message, const std::string& path,
                       const std::string& kind) {
  EXPECT_NE(message.find(path + ": Unknown layer type: " + kind), std::string::npos) << message;
}

// Exact equality without a tolerance, because the layout conversions checked with it move values
// and do no arithmetic on them. Reading the item forces MLX to evaluate the lazy comparison.
bool sameArray(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && mx::array_equal(a, b).item<bool>();
}

// ---- renamed keys ---------------------------------------------------------------------------

const std::string kQwen3MoE =
    "{hidden_size: 64, num_hidden_layers: 2, intermediate_size: 48, moe_intermediate_size: 32,"
    " num_attention_heads: 4, num_key_value_heads: 2, head_dim: 16, num_experts_per_tok: 2,"
    " decoder_sparse_step: 1, mlp_only_layers: [], rms_norm_eps: 1e-6, vocab_size: 64}";

// Decodes the same base under each spelling of the expert count, then builds a model to see that
// the count reaches the weights. The base names no count itself, so each case decides it alone.
TEST(HubRenamedKeys, Qwen3MoEExpertCountUnderEitherName) {
  struct Case {
    std::string edits;
    int experts;
  };
  for (const auto& c : std::vector<Case>{{"{num_experts: 4}", 4},
                                         {"{num_local_experts: 6}", 6},
                                         // Both: the name today's tools write wins, as there.
                                         {"{num_experts: 4, num_local_experts: 8}", 8},
                                         {"{num_experts: 4, num_local_experts: null}", 4}}) {
    auto config = Qwen3MoEConfiguration::decode(edited(kQwen3MoE, c.edits));
    EXPECT_EQ(config.numExperts, c.experts) << c.edits;
  }
  // With neither spelling present the error names num_experts, so the classic key is the one
  // reported as missing.
  auto e = decodingError([] { Qwen3MoEConfiguration::decode(json(kQwen3MoE)); });
  EXPECT_EQ(e.codingPath(), "num_experts");
  // The gate has one row per expert and one column per hidden unit, so six experts at hidden size
  // 64 give [6, 64]. A count that was decoded but not used for construction would show here.
  Qwen3MoEModel model(Qwen3MoEConfiguration::decode(edited(kQwen3MoE, "{num_local_experts: 6}")));
  EXPECT_EQ(test_support::shapeOf(model, "model.layers.1.mlp.gate.weight"),
            (std::vector<int>{6, 64}));
}

// Both width keys are left out so that each case can supply them. Attention sits at index 1 alone,
// which the later test of list against indices relies on.
const std::string kLfm2 =
    "{model_type: 'lfm2', vocab_size: 64, hidden_size: 64, num_hidden_layers: 3,"
    " num_attention_heads: 4, num_key_value_heads: 2, norm_eps: 1e-5, block_multiple_of: 32,"
    " layer_types: ['conv', 'full_attention', 'conv']}";

// Traces the width by number: F 144 gives int(288/3) = 96, which is 3 · 32; F 192 gives 128, which
// is 4 · 32; the default 12288 gives 8192, which is 256 · 32. In the third case 144 would have
// given 96, so 128 shows that block_ff_dim wins over intermediate_size.
TEST(HubRenamedKeys, Lfm2FeedForwardWidthFromIntermediateSize) {
  struct Case {
    std::string edits;
    int width;  // after the automatic adjustment: 32 · ceil(int(2F/3) / 32)
  };
  for (const auto& c : std::vector<Case>{{"{intermediate_size: 144}", 96},
                                         {"{block_ff_dim: 192}", 128},
                                         {"{block_ff_dim: 192, intermediate_size: 144}", 128},
                                         {"{}", 8192}}) {  // neither: transformers' 12288
    EXPECT_EQ(Lfm2Configuration::decode(edited(kLfm2, c.edits)).blockHiddenWidth(), c.width)
        << c.edits;
  }
  // Checks that the adjusted width, not the raw 144, sizes the layer: w1 is stored as (out, in),
  // hence [96, 64].
  Lfm2Model model(Lfm2Configuration::decode(edited(kLfm2, "{intermediate_size: 144}")));
  EXPECT_EQ(test_support::shapeOf(model, "model.layers.0.feed_forward.w1.weight"),
            (std::vector<int>{96, 64}));
}

// Fixes the order in which the original length is looked up: the top-level key first, then the one
// inside the scaling block under either block name, and last max_position_embeddings. The final
// case gives 256 and 512 together, and the top-level 256 must win.
TEST(HubRenamedKeys, PhiMoEOriginalPositionsWhereTodaysToolsPutThem) {
  const std::string base =
      "{model_type: 'phimoe', vocab_size: 64, hidden_size: 64, intermediate_size: 32,"
      " num_hidden_layers: 1, num_attention_heads: 4, num_key_value_heads: 2,"
      " max_position_embeddings: 4096, rms_norm_eps: 1e-5, num_local_experts: 4,"
      " num_experts_per_tok: 2, rope_theta: 10000}";
  struct Case {
    std::string edits;
    int original;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", 4096},  // no scaling, no key: the unscaled rotary layer
           {"{original_max_position_embeddings: 256}", 256},
           {"{rope_scaling: {type: 'longrope', long_factor: [1], short_factor: [1],"
            " original_max_position_embeddings: 512}}",
            512},
           {"{rope_parameters: {rope_type: 'longrope', original_max_position_embeddings: 128}}",
            128},
           {"{original_max_position_embeddings: 256, rope_scaling: {type: 'longrope',"
            " long_factor: [1], original_max_position_embeddings: 512}}",
            256}}) {
    EXPECT_EQ(PhiMoEConfiguration::decode(edited(base, c.edits)).originalMaxPositionEmbeddings,
              c.original)
        << c.edits;
  }
  // Without scaling the rotary periods are the plain ones.
  auto plain = PhiMoEConfiguration::decode(json(base));
  // The 16 is the size of one head, hidden size 64 over 4 heads, and 10000 is the base's
  // rope_theta. Changing either in the fixture means changing it here.
  EXPECT_TRUE(
      mx::allclose(*phiMoERope(plain)->periods(), ropeBasePeriods(16, 10000.0f)).item<bool>());
}

// ---- layer lists ----------------------------------------------------------------------------

std::string qwen3Next(const std::string& extra) {
  // `extra` is pasted in just before the closing brace, so it must be empty or start with a comma.
  return R"({"hidden_size":64,"num_hidden_layers":3,"intermediate_size":96,"num_attention_heads":4,
    "linear_num_value_heads":4,"linear_num_key_heads":2,"linear_key_head_dim":32,
    "linear_value_head_dim":16,"linear_conv_kernel_dim":4,"num_experts":4,"num_experts_per_tok":2,
    "decoder_sparse_step":1,"shared_expert_intermediate_size":64,"moe_intermediate_size":32,
    "rms_norm_eps":1e-6,"vocab_size":64,"num_key_value_heads":2)" +
         extra + "}";
}

// A run of keys without the outer braces, so a caller can place it inside text_config or wrap it
// as a configuration of its own. It gives neither a layer list nor an interval; callers append
// those.
const char* kQwen35 = R"("hidden_size": 64, "num_hidden_layers": 3, "intermediate_size": 96,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "linear_num_key_heads": 2,
    "linear_num_value_heads": 4, "linear_key_head_dim": 32, "linear_value_head_dim": 16,
    "vocab_size": 64)";

// Follows one layer list through both families: from the decoded configuration to the built
// model's indices and on to the kind of each layer or cache. Each stage is checked because a list
// that is decoded but ignored in construction would still run, with the wrong layers.
TEST(HubLayerLists, GatedDeltaFamiliesReadLayerTypesOverTheInterval) {
  // Full attention first: no interval gives this, and the list wins over one that is given.
  const std::string list =
      R"(,"layer_types":["full_attention","linear_attention","linear_attention"])";
  for (const std::string& extra : {list, list + R"(,"full_attention_interval":3)"}) {
    SCOPED_TRACE(extra);
    auto next = Qwen3NextConfiguration::decode(readConfigurationJSON(qwen3Next(extra)));
    EXPECT_FALSE(next.isLinearLayer(0));
    EXPECT_TRUE(next.isLinearLayer(1) && next.isLinearLayer(2));
    // The registry returns a general model pointer, so the cast is needed to reach the family's
    // own fields. The assertion after it ends the test before a null pointer could be followed.
    auto model = std::dynamic_pointer_cast<Qwen3NextModel>(
        LLMTypeRegistry::shared()->createModel(qwen3Next(extra), "qwen3_next"));
    ASSERT_TRUE(model);
    // For the list full, linear, linear the expected values are the position of the first layer of
    // each kind: 0 for full attention and 1 for linear.
    EXPECT_EQ(model->model->faIdx, 0);
    EXPECT_EQ(model->model->ssmIdx, 1);
    // Caches come in layer order, so the full attention layer at 0 must not get a MambaCache and
    // the linear layer at 1 must.
    auto caches = model->newCache(nullptr);
    EXPECT_FALSE(dynamic_cast<MambaCache*>(caches[0].get()));
    EXPECT_TRUE(dynamic_cast<MambaCache*>(caches[1].get()));

    // The shared keys go inside text_config, and the closing "}}" ends both that object and the
    // outer one. The layer list therefore has to be read from the nested configuration.
    auto text = std::string(R"({"model_type": "qwen3_5_moe", "text_config": {)") + kQwen35 + extra +
                R"(, "num_experts": 4, "num_experts_per_tok": 2,
        "moe_intermediate_size": 32, "shared_expert_intermediate_size": 32}})";
    auto wrapper = std::dynamic_pointer_cast<Qwen35MoEModel>(
        LLMTypeRegistry::shared()->createModel(text, "qwen3_5_moe"));
    ASSERT_TRUE(wrapper);
    const auto& inner = *wrapper->languageModel->model;
    EXPECT_EQ(inner.faIdx, 0);
    EXPECT_EQ(inner.ssmIdx, 1);
    EXPECT_FALSE(inner.layers[0]->isLinear);
    EXPECT_TRUE(inner.layers[2]->isLinear);
  }
  // Without a list the interval still decides.
  auto interval = Qwen3NextConfiguration::decode(
      readConfigurationJSON(qwen3Next(R"(,"full_attention_interval":2)")));
  // With an interval of 2 the second layer is the full attention one, so layer 0 is linear and
  // layer 1 is not.
  EXPECT_TRUE(interval.isLinearLayer(0));
  EXPECT_FALSE(interval.isLinearLayer(1));
}

// Separates two kinds of refusal. A kind the family does not know is a ModelFactoryError that
// names the entry; a list of known kinds with the wrong length, or with no full attention layer,
// is a DecodingError on the list's key as a whole.
TEST(HubLayerLists, GatedDeltaFamiliesRefuseListsTheyCannotRun) {
  // Has the right length of three and contains a full attention layer, so the unknown second entry
  // is the one thing left to refuse.
  const std::string unknown =
      R"(,"layer_types":["full_attention","sliding_attention","linear_attention"])";
  expectUnknownKind(
      refusal([&] { Qwen3NextConfiguration::decode(readConfigurationJSON(qwen3Next(unknown))); }),
      "layer_types.1", "sliding_attention");
  expectUnknownKind(
      refusal([&] {
        Qwen35TextConfiguration::decode(json(std::string("{") + kQwen35 + unknown + "}"));
      }),
      "layer_types.1", "sliding_attention");
  struct Case {
    std::string extra, path, text;
  };
  // The first case names two kinds for three layers; the second has the right length but is linear
  // throughout.
  for (const auto& c : std::vector<Case>{
           {R"(,"layer_types":["full_attention","linear_attention"])", "layer_types",
            "must name every layer once"},
           {R"(,"layer_types":["linear_attention","linear_attention","linear_attention"])",
            "layer_types", "at least one full_attention"}}) {
    SCOPED_TRACE(c.extra);
    auto next = decodingError(
        [&] { Qwen3NextConfiguration::decode(readConfigurationJSON(qwen3Next(c.extra))); });
    EXPECT_EQ(next.codingPath(), c.path);
    EXPECT_NE(next.message().find(c.text), std::string::npos) << next.message();
    auto text = decodingError(
        [&] { Qwen35TextConfiguration::decode(json(std::string("{") + kQwen35 + c.extra + "}")); });
    EXPECT_EQ(text.codingPath(), c.path);
  }
}

// The base list has attention at index 1 and the edit adds indices 0 and 2. A result of {1} shows
// that the indices were neither used nor merged in.
TEST(HubLayerLists, Lfm2ListWinsOverIndicesAndUnknownKindsAreRefused) {
  auto c = Lfm2Configuration::decode(edited(kLfm2, "{full_attn_idxs: [0, 2]}"));
  EXPECT_EQ(c.fullAttnIdxs(), (std::vector<int>{1}));
  expectUnknownKind(refusal([] {
                      Lfm2Configuration::decode(
                          edited(kLfm2, "{layer_types: ['conv', 'sliding_attention', 'conv']}"));
                    }),
                    "layer_types.1", "sliding_attention");
  // One entry for three layers. This is a DecodingError, unlike the unknown kind above, so the two
  // checks use different exception types on purpose of the tests here.
  EXPECT_THROW(Lfm2Configuration::decode(edited(kLfm2, "{layer_types: ['conv']}")), DecodingError);
}

// Has no layer_types, so each case brings its own list for the three layers.
const std::string kGranite =
    "{model_type: 'granitemoehybrid', vocab_size: 32, hidden_size: 16, intermediate_size: 8,"
    " num_hidden_layers: 3, max_position_embeddings: 64, num_attention_heads: 2,"
    " num_key_value_heads: 1, attention_bias: false, embedding_multiplier: 2.0,"
    " attention_multiplier: 0.25, logits_scaling: 8.0, residual_multiplier: 0.5,"
    " rms_norm_eps: 1e-5, rope_theta: 10000.0,"
    " num_local_experts: 4,"
    " num_experts_per_tok: 2, shared_intermediate_size: 8, mamba_n_heads: 4, mamba_d_head: 8,"
    " mamba_d_state: 8, mamba_d_conv: 3, mamba_n_groups: 2}";

// The second list mixes the two vocabularies, with linear_attention standing for mamba and
// full_attention for attention, and must build the same layers as the first.
TEST(HubLayerLists, GraniteHybridReadsBothSpellingsOfItsKinds) {
  for (const char* types : {"{layer_types: ['mamba', 'attention', 'mamba']}",
                            "{layer_types: ['linear_attention', 'full_attention', 'mamba']}"}) {
    SCOPED_TRACE(types);
    auto config = GraniteMoeHybridConfiguration::decode(edited(kGranite, types));
    GraniteMoeHybridModel model(config);
    // A mamba layer counts as 0 key/value heads and an attention layer as the configured 1, so
    // both lists give {0, 1, 0}.
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 1, 0}));
    auto caches = model.newCache(nullptr);
    EXPECT_TRUE(dynamic_cast<MambaCache*>(caches[0].get()));
    EXPECT_FALSE(dynamic_cast<MambaCache*>(caches[1].get()));
    EXPECT_TRUE(dynamic_cast<MambaCache*>(caches[2].get()));
  }
  // Decoding and construction share one try block, so the test accepts the refusal from either
  // step. It checks the kind but not the index within the list.
  try {
    GraniteMoeHybridModel model(GraniteMoeHybridConfiguration::decode(
        edited(kGranite, "{layer_types: ['mamba', 'sliding_attention', 'mamba']}")));
    ADD_FAILURE() << "built with an unknown layer type";
  } catch (const ModelFactoryError& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown layer type: sliding_attention"),
              std::string::npos);
  }
}

// Leaves out the pattern, the block list and the layer count, because how these three depend on
// each other is what the cases vary.
const std::string kNemotron =
    "{vocab_size: 32, hidden_size: 16, num_attention_heads: 2, num_key_value_heads: 1,"
    " mamba_num_heads: 4, mamba_head_dim: 4, ssm_state_size: 8, conv_kernel: 3, n_groups: 2,"
    " intermediate_size: 24, moe_intermediate_size: 8, moe_shared_expert_intermediate_size: 8,"
    " n_routed_experts: 4, num_experts_per_tok: 2}";

// Each kind becomes one letter of the pattern: mamba or linear_attention is M, attention or
// full_attention is *, moe is E and mlp is a dash. The layer count then comes from the length of
// the list, so in the second case two blocks override the stated 7.
TEST(HubLayerLists, NemotronHBlockListGivesPatternAndLayerCount) {
  struct Case {
    std::string edits, pattern;
  };
  for (const auto& c : std::vector<Case>{
           {"{layers_block_type: ['linear_attention', 'moe', 'full_attention', 'mlp']}", "ME*-"},
           {"{layers_block_type: ['mamba', 'attention'], num_hidden_layers: 7}", "M*"},
           // Both: the list wins, as in the checkpoints' framework.
           {"{layers_block_type: ['mlp', 'moe'], hybrid_override_pattern: 'M*M',"
            " num_hidden_layers: 3}",
            "-E"},
           {"{hybrid_override_pattern: 'M*M', num_hidden_layers: 3}", "M*M"}}) {
    auto config = NemotronHConfiguration::decode(edited(kNemotron, c.edits));
    EXPECT_EQ(config.hybridOverridePattern, c.pattern) << c.edits;
    EXPECT_EQ(config.hiddenLayers, static_cast<int>(c.pattern.size())) << c.edits;
  }
  NemotronHModel model(NemotronHConfiguration::decode(edited(
      kNemotron, "{layers_block_type: ['linear_attention', 'moe', 'full_attention', 'mlp']}")));
  // Four blocks give two entries: M contributes 0 and * contributes 1, while the moe and mlp
  // blocks add none. An index into this list is therefore not a block index.
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 1}));
  // A pattern string, unlike a block list, does not supply the layer count, so leaving out
  // num_hidden_layers is an error even though the pattern has a length.
  auto missing = decodingError(
      [] { NemotronHConfiguration::decode(edited(kNemotron, "{hybrid_override_pattern: 'M*'}")); });
  EXPECT_EQ(missing.caseName(), "keyNotFound");
  EXPECT_NE(missing.message().find("num_hidden_layers"), std::string::npos);
  expectUnknownKind(refusal([] {
                      NemotronHConfiguration::decode(
                          edited(kNemotron, "{layers_block_type: ['mamba', 'hybrid']}"));
                    }),
                    "layers_block_type.1", "hybrid");
}

// The pair and the single minimum disagree, 0.01 against 0.5, so the result shows which one was
// read. The maximum of 5.0 comes from the pair's second element.
TEST(HubLayerLists, NemotronHTimeStepPairWinsOverTheSingleKeys) {
  auto c = NemotronHConfiguration::decode(
      edited(kNemotron,
             "{hybrid_override_pattern: 'M', num_hidden_layers: 1,"
             " time_step_limit: [0.01, 5.0], time_step_limit_min: 0.5}"));
  EXPECT_FLOAT_EQ(c.timeStepLimitMin, 0.01f);
  EXPECT_FLOAT_EQ(c.timeStepLimitMax, 5.0f);
  // A pair with one element is refused; the missing maximum is not filled in from elsewhere.
  EXPECT_THROW(
      NemotronHConfiguration::decode(edited(kNemotron,
                                            "{hybrid_override_pattern: 'M', num_hidden_layers: 1,"
                                            " time_step_limit: [0.01]}")),
      DecodingError);
}

// Gives neither mlp_layer_types nor first_k_dense_replace. One of them is needed to tell expert
// layers from dense ones, and the test relies on their absence for its keyNotFound check.
const std::string kGlmLite =
    "{model_type: 'glm4_moe_lite', vocab_size: 64, hidden_size: 64, intermediate_size: 96,"
    " moe_intermediate_size: 32, num_hidden_layers: 3, num_attention_heads: 4,"
    " num_key_value_heads: 4, routed_scaling_factor: 1.8, kv_lora_rank: 32,"
    " qk_rope_head_dim: 32, qk_nope_head_dim: 32, v_head_dim: 32, norm_topk_prob: true,"
    " n_group: 1, topk_group: 1, num_experts_per_tok: 2, n_routed_experts: 4,"
    " max_position_embeddings: 256, rms_norm_eps: 1e-6, rope_theta: 10000, attention_bias: false}";

// A layer counts as an expert layer when the built model has a gate weight for it. For the derived
// keys, first_k_dense_replace 1 leaves layer 0 dense; with moe_layer_freq 2 layer 1 is dense too,
// since 1 is not a multiple of 2, and layer 2 has the experts.
TEST(HubLayerLists, GLM4MoELiteExpertLayersFromTheMlpList) {
  struct Case {
    std::string edits;
    std::vector<bool> experts;
  };
  for (const auto& c : std::vector<Case>{
           {"{mlp_layer_types: ['sparse', 'dense', 'sparse']}", {true, false, true}},
           // The list wins over the derived keys.
           {"{mlp_layer_types: ['dense', 'dense', 'sparse'], first_k_dense_replace: 0}",
            {false, false, true}},
           {"{first_k_dense_replace: 1}", {false, true, true}},
           {"{first_k_dense_replace: 1, moe_layer_freq: 2}", {false, false, true}}}) {
    auto config = GLM4MoELiteConfiguration::decode(edited(kGlmLite, c.edits));
    // The key is absent from these cases, so this checks the default of 1.0.
    EXPECT_FLOAT_EQ(config.partialRotaryFactor, 1.0f);
    GLM4MoELiteModel model(config);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(test_support::hasParameter(
                    model, "model.layers." + std::to_string(i) + ".mlp.gate.weight"),
                c.experts[i])
          << c.edits << " layer " << i;
  }
  auto missing = decodingError([] { GLM4MoELiteConfiguration::decode(json(kGlmLite)); });
  EXPECT_EQ(missing.caseName(), "keyNotFound");
  EXPECT_NE(missing.message().find("first_k_dense_replace"), std::string::npos);
  // The kinds of this list are dense and sparse. The word moe, which the Nemotron block list
  // accepts, is unknown here, so the vocabularies are not shared between families.
  expectUnknownKind(refusal([] {
                      GLM4MoELiteConfiguration::decode(
                          edited(kGlmLite, "{mlp_layer_types: ['dense', 'moe', 'dense']}"));
                    }),
                    "mlp_layer_types.1", "moe");
  // A rotary fraction the latent attention does not apply is refused, not ignored.
  auto partial = decodingError([] {
    GLM4MoELiteConfiguration::decode(
        edited(kGlmLite, "{first_k_dense_replace: 1, partial_rotary_factor: 0.5}"));
  });
  EXPECT_EQ(partial.codingPath(), "partial_rotary_factor");
  // Stating the default value outright is accepted; it is a fraction other than the full one that
  // the check above refuses.
  EXPECT_NO_THROW(GLM4MoELiteConfiguration::decode(
      edited(kGlmLite, "{first_k_dense_replace: 1, partial_rotary_factor: 1.0}")));
}

// Without moe_layer_freq the frequency reads as 1, so each layer from first_k_dense_replace onward
// has experts: layer 0 is dense, layers 1 and 2 are not. The last line checks that a stated
// frequency is still kept.
TEST(HubLayerLists, DeepseekV3WithoutMoeLayerFrequency) {
  const std::string base =
      "{vocab_size: 64, hidden_size: 64, intermediate_size: 96, moe_intermediate_size: 32,"
      " num_hidden_layers: 3, num_attention_heads: 4, num_key_value_heads: 4,"
      " routed_scaling_factor: 2.5, kv_lora_rank: 32, q_lora_rank: 32, qk_rope_head_dim: 16,"
      " v_head_dim: 16, qk_nope_head_dim: 16, norm_topk_prob: true, first_k_dense_replace: 1,"
      " max_position_embeddings: 256, rms_norm_eps: 1e-6, rope_theta: 10000,"
      " attention_bias: false, n_routed_experts: 8, n_group: 1, topk_group: 1}";
  auto c = DeepseekV3Configuration::decode(json(base));
  EXPECT_EQ(c.moeLayerFreq, 1);
  DeepseekV3Model model(c);
  EXPECT_FALSE(test_support::hasParameter(model, "model.layers.0.mlp.gate.weight"));
  EXPECT_TRUE(test_support::hasParameter(model, "model.layers.1.mlp.gate.weight"));
  EXPECT_TRUE(test_support::hasParameter(model, "model.layers.2.mlp.gate.weight"));
  EXPECT_EQ(DeepseekV3Configuration::decode(edited(base, "{moe_layer_freq: 2}")).moeLayerFreq, 2);
}

TEST(HubLayerLists, MiniMaxRefusesLayerKindsItCannotRun) {
  // The earlier MiniMax text models interleave lightning-attention layers.
  expectUnknownKind(
      refusal([] {
        // Nothing but the model type and the list is given, so the refusal of the kind must come
        // without being masked by an error about another key.
        MiniMaxConfiguration::decode(
            json("{model_type: 'minimax', layer_types: ['full_attention', 'linear_attention']}"));
      }),
      "layer_types.1", "linear_attention");
}

// Two lists describe the four layers independently: attention runs sliding, full, sliding,
// sliding, and the feed-forward part dense, sparse, sparse, dense. Since the orders differ,
// swapping the lists would be noticed. The rope settings are given once per attention kind, with
// different thetas.
const std::string kMiMoListed =
    "{model_type: 'mimo_v2_flash', vocab_size: 64, hidden_size: 32, intermediate_size: 48,"
    " moe_intermediate_size: 16, num_hidden_layers: 4, num_attention_heads: 4,"
    " num_key_value_heads: 1, head_dim: 16, v_head_dim: 8, max_position_embeddings: 64,"
    " rms_norm_eps: 1e-5, n_routed_experts: 4, num_experts_per_tok: 2, n_group: 1, topk_group: 1,"
    " norm_topk_prob: true, routed_scaling_factor: 1.5, sliding_window: 5,"
    " attention_value_scale: 0.5,"
    " layer_types: ['sliding_attention', 'full_attention', 'sliding_attention', "
    "'sliding_attention'],"
    " mlp_layer_types: ['dense', 'sparse', 'sparse', 'dense'],"
    " rope_parameters: {full_attention: {rope_type: 'default', rope_theta: 50000,"
    " partial_rotary_factor: 0.5}, sliding_attention: {rope_type: 'default', rope_theta: 2000,"
    " partial_rotary_factor: 0.5}}}";

// Checks the translation into the classic fields one by one, then a built model's shapes, then the
// renamed sink weights, and last the listed layouts that are refused.
TEST(HubLayerLists, MiMoV2FlashListedLayoutReadsOntoItsKeys) {
  auto c = mimov2::MiMoV2FlashConfiguration::decode(json(kMiMoListed));
  // A sliding layer reads as 1 and a full attention layer as 0; in the line below, sparse is 1 and
  // dense is 0.
  EXPECT_EQ(c.hybridLayerPattern, (std::vector<int64_t>{1, 0, 1, 1}));
  EXPECT_EQ(c.moeLayerFreq, (std::vector<int64_t>{0, 1, 1, 0}));
  EXPECT_TRUE(c.addSwaAttentionSinkBias);
  EXPECT_FALSE(c.addFullAttentionSinkBias);
  // The listed window of 5 includes the query itself, so the stored count is 5 - 1 = 4, and
  // attentionWindow() gives the 5 back. Mixing up the two is an error of one position.
  EXPECT_EQ(c.slidingWindowSize, 4);  // the published count, without the query
  EXPECT_EQ(c.attentionWindow(), 5);
  EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-5f);
  // The fixture states neither the selection method nor the scoring function, so these two are
  // defaults.
  EXPECT_EQ(c.topkMethod, "noaux_tc");
  EXPECT_EQ(c.scoringFunc, "sigmoid");
  EXPECT_EQ(c.swaAttentionHeads, 4);
  EXPECT_EQ(c.swaKvHeads, 2);  // the sliding layers hold twice the key/value heads
  EXPECT_EQ(c.swaHeadDim, 16);
  EXPECT_EQ(c.swaVHeadDim, 8);
  EXPECT_FLOAT_EQ(c.ropeTheta, 50000.0f);
  EXPECT_FLOAT_EQ(c.swaRopeTheta, 2000.0f);
  EXPECT_FLOAT_EQ(c.partialRotaryFactor, 0.5f);
  EXPECT_FLOAT_EQ(*c.attentionValueScale, 0.5f);
  mimov2::MiMoV2FlashModel model(c);
  // Layer 0 is sliding with 2 key/value heads of 16, so its projection has 32 rows; layer 1 is
  // full attention with 1 head of 16 and has 16. The 32 columns are the hidden size in both.
  EXPECT_EQ(test_support::shapeOf(model, "model.layers.0.self_attn.k_proj.weight"),
            (std::vector<int>{32, 32}));
  EXPECT_EQ(test_support::shapeOf(model, "model.layers.1.self_attn.k_proj.weight"),
            (std::vector<int>{16, 32}));
  // The sink logits under the name today's tools give them.
  WeightMap weights;
  for (const auto& [name, value] : model.parameterMap()) weights.emplace(name, value);
  // Layer 0 is a sliding layer, so it has this parameter. Extracting takes the old name out of the
  // map, which means its presence after sanitize can only come from the renaming.
  auto sinks = weights.extract("model.layers.0.self_attn.attention_sink_bias");
  weights.emplace("model.layers.0.self_attn.sinks", sinks.mapped());
  auto out = model.sanitize(weights);
  EXPECT_TRUE(out.count("model.layers.0.self_attn.attention_sink_bias"));
  EXPECT_FALSE(out.count("model.layers.0.self_attn.sinks"));

  expectUnknownKind(refusal([] {
                      mimov2::MiMoV2FlashConfiguration::decode(
                          edited(kMiMoListed,
                                 "{layer_types: ['sliding_attention', 'chunked_attention',"
                                 " 'full_attention', 'full_attention']}"));
                    }),
                    "layer_types.1", "chunked_attention");
  // The thetas may differ between the two attention kinds because each has a field of its own, but
  // one partialRotaryFactor serves both. Fractions of 0.5 and 0.25 cannot both be held, so the
  // configuration is refused.
  auto fractions = decodingError([] {
    mimov2::MiMoV2FlashConfiguration::decode(
        edited(kMiMoListed,
               "{rope_parameters: {full_attention: {rope_theta: 50000, partial_rotary_factor: 0.5},"
               " sliding_attention: {rope_theta: 2000, partial_rotary_factor: 0.25}}}"));
  });
  EXPECT_NE(fractions.message().find("partial_rotary_factor"), std::string::npos);
}

TEST(HubLayerLists, MiMoV2FlashValueScaleScalesTheAttentionOutput) {
  // Attention output is linear in the values: scale s gives s times the unscaled output.
  auto scaled = mimov2::MiMoV2FlashConfiguration::decode(json(kMiMoListed));
  auto plain = scaled;
  // The scale is the single difference between the two configurations, so a difference in output
  // can be put down to it.
  plain.attentionValueScale.reset();
  mimov2::MiMoV2FlashAttention a(scaled, true), b(plain, true);
  // Both modules are filled from the same seed, 3, so that they hold the same weights; different
  // seeds would make the comparison below meaningless.
  test_support::randomize(a, 3);
  test_support::randomize(b, 3);
  auto x = mx::random::normal({1, 4, 32}, mx::float32, mx::random::key(5));
  auto outA = a(x, AttentionMaskMode::causal(), nullptr);
  auto outB = b(x, AttentionMaskMode::causal(), nullptr);
  // The 0.5 repeats attention_value_scale from the fixture. A small tolerance is allowed because
  // scaling before or after the sums can round differently.
  EXPECT_LT(test_support::maxDiff(outA, mx::multiply(outB, mx::array(0.5f))), 1e-5f);
}

// ---- weight layouts -------------------------------------------------------------------------

TEST(HubWeightLayouts, Qwen35MoEStacksPerExpertMatrices) {
  // Three experts of width 8 at hidden size 64 fix the shapes of the matrices below: (8, 64) for
  // gate and up, (64, 8) for down.
  auto text = std::string(R"({"model_type": "qwen3_5_moe", "text_config": {)") + kQwen35 +
              R"(, "full_attention_interval": 3, "num_experts": 3, "num_experts_per_tok": 2,
      "moe_intermediate_size": 8,
      "shared_expert_intermediate_size": 8}})";
  auto model = LLMTypeRegistry::shared()->createModel(text, "qwen3_5_moe");
  WeightMap weights;
  const std::string p = "model.language_model.layers.1.mlp.experts.";
  std::vector<mx::array> gates;
  for (int e = 0; e < 3; ++e) {
    // Each gate is filled with its expert's number, so stacking in the wrong order would change
    // the values and not just the names.
    auto gate = mx::full({8, 64}, static_cast<float>(e));
    gates.push_back(gate);
    weights.emplace(p + std::to_string(e) + ".gate_proj.weight", gate);
    weights.emplace(p + std::to_string(e) + ".up_proj.weight", mx::zeros({8, 64}));
    weights.emplace(p + std::to_string(e) + ".down_proj.weight", mx::zeros({64, 8}));
  }
  auto out = model->sanitize(weights);
  // Sanitizing changes the name in two places: model.language_model becomes language_model.model,
  // and the numbered experts become a single switch_mlp entry with the expert as its first axis.
  const std::string stacked = "language_model.model.layers.1.mlp.switch_mlp.";
  ASSERT_TRUE(out.count(stacked + "gate_proj.weight"));
  EXPECT_TRUE(sameArray(out.at(stacked + "gate_proj.weight"), mx::stack(gates)));
  EXPECT_EQ(out.at(stacked + "down_proj.weight").shape(), (mx::Shape{3, 64, 8}));
  EXPECT_FALSE(out.count("language_model.model.layers.1.mlp.experts.0.gate_proj.weight"));
  // An expert missing from the per-expert matrices is named.
  weights.erase(p + "2.up_proj.weight");
  try {
    // Uses the same map as the first call, so it relies on that call having left the per-expert
    // names in place. Eight of the nine matrices remain, and the message has to name the one that
    // is gone.
    model->sanitize(weights);
    ADD_FAILURE() << "stacked without expert 2";
  } catch (const nn::ModuleError& e) {
    EXPECT_NE(std::string(e.what()).find("experts.2.up_proj.weight"), std::string::npos)
        << e.what();
  }
}

// A saved (in, out) pair of H 8, I 4: gate_up_proj [E, H, 2I] is square, so only down_proj
// tells the orientation.
struct SavedExperts {
  // Counting values make each element distinct, so a wrong transpose or a mixed-up column changes
  // the result even where the shape stays the same. Here E is 2 and 2I equals H at 8.
  mx::array gateUp = mx::reshape(mx::arange(0.0f, 128.0f), {2, 8, 8});  // [E, H, 2I]
  mx::array down = mx::reshape(mx::arange(0.0f, 64.0f), {2, 4, 8});     // [E, I, H]
};

TEST(HubWeightLayouts, GPTOSSSavedExpertsAreReadInTheirOwnOrientation) {
  const std::string p = "model.layers.0.mlp.experts.";
  SavedExperts saved;
  nn::WeightMap weights = {{p + "gate_up_proj", saved.gateUp},
                           {p + "gate_up_proj_bias", mx::zeros({2, 8})},
                           {p + "down_proj", saved.down},
                           {p + "down_proj_bias", mx::zeros({2, 8})}};
  // The order matters: orientation first turns the saved (in, out) matrices into the published
  // (out, in) form, and the conversion then splits gate_up_proj into gate and up on that
  // assumption.
  auto out = gptoss::convertPublishedCheckpoint(gptoss::orientSavedExperts(weights, 8, 4));
  // Gate is the even columns of the saved matrix, each as (out, in): [E, I, H].
  auto gate = mx::swapaxes(mx::slice(saved.gateUp, {0, 0, 0}, {2, 8, 8}, {1, 1, 2}), 1, 2);
  // Up takes the odd columns 1, 3, 5 and 7, where gate takes 0, 2, 4 and 6. Each slice is [2, 8,
  // 4] and becomes [2, 4, 8] once its last two axes are swapped.
  auto up = mx::swapaxes(mx::slice(saved.gateUp, {0, 0, 1}, {2, 8, 8}, {1, 1, 2}), 1, 2);
  EXPECT_TRUE(sameArray(out.at(p + "gate_proj.weight"), gate));
  EXPECT_TRUE(sameArray(out.at(p + "up_proj.weight"), up));
  EXPECT_TRUE(sameArray(out.at(p + "down_proj.weight"), mx::swapaxes(saved.down, 1, 2)));
  // A published pair ([E, 2I, H], [E, H, I]) of the same sizes passes as it is.
  nn::WeightMap published = {{p + "gate_up_proj", saved.gateUp},
                             {p + "down_proj", mx::swapaxes(saved.down, 1, 2)}};
  // gate_up_proj is the very same array as in the saved case, yet it must stay untouched here,
  // because down_proj as [2, 8, 4] has the published shape.
  auto kept = gptoss::orientSavedExperts(published, 8, 4);
  EXPECT_TRUE(sameArray(kept.at(p + "gate_up_proj"), saved.gateUp));
  EXPECT_TRUE(sameArray(kept.at(p + "down_proj"), mx::swapaxes(saved.down, 1, 2)));
  // Unambiguous sizes (H 8, I 8): gate_up [E, 8, 16] alone says saved.
  nn::WeightMap wide = {{p + "gate_up_proj", mx::zeros({2, 8, 16})},
                        {p + "down_proj", mx::zeros({2, 8, 8})}};
  EXPECT_EQ(gptoss::orientSavedExperts(wide, 8, 8).at(p + "gate_up_proj").shape(),
            (mx::Shape{2, 16, 8}));
}

// The hidden size is 8 throughout. In the first case gate_up_proj [8, 4] reads as saved, but
// down_proj [8, 2] as published. In the second, gate_up_proj has a side of 6 where both
// orientations need 8. In the third it is square and there is no down_proj to settle the question,
// so the absent matrix is named.
TEST(HubWeightLayouts, GPTOSSPairsThatFitNoOrientationAreRefused) {
  const std::string p = "model.layers.0.mlp.experts.";
  struct Case {
    nn::WeightMap weights;
    int intermediate;
    std::string named;
  };
  for (auto& c : std::vector<Case>{
           // H 8, I 2: a saved gate_up_proj beside a published down_proj.
           {{{p + "gate_up_proj", mx::zeros({2, 8, 4})}, {p + "down_proj", mx::zeros({2, 8, 2})}},
            2,
            p + "down_proj"},
           {{{p + "gate_up_proj", mx::zeros({2, 6, 8})}, {p + "down_proj", mx::zeros({2, 4, 8})}},
            4,
            p + "gate_up_proj"},
           {{{p + "gate_up_proj", mx::zeros({2, 8, 8})}}, 4, p + "down_proj"}}) {
    try {
      gptoss::orientSavedExperts(c.weights, 8, c.intermediate);
      ADD_FAILURE() << "accepted a pair naming " << c.named;
    } catch (const nn::ModuleError& e) {
      // Matching the full tensor name checks that the message points at the matrix that does not
      // fit, not merely at the pair or the layer.
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corlith
