// Tiny "qwen3_5_text", "qwen3_5" (nested config, vision keys) and "qwen3_5_moe" (packed
// experts) folders (scripts/oracle/tiny_qwen35.py), 4-bit and float, against transformers'
// Qwen3.5 logits for a 16-token prompt; chunked prefill then one-token decoding against the
// full forward; the fused input projections of the 4-bit folders.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <algorithm>
#include <map>

#include "models/hybrid/qwen35.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/mtp_speculative_token_iterator.h"
#include "runtime/generation/speculative_decoding_telemetry.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/layers/switch_linear.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
using test_models::promptArray;

const std::filesystem::path& dataFolder() {
  static const auto path = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/qwen35/data";
  return path;
}

std::vector<std::string> folderNames() {
  return test_models::recipeNames(dataFolder() / "recipes.json");
}

test_models::ReferenceLogits reference(const std::string& name) {
  return test_models::readReferenceLogits(dataFolder() / name / "reference_logits.json");
}

mx::array row(const mx::array& logits) { return mx::take(logits, 0, 0); }

// The text model inside any of the three classes.
Qwen35TextModel& textModel(LanguageModel& model) {
  if (auto* wrapper = dynamic_cast<Qwen35Model*>(&model)) return *wrapper->languageModel;
  return dynamic_cast<Qwen35TextModel&>(model);
}

class TinyQwen35 : public ::testing::TestWithParam<std::string> {};

TEST_P(TinyQwen35, QuantizedFolderMatchesOracle) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  const std::string type = loaded.baseConfiguration.modelType;
  if (type == "qwen3_5_text") {
    EXPECT_TRUE(dynamic_cast<Qwen35TextModel*>(loaded.model.get()));
  }
  if (type == "qwen3_5") {
    EXPECT_EQ(loaded.model->typeName(), "Qwen35Model");
  }
  if (type == "qwen3_5_moe") {
    ASSERT_TRUE(dynamic_cast<Qwen35MoEModel*>(loaded.model.get()));
    // The packed experts were split into the (float) switch layers.
    auto* moe =
        dynamic_cast<Qwen35SparseMoeBlock*>(textModel(*loaded.model).model->layers[1]->mlp.get());
    ASSERT_TRUE(moe);
    EXPECT_EQ(moe->switchMlp->gateProj->weight.shape(), (mx::Shape{4, 32, 64}));
  }
  auto logits = loaded.model->callAsFunction(promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(row(logits), ref.logits), 1e-4f);
}

TEST_P(TinyQwen35, FloatFolderMatchesOracle) {
  test_models::expectFloatTwinMatchesReference(dataFolder() / GetParam());
}

// The decode steps run the compiled segment step (fused projections included on these 4-bit
// folders); they must continue the prefill exactly as the full forward does.
TEST_P(TinyQwen35, PrefillThenDecodeEqualsFullForward) {
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  test_models::expectPrefillThenDecodeEqualsFullForward(model, reference(GetParam()).prompt, 1);
  auto& text = textModel(*loaded.model);
  EXPECT_EQ(text.model->compiledSegments->compiledCount(),
            static_cast<int>(text.model->decodeSegments.size()));
  EXPECT_TRUE(text.model->layers[0]->linearAttn->fusedInputProjection.isPrepared());
}

// Greedy generation through the engine with plain and quantized attention caches follows the
// argmax of the full forward.
TEST_P(TinyQwen35, GreedyGenerationFollowsTheFullForward) {
  test_models::expectGreedyGenerationFollowsFullForward(dataFolder() / GetParam(), 4);
}

// Converting the float folder writes this model's own layout (conv [C, K, 1], shifted norms,
// split experts); reloading it must not convert again.
TEST_P(TinyQwen35, ConvertedFolderReloadsAsConverted) {
  test_models::expectConvertedFolderReloadsAsConverted(dataFolder() / GetParam());
}

INSTANTIATE_TEST_SUITE_P(Folders, TinyQwen35, ::testing::ValuesIn(folderNames()),
                         [](const auto& info) { return info.param; });

// A stateless drafter whose one-token blocks propose a fixed token, so that most rounds are
// rejected and the target rewinds one position through its linear layers' checkpoints.
class FixedTokenDrafter : public MTPDrafterModel {
 public:
  explicit FixedTokenDrafter(int token) : token_(token) {}
  mx::array draftBlock(LanguageModel&, const mx::array&, const mx::array& lastHidden,
                       const MTPSharedKV& sharedKV, const std::optional<mx::array>&, int64_t,
                       int64_t blockSize, LogitSampler&) override {
    EXPECT_EQ(lastHidden.shape(-1), 64);
    EXPECT_TRUE(sharedKV.count("full_attention"));
    ++calls;
    return mx::full({1, static_cast<int>(blockSize - 1)}, token_, mx::int32);
  }
  int calls = 0;

