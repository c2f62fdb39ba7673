// Loaded models keep their Linear and Embedding weights as stored (float16/bfloat16) and compute
// in float32: which parameters stay half, that the logits and greedy tokens are the float32-cast
// copy's, that quantizing and LoRA/DoRA wrapping a kept weight give what they gave on the cast
// weight, and, with the real SmolLM2 folder, 24 greedy tokens equal to its float32-cast copy's.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/adapters/dora_linear.h"
#include "runtime/adapters/lora_linear.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/precision.h"
#include "runtime/nn/quantize.h"
#include "runtime/nn/value_and_grad.h"
#include "support/model_folder.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

// The float twin of a committed tiny folder with every array stored in `type`.
void writeHalfFolder(const std::string& name, mx::Dtype type,
                     const test_support::ScratchFolder& scratch,
                     const std::filesystem::path& target) {
  // The twin gets a subfolder of its own because callers put the target in the same scratch
  // folder. It has to stay there until the half copy is written, since MLX reads loaded arrays
  // lazily.
  auto twin = scratch / "twin";
  test_models::writeFloatTwin(test_models::tinyFolder(name), twin);
  auto [arrays, metadata] = mx::load_safetensors((twin / "model.safetensors").string());
  test_support::ArrayMap half;
  // Norm weights and biases are cast along with the rest, so any float32 parameter found after
  // loading was cast by the loader.
  for (auto& [key, a] : arrays) half.emplace(key, mx::astype(a, type));
  std::filesystem::create_directories(target);
  test_support::writeModelFolder(target, half);
  std::filesystem::copy_file(twin / "config.json", target / "config.json");
}

// Gives the reference model the tests compare against. It casts every parameter whatever its type,
// so it suits only models that are not quantized: packed integer weights would be turned into
// floats. Evaluating at the end does the casts here once, not as part of the first forward.
void castToFloat32(nn::Module& model) {
  nn::NamedArrays cast;
  for (auto& [key, a] : model.parameters()) cast.emplace_back(key, mx::astype(a, mx::float32));
  model.update(cast);
  nn::evalParameters(model);
}

std::vector<int> greedy(const std::shared_ptr<LanguageModel>& model, const std::vector<int>& prompt,
                        int count) {
  GenerateParameters parameters;
  // With temperature 0 the tokens follow from the logits alone, so two models can be compared
  // without fixing a seed.
  parameters.temperature = 0;
  parameters.maxTokens = count;
  mx::array ids(prompt.data(), {static_cast<int>(prompt.size())}, mx::int32);
  TokenIterator it(LMInput(ids), model, std::optional<KVCacheList>(), std::nullopt, parameters);
  std::vector<int> out;
  while (auto t = it.next()) out.push_back(*t);
  return out;
}

// Compares the exact type, because adapter layers derive from Linear and a dynamic_cast would
// accept them as well.
bool isPlainLayer(const nn::Module& m) {
  return typeid(m) == typeid(nn::Linear) || typeid(m) == typeid(nn::Embedding);
}

struct FolderCase {
  const char* name;
  mx::Dtype type;
};

// Tied and untied heads, q/k/v biases (qwen2), both half dtypes.
const FolderCase kFolders[] = {{"llama_tied", mx::float16},
                               {"qwen2_untied", mx::bfloat16},
                               {"mistral_untied", mx::float16},
                               {"qwen3_tied_yarn_rope", mx::bfloat16}};

