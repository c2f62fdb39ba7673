// PEFT adapter folders: parity with the `peft` package's adapted logits on a tiny Llama, the
// refused kinds, and the renaming of PEFT's tensor names.
#include "runtime/adapters/peft_import.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <cmath>
#include <filesystem>

#include "lora_test_support.h"
#include "platform/json/json.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Returns the expected logits as [1, positions, vocabulary], with the leading 1 added to match a
// model's batch dimension. The prompt is an output: its ids are appended, so the caller must pass
// an empty vector.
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
  // PEFT stores this factor as rank by input width; here it is transposed, so an input width of 96
  // with rank 4 gives {96, 4}.
  EXPECT_EQ(container.parameters.at("model.layers.1.mlp.down_proj.lora_a").shape(),
            (mx::Shape{96, 4}));
  auto plain = model->callAsFunction(lora_test::tokens(prompt), {});
  // The unadapted model has to be clearly away from the reference, or the match below would prove
  // nothing about the adapter.
  EXPECT_GT(lora_test::maxDiff(plain, expected), 1e-2f);
  load(*model, container);
  float difference =
      lora_test::maxDiff(model->callAsFunction(lora_test::tokens(prompt), {}), expected);
  // Puts the measured difference in the test report, so a drift towards the tolerance can be seen
  // before it fails.
  RecordProperty("max_abs_difference", ::testing::PrintToString(difference));
  EXPECT_LT(difference, 1e-4f);
}

