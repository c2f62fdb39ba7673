// PEFT adapter folders: parity with the `peft` package's adapted logits on a tiny Llama, the
// refused kinds, and the renaming of PEFT's tensor names.
#include "runtime/adapters/peft_import.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "lora_test_support.h"
#include "platform/json/json.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

mx::array referenceLogits(const std::filesystem::path& file, std::vector<int>& prompt) {
  auto json = readJSON5File(file);
  for (size_t i = 0; i < json["prompt"].size(); ++i)
    prompt.push_back(static_cast<int>(json["prompt"][i].asInt()));
  std::vector<float> values;
  const auto& rows = json["logits"];
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      values.push_back(static_cast<float>(rows[i][j].asDouble()));
  return mx::array(values.data(),
                   {1, static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
}

TEST(PEFTImport, AdaptedLogitsMatchPEFT) {
  test_support::ScratchFolder scratch;
  auto model = lora_test::tinyModel("llama_tied", false, scratch);
  std::vector<int> prompt;
  auto expected = referenceLogits(lora_test::dataFolder() / "peft_llama_logits.json", prompt);
  auto container = LoRAContainer::fromPEFT(lora_test::dataFolder() / "peft_llama", 2);
  EXPECT_EQ(container.configuration.loraParameters.rank, 4);
  EXPECT_EQ(container.configuration.loraParameters.scale, 2.0f);
  EXPECT_EQ(container.configuration.loraParameters.keys,
            (std::vector<std::string>{"mlp.down_proj", "self_attn.q_proj", "self_attn.v_proj"}));
  EXPECT_EQ(container.parameters.at("model.layers.1.mlp.down_proj.lora_a").shape(),
            (mx::Shape{96, 4}));
  auto plain = model->callAsFunction(lora_test::tokens(prompt), {});
  EXPECT_GT(lora_test::maxDiff(plain, expected), 1e-2f);
  load(*model, container);
  float difference =
      lora_test::maxDiff(model->callAsFunction(lora_test::tokens(prompt), {}), expected);
  RecordProperty("max_abs_difference", ::testing::PrintToString(difference));
  EXPECT_LT(difference, 1e-4f);
}

TEST(PEFTImport, RefusesOtherKindsBeforeReadingWeights) {
  test_support::ScratchFolder scratch;
  struct Case {
    std::string config, text;
  } cases[] = {
      {R"({"peft_type": "ia3", "target_modules": ["k_proj"]})",
       "PEFT adapter type ia3 (only LORA is supported)"},
      {R"({"peft_type": "LORA", "r": 4, "lora_alpha": 8, "target_modules": [], "use_dora": true})",
       "PEFT LORA with use_dora=true"},
  };
  for (const auto& c : cases) {
    test_support::writeText(scratch / "adapter_config.json", c.config);
    try {
      LoRAContainer::fromPEFT(scratch.path(), 2);
      ADD_FAILURE() << c.config;
    } catch (const ModelAdapterError& e) {
      EXPECT_EQ(e.caseName(), "unsupportedAdapterType");
      EXPECT_EQ(e.message(), c.text);
    }
  }
  // Accepted in any letter case, and without the optional keys; then the weight file is read.
  test_support::writeText(
      scratch / "adapter_config.json",
      R"({"peft_type": "Lora", "r": 4, "lora_alpha": 8, "target_modules": ["q_proj"]})");
  EXPECT_THROW(LoRAContainer::fromPEFT(scratch.path(), 2), Error);
  auto peft = PEFTAdapterConfiguration::decode(
      parseJSON(R"({"r": 2, "lora_alpha": 4, "target_modules": []})"));
  EXPECT_EQ(peft.peftType, "LORA");
  EXPECT_EQ(peft.loraDropout, 0.0f);
  EXPECT_FALSE(peft.useDora);

  struct Refused {
    std::string config, path, description;
  } refused[] = {
      {R"({"r": 2, "lora_alpha": 4, "target_modules": [], "lora_dropout": 1.0})", "lora_dropout",
       "PEFT LoRA dropout must be in the range [0, 1)"},
      {R"({"r": 0, "lora_alpha": 4, "target_modules": []})", "r", "r must be positive; received 0"},
  };
  for (const auto& r : refused) {
    try {
      PEFTAdapterConfiguration::decode(parseJSON(r.config));
      ADD_FAILURE() << r.config;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), r.path);
      EXPECT_EQ(e.description(), r.description);
    }
  }
  EXPECT_THROW(PEFTAdapterConfiguration::decode(parseJSON(R"({"r": 2, "lora_alpha": 4})")),
               DecodingError);
}

TEST(PEFTImport, RenamesFactorsAndDerivesLayerPaths) {
  auto a = mx::zeros({4, 64});
  auto b = mx::zeros({48, 4});
  nn::WeightMap weights = {
      {"base_model.model.model.layers.12.self_attn.v_proj.lora_A.weight", a},
      {"base_model.model.model.layers.12.self_attn.v_proj.lora_B.weight", b},
      {"base_model.model.model.layers.3.self_attn.v_proj.lora_A.weight", a},
      {"model.layers.0.mlp.up_proj.lora_B.weight", b},
      {"base_model.model.lm_head.lora_A.weight", a},
      {"base_model.model.model.embed_tokens.weight", a},
      {"base_model.model.model.layers.1.mlp.up_proj.lora_a.weight", a},
  };
  auto [renamed, paths] = renamePEFTWeights(weights);
  EXPECT_EQ(paths, (std::vector<std::string>{"mlp.up_proj", "self_attn.v_proj"}));
  EXPECT_EQ(renamed.size(), 5u);
  EXPECT_EQ(renamed.at("model.layers.12.self_attn.v_proj.lora_a").shape(), (mx::Shape{64, 4}));
  EXPECT_EQ(renamed.at("model.layers.12.self_attn.v_proj.lora_b").shape(), (mx::Shape{4, 48}));
  EXPECT_EQ(renamed.count("model.layers.0.mlp.up_proj.lora_b"), 1u);
  EXPECT_EQ(renamed.count("lm_head.lora_a"), 1u);

  struct Case {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {"model.layers.12.self_attn.v_proj", "self_attn.v_proj"},
      {"layers.0.mlp", std::nullopt},  // the first piece is never the "layers" piece
      {"model.layers.3", std::nullopt},
      {"model.layers.x.mlp.layers.-2.proj", "proj"},
      {"model.layers..mlp", std::nullopt},
      {"lm_head", std::nullopt},
      {"a.layers.+7.b.c", "b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripLayerPrefix(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace corlith