TEST(HalfWeightLoading, PlainWeightsStayAsStoredAndTheModelComputesAsItsFloat32Copy) {
  // The expected types and counts below are derived from this switch, so the test holds with half
  // weights kept or not.
  const bool keep = nn::keepsHalfPrecisionWeights();
  for (const auto& c : kFolders) {
    SCOPED_TRACE(c.name);
    test_support::ScratchFolder scratch;
    writeHalfFolder(c.name, c.type, scratch, scratch / "half");
    auto kept = loadTextModel(scratch / "half").model;
    // Loaded from the same folder and then cast in full, so the two models differ only in how
    // their weights are stored.
    auto cast = loadTextModel(scratch / "half").model;
    castToFloat32(*cast);

    // Collects the parameter names that may stay half. Biases and the weights of other layers are
    // not among them and must come out as float32.
    std::set<std::string> plainWeights;
    for (auto& [path, module] : kept->namedModules())
      if (isPlainLayer(*module)) plainWeights.insert(path + ".weight");
    ASSERT_FALSE(plainWeights.empty());
    int halfCount = 0;
    for (auto& [key, a] : kept->parameters()) {
      const bool plain = plainWeights.count(key) > 0;
      EXPECT_EQ(a.dtype(), plain && keep ? c.type : mx::float32) << key;
      halfCount += a.dtype() == c.type;
    }
    // The loop above sees only parameters that are listed; the count also catches a plain layer
    // whose weight is missing from the list.
    EXPECT_EQ(halfCount, keep ? static_cast<int>(plainWeights.size()) : 0);
    for (auto& [path, module] : kept->namedModules()) {
      if (auto* linear = dynamic_cast<nn::Linear*>(module.get()); linear && isPlainLayer(*module)) {
        EXPECT_EQ(linear->halfWeightKept, keep) << path;
      }
      if (auto* embedding = dynamic_cast<nn::Embedding*>(module.get());
          embedding && isPlainLayer(*module)) {
        EXPECT_EQ(embedding->halfWeightKept, keep) << path;
      }
    }

    auto ref = test_models::referenceLogits(c.name);
    auto batch = mx::array(ref.prompt.data(), {1, static_cast<int>(ref.prompt.size())}, mx::int32);
    auto a = kept->callAsFunction(batch, {});
    auto b = cast->callAsFunction(batch, {});
    EXPECT_EQ(a.dtype(), mx::float32);
    // Whole-prompt logits may differ by rounding, hence a tolerance here and an exact comparison
    // only for the single token below.
    EXPECT_LT(test_models::maxAbsDifference(a, b), 1e-5f);
    // One row of a prompt is a decode-sized product: bitwise the float32 copy's.
    auto one = mx::array(ref.prompt.data(), {1, 1}, mx::int32);
    EXPECT_TRUE(
        mx::array_equal(kept->callAsFunction(one, {}), cast->callAsFunction(one, {})).item<bool>());
    EXPECT_EQ(greedy(kept, ref.prompt, 12), greedy(cast, ref.prompt, 12));
  }
}

// Over the size limit nothing is cast and nothing marked: the model computes in half precision
// as before, lookups included; under it the lookups start in float32.
TEST(HalfWeightLoading, AModelOverTheLimitStaysHalfThroughout) {
  // The small limit lies below even the 16 bytes of the bias, so the model is over it whether or
  // not weights are kept; the large one is far above the total.
  for (std::size_t limit : {std::size_t{8}, std::size_t{1} << 30}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    struct Tree : nn::Module {
      nn::ModulePtr embed, norm;
      Tree() {
        registerModule(
            "embed", embed,
            std::make_shared<nn::Embedding>(mx::astype(mx::random::normal({10, 8}), mx::float16)));
        registerModule(
            "norm", norm,
            std::make_shared<nn::Linear>(mx::astype(mx::random::normal({8, 8}), mx::float16),
                                         mx::astype(mx::ones({8}), mx::float16)));
      }
    } tree;
    const bool under = limit > 8;
    const bool keep = nn::keepsHalfPrecisionWeights();
    // The bias alone (16 bytes) when the weights are kept, else the weights too.
    const std::size_t toCast = keep ? 16u : 16u + 160u + 128u;
    EXPECT_EQ(nn::upcastHalfPrecisionParameters(tree, limit), under ? toCast : 0u);
    auto& embed = dynamic_cast<nn::Embedding&>(*tree.embed);
    EXPECT_EQ(embed.halfWeightKept, under && keep);
    // With a kept weight the lookup result is float32 although the weight, checked next, is still
    // float16: the cast is applied to what is looked up, not to the table.
    EXPECT_EQ(embed(mx::array({1, 2})).dtype(), under ? mx::float32 : mx::float16);
    EXPECT_EQ(embed.weight.dtype(), under && !keep ? mx::float32 : mx::float16);
  }
}