// Adapters whose modules scale differently: rsLoRA, per-module r and alpha, and both together.
// Each must give peft's own logits, and the container must still round-trip through our format.
TEST(PEFTImport, PerModuleStrengthsMatchPEFT) {
  // Rank and scale are what the container states for the adapter as a whole. Where patterns give
  // modules different strengths, one number cannot express them: the expected scale is then 1, and
  // the strengths must reach the model through the factors. The logits below check that they do.
  struct Case {
    std::string folder;
    int rank;
    float scale;
  } cases[] = {
      {"peft_llama_rslora", 4, 4.0f},  // 8 / sqrt(4)
      {"peft_llama_rank_pattern", 6, 1.0f},
      {"peft_llama_alpha_pattern", 4, 1.0f},
      {"peft_llama_patterns_rslora", 6, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Every case gets its own scratch folder, so the "ours" folder of one cannot be mistaken for
    // that of another.
    test_support::ScratchFolder scratch;
    auto model = lora_test::tinyModel("llama_tied", false, scratch);
    std::vector<int> prompt;
    auto expected = referenceLogits(lora_test::dataFolder() / (c.folder + "_logits.json"), prompt);
    auto container = LoRAContainer::fromPEFT(lora_test::dataFolder() / c.folder, 2);
    EXPECT_EQ(container.configuration.loraParameters.rank, c.rank);
    EXPECT_EQ(container.configuration.loraParameters.scale, c.scale);
    load(*model, container);
    float difference =
        lora_test::maxDiff(model->callAsFunction(lora_test::tokens(prompt), {}), expected);
    RecordProperty("max_abs_difference_" + c.folder, ::testing::PrintToString(difference));
    EXPECT_LT(difference, 1e-5f);

    // The second half repeats the check after a trip through the disk. It needs a new model, since
    // the first already carries the adapter and would not show whether the written folder is
    // complete.
    container.write(scratch / "ours");
    auto again = LoRAContainer::from(scratch / "ours");
    auto reloaded = lora_test::tinyModel("llama_tied", false, scratch);
    load(*reloaded, again);
    EXPECT_LT(lora_test::maxDiff(reloaded->callAsFunction(lora_test::tokens(prompt), {}), expected),
              1e-5f);
  }
}

TEST(PEFTImport, PatternsFollowPeftsKeyMatching) {
  auto peft = PEFTAdapterConfiguration::decode(parseJSON(R"({
      "r": 4, "lora_alpha": 8, "target_modules": [], "use_rslora": false,
      "rank_pattern": {"model.layers.1.mlp.down_proj": 6, "v_proj": 2, "layers\\.[0-9]+\\.mlp\\..*": 3},
      "alpha_pattern": {"layers.0.self_attn.q_proj": 32, "q_proj": 2.5}})"));
  // Without a pattern a module has rank 4 and alpha 8. For rank, model.layers.1.mlp.down_proj fits
  // both the first key and the third, and gets 6 from the first; the same module in layer 0 fits
  // just the third and gets 3. For alpha, q_proj of layer 0 meets its longer key first and gets
  // 32, while layer 1 falls through to "q_proj" and gets 2.5.
  struct Case {
    std::string path;
    int rank;
    float alpha;
  } cases[] = {
      {"model.layers.1.mlp.down_proj", 6, 8},  // the first key that matches wins
      {"model.layers.0.mlp.down_proj", 3, 8},
      {"model.layers.0.self_attn.v_proj", 2, 8},
      {"model.layers.0.self_attn.q_proj", 4, 32},
      {"model.layers.1.self_attn.q_proj", 4, 2.5f},
      {"model.layers.1.self_attn.xq_proj", 4, 8},  // a key matches after a dot only
      {"v_proj", 2, 8},                            // or the whole name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peft.rank(c.path), c.rank) << c.path;
    EXPECT_EQ(peft.alpha(c.path), c.alpha) << c.path;
  }
  // The plain scale is alpha / r, here 32 / 4 = 8. With rsLoRA it is alpha / sqrt(r), so the same
  // module gets 32 / 2 = 16. Flipping the flag on the decoded object is enough, because the scale
  // is computed when asked for.
  EXPECT_FLOAT_EQ(peft.scale("model.layers.0.self_attn.q_proj"), 8.0f);
  peft.useRSLoRA = true;
  EXPECT_FLOAT_EQ(peft.scale("model.layers.0.self_attn.q_proj"), 16.0f);
  EXPECT_FLOAT_EQ(peft.scale("model.layers.1.mlp.down_proj"), 8.0f / std::sqrt(6.0f));

  // The patterns survive encoding in their order.
  auto encoded = peft.encode();
  // The order has to survive because the first matching key wins: with sorted keys the general
  // "layers" pattern would come before "model.layers.1.mlp.down_proj" and change its rank from 6
  // to 3.
  EXPECT_EQ(writeJSON(encoded["rank_pattern"]),
            R"({"model.layers.1.mlp.down_proj":6,"v_proj":2,"layers\\.[0-9]+\\.mlp\\..*":3})");

  // A bad entry is reported under its own key, while a table of the wrong type, here an array, is
  // reported under the name of the table.
  struct Refused {
    std::string config, path;
  } refused[] = {
      {R"({"r": 4, "lora_alpha": 8, "target_modules": [], "rank_pattern": {"q_proj": 0}})",
       "rank_pattern.q_proj"},
      {R"({"r": 4, "lora_alpha": 8, "target_modules": [], "rank_pattern": {"q_proj": "2"}})",
       "rank_pattern.q_proj"},
      {R"({"r": 4, "lora_alpha": 8, "target_modules": [], "alpha_pattern": ["q_proj"]})",
       "alpha_pattern"},
  };
  for (const auto& r : refused) {
    try {
      PEFTAdapterConfiguration::decode(parseJSON(r.config));
      ADD_FAILURE() << r.config;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), r.path) << r.config;
    }
  }
  // The unbalanced parenthesis is a valid JSON key but not a valid regular expression. Decoding
  // accepts it, and the error comes when a lookup first tries to match with it.
  auto unreadable = PEFTAdapterConfiguration::decode(parseJSON(
      R"({"r": 4, "lora_alpha": 8, "target_modules": [], "alpha_pattern": {"q_proj(": 2}})"));
  try {
    unreadable.alpha("model.layers.0.self_attn.q_proj");
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "alpha_pattern.q_proj(");
    EXPECT_EQ(e.description(), "PEFT pattern is not a regular expression we can read");
  }
}