 private:
  int token_;
};

// Speculative decoding through the engine's MTP iterator against plain greedy decoding: the
// emitted drafter state, the checkpoints of the verification calls and the native rewind of
// one rejected position keep the output exact.
TEST_P(TinyQwen35, SpeculativeDecodingRewindsNatively) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  std::vector<int> prompt(ref.prompt.begin(), ref.prompt.begin() + 8);
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 10;
  auto input = [&] { return LMInput(mx::array(prompt.data(), {8}, mx::int32)); };
  TokenIterator plain(input(), loaded.model, std::nullopt, std::nullopt, parameters);
  std::vector<int> expected;
  while (auto token = plain.next()) expected.push_back(*token);
  // The most frequent token of the plain output is accepted in some rounds; a token it never
  // holds is rejected in every round, each rejection rewound.
  std::map<int, int> counts;
  for (int t : expected) ++counts[t];
  int frequent = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                   return a.second < b.second;
                 })->first;
  int absent = 0;
  while (counts.count(absent)) ++absent;
  for (int proposal : {frequent, absent}) {
    SCOPED_TRACE(proposal == absent ? "always rejected" : "sometimes accepted");
    auto drafter = std::make_shared<FixedTokenDrafter>(proposal);
    MTPSpeculativeTokenIterator speculative(input(), loaded.model, drafter, std::nullopt,
                                            parameters, 2);
    std::vector<int> got;
    while (auto token = speculative.next()) got.push_back(*token);
    speculative.finalizeGeneration();
    mx::synchronize();
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(speculative.isPassthrough());
    auto telemetry = speculative.speculativeDecodingTelemetry();
    ASSERT_NE(telemetry, nullptr);
    EXPECT_GT(drafter->calls, 0);
    if (proposal == absent)
      EXPECT_EQ(telemetry->acceptedDraftTokenCount, 0);
    else
      EXPECT_GT(telemetry->acceptedDraftTokenCount, 0);
  }
}

// ---- fused input projections ------------------------------------------------------------

TEST(Qwen35FusedProjection, PreparedOnLoadDroppedByNewProjectionWeights) {
  if (!layers::qwen35FourGDNEnabled()) GTEST_SKIP() << "MLX_QWEN_FOUR_GDN is off in this run";
  auto loaded = loadTextModel(dataFolder() / "qwen35_text");
  auto& model = dynamic_cast<Qwen35TextModel&>(*loaded.model);
  auto prompt = promptArray(reference("qwen35_text").prompt);
  auto& net0 = *model.model->layers[0]->linearAttn;
  auto& net2 = *model.model->layers[2]->linearAttn;
  ASSERT_TRUE(net0.fusedInputProjection.isPrepared());
  EXPECT_TRUE(net0.prepareFusedInputProjection());  // a ready cache answers again
  // The four projections are row views of the fused weights.
  EXPECT_EQ(net0.inProjZ->weight.shape(0), 64);
  auto fused = model.callAsFunction(prompt, {});
  // The fused and the four separate products sum in different orders: float32 rounding only.
  const float rounding = 3e-6f;

  // New weights for in_proj_z of layer 0: that net falls back to its four projections.
  model.update(nn::WeightMap{{"model.layers.0.linear_attn.in_proj_z.weight", net0.inProjZ->weight}},
               nn::UpdateVerification{.allModelKeysSet = false});
  EXPECT_FALSE(net0.fusedInputProjection.isPrepared());
  EXPECT_TRUE(net2.fusedInputProjection.isPrepared());
  // An update of other weights leaves the fusion alone.
  model.update(nn::WeightMap{{"model.layers.2.linear_attn.out_proj.weight", net2.outProj->weight}},
               nn::UpdateVerification{.allModelKeysSet = false});
  EXPECT_TRUE(net2.fusedInputProjection.isPrepared());
  EXPECT_LT(maxAbsDifference(model.callAsFunction(prompt, {}), fused), rounding);

  // A failed update still drops it.
  EXPECT_THROW(
      model.update(nn::WeightMap{{"model.layers.2.linear_attn.in_proj_a.weight", mx::zeros({3})}},
                   nn::UpdateVerification{.allModelKeysSet = false}),
      nn::ModuleError);
  EXPECT_FALSE(net2.fusedInputProjection.isPrepared());

  model.prepare();
  EXPECT_TRUE(net0.fusedInputProjection.isPrepared());
  EXPECT_TRUE(net2.fusedInputProjection.isPrepared());
  // Replacing a projection module drops it too.
  model.replaceModule("model.layers.0.linear_attn.in_proj_b", net0.inProjB);
  EXPECT_FALSE(net0.fusedInputProjection.isPrepared());
  EXPECT_LT(maxAbsDifference(model.callAsFunction(prompt, {}), fused), rounding);
}