// ---- layers on a kept weight: what the float32-cast weight gave --------------------------------

struct Layers : nn::Module {
  // The last dimensions, 64, 64 and 96, are multiples of the quantization group size 32, as MLX
  // requires. One linear layer has a bias and the other has none.
  nn::ModulePtr embed, proj, head;
  // The random draws come in a fixed order, so two instances built after the same seed hold equal
  // weights.
  Layers(mx::Dtype type) {
    registerModule("embed", embed,
                   std::make_shared<nn::Embedding>(mx::astype(mx::random::normal({48, 64}), type)));
    registerModule("proj", proj,
                   std::make_shared<nn::Linear>(mx::astype(mx::random::normal({96, 64}), type),
                                                mx::random::normal({96})));
    registerModule(
        "head", head,
        std::make_shared<nn::Linear>(mx::astype(mx::random::normal({40, 96}), type), std::nullopt));
  }
};

// Equal sizes and every key of one found in the other mean the same set of names. Types are
// compared separately because array_equal promotes its arguments and would accept equal values of
// different types. The fatal checks leave only this helper, and the calling test goes on.
void expectSameParameters(const nn::Module& a, const nn::Module& b) {
  auto pa = a.parameterMap();
  auto pb = b.parameterMap();
  ASSERT_EQ(pa.size(), pb.size());
  for (auto& [key, x] : pa) {
    ASSERT_TRUE(pb.count(key)) << key;
    EXPECT_EQ(x.dtype(), pb.at(key).dtype()) << key;
    EXPECT_TRUE(mx::array_equal(x, pb.at(key)).item<bool>()) << key;
  }
}

TEST(HalfWeightLayers, QuantizingAKeptWeightEqualsQuantizingItsFloat32Cast) {
  // With the switch off no weight is kept, and both sides would be float32 from the start.
  if (!nn::keepsHalfPrecisionWeights()) GTEST_SKIP() << "CORLITH_HALF_WEIGHTS=0";
  for (mx::Dtype type : {mx::float16, mx::bfloat16})
    for (const nn::QuantizationSpec& recipe :
         {nn::QuantizationSpec{32, 4, "affine"}, nn::QuantizationSpec{32, 8, "affine"},
          nn::QuantizationSpec{32, 4, "mxfp4"}}) {
      SCOPED_TRACE(std::to_string(recipe.bits) + " bits " + recipe.mode);
      mx::random::seed(5);
      Layers kept(type);
      nn::upcastHalfPrecisionParameters(kept);  // marks the weights it keeps
      // Seeded again so that the second model draws the same weights as the first.
      mx::random::seed(5);
      Layers cast(type);
      castToFloat32(cast);
      nn::quantize(kept, recipe);
      nn::quantize(cast, recipe);
      expectSameParameters(kept, cast);
      auto x = mx::random::normal({3, 64});
      // Taken after quantizing, so that the references are to the layers as quantize left them.
      auto& keptProj = dynamic_cast<nn::Linear&>(*kept.proj);
      auto& castProj = dynamic_cast<nn::Linear&>(*cast.proj);
      EXPECT_TRUE(mx::array_equal(keptProj(x), castProj(x)).item<bool>());
    }
}