TEST(PEFTImport, RefusesKeysThatChangeTheComputationBeforeReadingWeights) {
  test_support::ScratchFolder scratch;
  // The fragment has no braces, so each case can add its own key to an otherwise acceptable
  // configuration.
  const std::string base =
      R"("peft_type": "LORA", "r": 4, "lora_alpha": 8, "target_modules": ["q_proj"])";
  // The expected text repeats the offending value as compact JSON. An empty object can already be
  // enough for a refusal, as with kasa_config, whereas an empty layer_replication list is accepted
  // further down.
  struct Case {
    std::string extra, text;
  } cases[] = {
      {R"("bias": "all")", R"(PEFT LORA with bias="all")"},
      {R"("bias": "lora_only")", R"(PEFT LORA with bias="lora_only")"},
      {R"("lora_bias": true)", "PEFT LORA with lora_bias=true"},
      {R"("use_qalora": true)", "PEFT LORA with use_qalora=true"},
      {R"("modules_to_save": ["lm_head"])", R"(PEFT LORA with modules_to_save=["lm_head"])"},
      {R"("trainable_token_indices": [3, 4])", "PEFT LORA with trainable_token_indices=[3,4]"},
      {R"("layer_replication": [[0, 2], [1, 2]])",
       "PEFT LORA with layer_replication=[[0,2],[1,2]]"},
      {R"("target_parameters": ["experts.down_proj"])",
       R"(PEFT LORA with target_parameters=["experts.down_proj"])"},
      {R"("alora_invocation_tokens": [7])", "PEFT LORA with alora_invocation_tokens=[7]"},
      {R"("arrow_config": {"top_k": 3})", R"(PEFT LORA with arrow_config={"top_k":3})"},
      {R"("kasa_config": {})", "PEFT LORA with kasa_config={}"},
      {R"("monteclora_config": {"n": 1})", R"(PEFT LORA with monteclora_config={"n":1})"},
      {R"("use_bdlora": {"nblocks": 2})", R"(PEFT LORA with use_bdlora={"nblocks":2})"},
  };
  for (const auto& c : cases) {
    // The folder never holds a weight file, so getting the refusal and not a file error shows that
    // the configuration is judged first.
    test_support::writeText(scratch / "adapter_config.json", "{" + base + ", " + c.extra + "}");
    try {
      LoRAContainer::fromPEFT(scratch.path(), 2);
      ADD_FAILURE() << c.extra;
    } catch (const ModelAdapterError& e) {
      EXPECT_EQ(e.caseName(), "unsupportedAdapterType");
      EXPECT_EQ(e.message(), c.text);
    }
  }
  // Their unset values, and keys that only choose targets or initial values, are accepted; the
  // missing weight file is what fails then.
  test_support::writeText(scratch / "adapter_config.json",
                          "{" + base + R"(, "bias": "none", "lora_bias": false, "use_qalora": false,
                           "modules_to_save": null, "trainable_token_indices": null, "layer_replication": [],
                           "target_parameters": null, "alora_invocation_tokens": null, "arrow_config": null,
                           "kasa_config": null, "monteclora_config": null, "use_bdlora": null,
                           "init_lora_weights": "gaussian", "loftq_config": {}, "layers_to_transform": [0],
                           "exclude_modules": null, "fan_in_fan_out": false, "velora_config": null})" +
                              "}");
  try {
    LoRAContainer::fromPEFT(scratch.path(), 2);
    ADD_FAILURE();
  } catch (const ModelAdapterError& e) {
    // This handler must stay ahead of the general one, which accepts whatever else is thrown; in
    // the other order a refusal could be swallowed and the test would pass.
    ADD_FAILURE() << e.message();
  } catch (const std::exception&) {
  }
}

