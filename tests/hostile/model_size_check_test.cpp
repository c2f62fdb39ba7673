// The model-size check before construction: hostile sizes are refused naming their key, real
// folders pass, and building a model allocates nothing its weights don't back.
#include "runtime/loading/model_size_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/weight_file_selection.h"
#include "runtime/loading/weight_loading_error.h"
#include "support/model_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace corlith;

// A small dense model as config.json states it; its stored weights are about 1.1 M elements.
const char* kSmallDenseConfig =
    R"({"model_type":"llama","hidden_size":64,"intermediate_size":128,"num_hidden_layers":4,
  "num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,"vocab_size":1024})";
const DeclaredWeights kSmallWeights{uint64_t(4) << 20, 40};

JSONValue with(const std::string& base, const std::string& changes) {
  JSONValue config = parseJSON(base);
  JSONValue overrides = parseJSON(changes);
  for (const auto& [key, value] : overrides.asObject()) config.mutableObject().set(key, value);
  return config;
}

// The key the check refuses, or "" when it accepts.
std::string refusedKey(const JSONValue& config, const DeclaredWeights& declared) {
  try {
    checkModelSize(config, declared);
    return "";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.caseName(), "dataCorrupted");
    return e.codingPath();
  }
}

std::string repeatedEntries(const std::string& entry, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + entry;
  return list;
}

TEST(ModelSizeCheck, HostileSizesAreRefusedNamingTheirKey) {
  struct Case {
    std::string changes;
    std::string key;
  };
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"num_hidden_layers":1000000})", "num_hidden_layers"},
      {R"({"num_hidden_layers":100000})", "num_hidden_layers"},
      {R"({"n_layer":1000000})", "n_layer"},
      {R"({"hidden_size":1000000000})", "hidden_size"},
      {R"({"hidden_size":1e9})", "hidden_size"},
      {R"({"intermediate_size":1000000000})", "intermediate_size"},
      {R"({"intermediate_size":[128, 128, 1000000000, 128]})", "intermediate_size"},
      {R"({"vocab_size":1000000000})", "vocab_size"},
      {R"({"num_attention_heads":1000000})", "num_attention_heads"},
      {R"({"num_key_value_heads":1000000})", "num_key_value_heads"},
      {R"({"head_dim":1000000000})", "head_dim"},
      {R"({"num_experts":1000000})", "num_experts"},
      {R"({"num_local_experts":100000,"moe_intermediate_size":64})", "num_local_experts"},
      {R"({"text_config":{"hidden_size":64,"num_hidden_layers":1000000}})",
       "text_config.num_hidden_layers"},
      {R"({"text_config":{"hidden_size":1000000000,"vocab_size":1024}})",
       "text_config.hidden_size"},
      // Hybrids build one layer per entry of their layer list.
      {R"({"layer_types":["attention","mamba","attention","mamba"]})", ""},
      {R"({"layer_types":[)" + repeatedEntries("\"mamba\"", 200000) + "]}", "layer_types"},
      {R"({"hybrid_override_pattern":")" + std::string(200000, 'M') + "\"}",
       "hybrid_override_pattern"},
      // Values the structural checks refuse later are no business of this one.
      {R"({"num_hidden_layers":-5,"hidden_size":"64"})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusedKey(with(kSmallDenseConfig, c.changes), kSmallWeights), c.key) << c.changes;
}

TEST(ModelSizeCheck, QuantizedPackingAndMissingWeightsAreAllowedFor) {
  // 7B-like sizes at 2 bits per element: about 1.6 GiB of packed weights.
  const char* big = R"({"hidden_size":4096,"intermediate_size":11008,"num_hidden_layers":32,
    "num_attention_heads":32,"vocab_size":32000})";
  const DeclaredWeights packed{uint64_t(1700) << 20, 32 * 10};
  EXPECT_EQ(refusedKey(with(big, R"({"quantization":{"group_size":64,"bits":2}})"), packed), "");
  EXPECT_EQ(
      refusedKey(
          with(
              big,
              R"({"quantization":{"group_size":64,"bits":4,"lm_head":{"group_size":64,"bits":2}}})"),
          packed),
      "");
  EXPECT_EQ(refusedKey(with(big, R"({"quantization_config":{"quant_method":"bitnet"}})"),
                       {uint64_t(400) << 20, 320}),
            "");
  // The same sizes unquantized can't be stored in 300 MB.
  EXPECT_EQ(refusedKey(parseJSON(big), {uint64_t(300) << 20, 320}), "hidden_size");
  // A small configuration in a folder without weights still builds (loading reports what is
  // missing).
  EXPECT_EQ(refusedKey(parseJSON(kSmallDenseConfig), DeclaredWeights{}), "");
}

// Every committed model folder and the small real model pass the check.
TEST(ModelSizeCheck, RealFoldersPass) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(CORLITH_SOURCE_DIR) / "tests"))
    if (entry.path().filename() == "config.json") folders.push_back(entry.path().parent_path());
  const char* home = std::getenv("HOME");
  fs::path smollm2 =
      std::getenv("CORLITH_SMOLLM2_DIR")
          ? fs::path(std::getenv("CORLITH_SMOLLM2_DIR"))
          : fs::path(home ? home : "") / ".cache/corlith/models/smollm2-135m-instruct";
  if (fs::exists(smollm2 / "config.json")) folders.push_back(smollm2);
  int checked = 0;
  for (const auto& folder : folders) {
    auto files = safetensorWeightURLs(folder);
    if (files.empty()) continue;
    auto declared = declaredWeights(files);
    JSONValue config = readJSON5File(folder / "config.json");
    EXPECT_EQ(refusedKey(config, declared), "") << folder;
    ++checked;
  }
  EXPECT_GE(checked, 8);
}

TEST(ModelSizeCheck, UnreadableWeightHeaderIsTheLoadersError) {
  test_support::ScratchFolder scratch;
  test_support::writeRawFile(scratch / "model.safetensors", 1u << 20, "{}", "");
  try {
    declaredWeights({scratch / "model.safetensors"});
    FAIL() << "a header longer than its file was accepted";
  } catch (const WeightLoadingError& e) {
    EXPECT_EQ(e.caseName(), "malformedSafetensors");
  }
}

}  // namespace