// A one-token trace compiled over the fused projection follows the fusion being dropped and
// rebuilt: every step equals the general path.
TEST(Qwen35FusedProjection, DecodeStepsFollowTheFusionState) {
  auto loaded = loadTextModel(dataFolder() / "qwen35_text");
  auto& model = dynamic_cast<Qwen35TextModel&>(*loaded.model);
  auto& layer = *model.model->layers[0];
  auto prompt = promptArray(reference("qwen35_text").prompt);
  auto cache = model.newCache(nullptr);
  model.callAsFunction(mx::slice(prompt, {0, 0}, {1, 8}), cache);
  auto& mamba = dynamic_cast<MambaCache&>(*cache[0]);
  auto step = [&](int position) {
    auto h = (*model.model->embedTokens)(mx::slice(prompt, {0, position}, {1, position + 1}));
    auto copy = std::dynamic_pointer_cast<MambaCache>(mamba.copy());
    auto general = layer.generalLinearLayer(h, std::nullopt, copy.get(), std::nullopt);
    auto fast = layer(h, AttentionMaskMode::none(), std::nullopt, &mamba);
    EXPECT_LT(maxAbsDifference(fast, general), 1e-5f) << "position " << position;
    EXPECT_LT(maxAbsDifference(*mamba[1], *(*copy)[1]), 1e-5f) << "position " << position;
  };
  step(8);
  layer.linearAttn->childReplaced("in_proj_qkv");
  ASSERT_FALSE(layer.linearAttn->fusedInputProjection.isPrepared());
  step(9);
  // The trace reads three arrays fewer now: traced again, unfused.
  EXPECT_EQ(layer.compiledLinearLayer.traceCount(), 2);
  model.prepare();
  ASSERT_TRUE(layer.linearAttn->fusedInputProjection.isPrepared());
  step(10);
  EXPECT_EQ(layer.compiledLinearLayer.traceCount(), 2);
}

TEST(Qwen35FusedProjection, DisabledOrFloatLayersStaySeparate) {
  auto loaded = loadTextModel(dataFolder() / "qwen35_text");
  auto& net = *dynamic_cast<Qwen35TextModel&>(*loaded.model).model->layers[0]->linearAttn;
  net.fusedInputProjection.invalidate();
  net.fusedInputProjectionEnabled = false;
  EXPECT_FALSE(net.prepareFusedInputProjection());
  EXPECT_FALSE(net.fusedInputProjection.isPrepared());

  test_support::ScratchFolder scratch;
  test_models::writeFloatTwin(dataFolder() / "qwen35_text", scratch / "float");
  auto plain = loadTextModel(scratch / "float");
  auto& floatNet = *dynamic_cast<Qwen35TextModel&>(*plain.model).model->layers[0]->linearAttn;
  EXPECT_FALSE(floatNet.prepareFusedInputProjection());
  EXPECT_EQ(floatNet.fusedInputProjection.state(),
            layers::FusedQuantizedLinearProjectionCache::State::ineligible);
}

// Run by ctest a second time with MLX_QWEN_FOUR_GDN=off (tests/qwen35/CMakeLists.txt).
TEST(Qwen35FusedProjection, OperatorSwitchOffReportsNotReady) {
  if (layers::qwen35FourGDNEnabled()) GTEST_SKIP() << "runs with MLX_QWEN_FOUR_GDN=off";
  auto loaded = loadTextModel(dataFolder() / "qwen35_text");
  auto& model = dynamic_cast<Qwen35TextModel&>(*loaded.model);
  for (auto& layer : model.model->layers)
    if (layer->linearAttn) {
      EXPECT_FALSE(layer->linearAttn->fusedInputProjectionEnabled);
      EXPECT_FALSE(layer->linearAttn->prepareFusedInputProjection());
    }
  auto ref = reference("qwen35_text");
  EXPECT_LT(maxAbsDifference(row(model.callAsFunction(promptArray(ref.prompt), {})), ref.logits),
            1e-4f);
}

}  // namespace
}  // namespace corlith