TEST(PEFTImport, AFactorOfAnotherRankThanItsPatternIsRefused) {
  test_support::ScratchFolder scratch;
  std::filesystem::copy(lora_test::dataFolder() / "peft_llama_rank_pattern", scratch / "adapter");
  auto config = readJSON5File(scratch / "adapter" / "adapter_config.json");
  JSONObject edited = config.asObject();
  // The weight file stays as it was copied and just the configuration changes, so the stated rank
  // 5 no longer agrees with the v_proj factors. Going by the configuration alone would give the
  // module a wrong scale, since the scale depends on r.
  edited.set("rank_pattern", JSONObject{{"v_proj", int64_t{5}}});
  test_support::writeText(scratch / "adapter" / "adapter_config.json",
                          writeJSON(JSONValue(edited)));
  try {
    LoRAContainer::fromPEFT(scratch / "adapter", 2);
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    // Only the fixed middle of the message is checked, which leaves the tensor name and the
    // numbers around it open.
    EXPECT_NE(e.description().find("where the configuration gives r = "), std::string::npos)
        << e.description();
  }
}

TEST(PEFTImport, RefusesOtherKindsBeforeReadingWeights) {
  test_support::ScratchFolder scratch;
  // The ia3 configuration has no r and no lora_alpha, so the adapter type must be judged before
  // those values are needed; otherwise the error would be about a missing key.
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
  // "Lora" passes the type check, and the error comes from the weight file that the folder lacks.
  EXPECT_THROW(LoRAContainer::fromPEFT(scratch.path(), 2), Error);
  auto peft = PEFTAdapterConfiguration::decode(
      parseJSON(R"({"r": 2, "lora_alpha": 4, "target_modules": []})"));
  EXPECT_EQ(peft.peftType, "LORA");
  EXPECT_EQ(peft.loraDropout, 0.0f);
  EXPECT_FALSE(peft.useDora);

  // The dropout range excludes 1, which would drop every input. A rank of 0 would make the scale
  // alpha / r divide by zero.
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
  // An empty target_modules list is accepted above, but leaving the key out is an error.
  EXPECT_THROW(PEFTAdapterConfiguration::decode(parseJSON(R"({"r": 2, "lora_alpha": 4})")),
               DecodingError);
}

TEST(PEFTImport, RenamesFactorsAndDerivesLayerPaths) {
  // PEFT's layout is rank by input for A and output by rank for B: rank 4, input 64, output 48.
  // Renaming also transposes, hence the {64, 4} and {4, 48} expected below.
  auto a = mx::zeros({4, 64});
  auto b = mx::zeros({48, 4});
  // Five of the seven entries survive. The embedding weight is not a factor, and the entry with a
  // lower-case lora_a does not match PEFT's spelling, so both are left out. The
  // "base_model.model." prefix is removed where present, and the up_proj name without it is taken
  // as it stands.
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
  // v_proj occurs in layers 12 and 3 but is listed once, and the list is sorted. lm_head is
  // renamed yet adds no path, because it does not belong to a numbered layer.
  EXPECT_EQ(paths, (std::vector<std::string>{"mlp.up_proj", "self_attn.v_proj"}));
  EXPECT_EQ(renamed.size(), 5u);
  EXPECT_EQ(renamed.at("model.layers.12.self_attn.v_proj.lora_a").shape(), (mx::Shape{64, 4}));
  EXPECT_EQ(renamed.at("model.layers.12.self_attn.v_proj.lora_b").shape(), (mx::Shape{4, 48}));
  EXPECT_EQ(renamed.count("model.layers.0.mlp.up_proj.lora_b"), 1u);
  EXPECT_EQ(renamed.count("lm_head.lora_a"), 1u);

  // A path counts when a "layers" piece is followed by an integer and then by something more. In
  // model.layers.x.mlp.layers.-2.proj the first "layers" is followed by x, so the search goes on
  // to the second and returns "proj". Signed numbers are accepted; an empty piece, or a path that
  // ends at the number, gives no result.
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