TEST(HalfWeightLayers, LoRAAndDoRAOnAKeptWeightEqualTheirFloat32Cast) {
  if (!nn::keepsHalfPrecisionWeights()) GTEST_SKIP() << "CORLITH_HALF_WEIGHTS=0";
  for (mx::Dtype type : {mx::float16, mx::bfloat16}) {
    auto w = mx::astype(mx::random::normal({24, 40}), type);
    auto bias = mx::random::normal({24});
    nn::Linear kept(w, bias);
    // Zero bytes to cast: the bias is float32 already and the weight is kept. The call is still
    // needed, since it marks the weight.
    EXPECT_EQ(nn::upcastHalfPrecisionParameters(kept), 0u);
    // Fatal, because without a kept weight the comparisons below would say nothing.
    ASSERT_TRUE(kept.halfWeightKept);
    nn::Linear cast(mx::astype(w, mx::float32), bias);
    auto x = mx::random::normal({5, 40});
    for (bool dora : {false, true}) {
      SCOPED_TRACE(dora ? "DoRA" : "LoRA");
      mx::random::seed(9);
      auto a = dora ? DoRALinear::from(kept, 4, 2.0f, 0.0f) : LoRALinear::from(kept, 4, 2.0f, 0.0f);
      // Seeded anew before each wrap, so both adapters start from the same random low-rank
      // matrices.
      mx::random::seed(9);
      auto b = dora ? DoRALinear::from(cast, 4, 2.0f, 0.0f) : LoRALinear::from(cast, 4, 2.0f, 0.0f);
      expectSameParameters(*a, *b);
      // A non-zero low-rank term, the same in both.
      auto update = nn::NamedArrays{{"lora_b", mx::random::normal({4, 24})}};
      a->update(update, nn::UpdateVerification::none());
      b->update(update, nn::UpdateVerification::none());
      auto& la = dynamic_cast<nn::Linear&>(*a);
      auto& lb = dynamic_cast<nn::Linear&>(*b);
      auto ya = la(x);
      EXPECT_EQ(ya.dtype(), mx::float32);
      EXPECT_TRUE(mx::array_equal(ya, lb(x)).item<bool>());
      // Training the adapter: gradients flow as on the cast weight.
      auto loss = [&](nn::Module& m, const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::sum(mx::square(dynamic_cast<nn::Linear&>(m)(in[0])))};
      };
      auto [va, ga] = nn::valueAndGrad(*a, loss)({x});
      auto [vb, gb] = nn::valueAndGrad(*b, loss)({x});
      EXPECT_EQ(va[0].item<float>(), vb[0].item<float>());
      ASSERT_EQ(ga.size(), gb.size());
      // With the sizes equal, looking up each name also proves that both sides train the same
      // parameters; a missing one would throw.
      for (auto& [key, g] : ga) EXPECT_TRUE(mx::array_equal(g, gb.at(key)).item<bool>()) << key;
    }
  }
}

// ---- the real model -------------------------------------------------------------------------

std::filesystem::path smollm2Folder() {
  // The variable wins over the default location, and its value is taken as it is.
  if (const char* dir = std::getenv("CORLITH_SMOLLM2_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache/corlith/models/smollm2-135m-instruct";
}

TEST(HalfWeightRealModel, SmolLM2GreedyTokensEqualItsFloat32Copy) {
  auto folder = smollm2Folder();
  if (!std::filesystem::exists(folder / "model.safetensors"))
    GTEST_SKIP() << "no model folder at " << folder;
  auto kept = loadTextModel(folder).model;
  auto cast = loadTextModel(folder).model;
  castToFloat32(*cast);
  // Guards against an empty comparison: if the folder held no half weights, both models would be
  // float32 and agree trivially.
  if (nn::keepsHalfPrecisionWeights()) {
    int half = 0;
    for (auto& [key, a] : kept->parameters()) half += nn::isHalfPrecision(a.dtype());
    EXPECT_GT(half, 0);
  }
  std::vector<int> prompt;
  // Spreads 40 different ids over 1 to 9000 without a tokenizer: i = 0 gives 1, i = 23 gives 8948,
  // and i = 24 wraps round to 337.
  for (int i = 0; i < 40; ++i) prompt.push_back(1 + (i * 389) % 9000);
  auto a = greedy(kept, prompt, 24);
  // Two runs that both stopped early could still be equal, so the length is checked first.
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a, greedy(cast, prompt, 24));
}

}  // namespace
