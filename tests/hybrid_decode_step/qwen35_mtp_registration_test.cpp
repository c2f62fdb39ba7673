// The Qwen3.5 drafter registrations: nothing is known before they run, the match test of the
// wrapper types, which rows take the norms as converted, and repeated registration.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/hybrid/qwen35_mtp.h"
#include "models/mtp_drafter_model_factory.h"
#include "platform/error/error.h"
#include "tests/hybrid_decode_step/qwen35_mtp_fixture.h"

namespace corlith {
namespace {

using namespace hyfast_test;

// A drafter folder whose weights are the predictor's own (one layer).
void writeDrafterFolder(const std::filesystem::path& folder, const std::string& config) {
  Qwen35MTPDraftModel drafter(smallTextConfiguration(), false);
  test_support::ArrayMap weights;
  for (auto& [key, value] : drafter.parameterMap()) weights.insert_or_assign(key, value);
  test_support::writeModelFolder(folder, weights);
  test_support::writeText(folder / "config.json", config);
}

std::string wrapper(const std::string& type, const std::string& beside = "") {
  return R"({"model_type": ")" + type + R"(", )" + beside + R"("text_config": {)" +
         smallTextKeys() + "}}";
}

// "" when it loads (with its preconvertedNorms as "true"/"false"), else the error's case.
std::string load(const std::string& config) {
  test_support::ScratchFolder scratch;
  auto folder = scratch / "drafter";
  writeDrafterFolder(folder, config);
  try {
    auto drafter = std::dynamic_pointer_cast<Qwen35MTPDraftModel>(loadDrafter(folder));
    if (!drafter) return "not a Qwen35MTPDraftModel";
    return drafter->preconvertedNorms ? "true" : "false";
  } catch (const Error& e) {
    return e.caseName();
  }
}

const std::string kText = R"({"model_type": "qwen3_5_text", )" + smallTextKeys() + "}";

// Declared first: the registrations are process-wide and cannot be taken back.
TEST(Qwen35MTPRegistration, EveryTypeIsUnknownBeforeRegistering) {
  // ctest runs every test in a process of its own; a whole-binary run registered earlier.
  if (MTPDrafterTypeRegistry::shared().contains("qwen3_5_text"))
    GTEST_SKIP() << "registered earlier in this process";
  for (const auto& config :
       {kText, wrapper("qwen3_5_mtp"), wrapper("qwen3_5"), wrapper("qwen3_5_moe")})
    EXPECT_EQ(load(config), "unsupportedModelType") << config;
}

TEST(Qwen35MTPRegistration, Table) {
  registerQwen35Drafters();
  const std::string vision = R"("vision_config": {"depth": 2}, )";
  struct Case {
    std::string config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kText, "false"},
      {R"({"model_type": "qwen3_5_text", "vision_config": {"depth": 2}, )" + smallTextKeys() + "}",
       "false"},
      {wrapper("qwen3_5_mtp"), "true"},
      {wrapper("qwen3_5"), "false"},
      {wrapper("qwen3_5_moe"), "false"},
      {wrapper("qwen3_5", vision), "unsupportedModelType"},
      {wrapper("qwen3_5_mtp", vision), "unsupportedModelType"},
      {wrapper("qwen3_5_moe", vision), "unsupportedModelType"},
      {wrapper("qwen3_5", R"("vision_config": {}, )"), "false"},
      {wrapper("qwen3_5", R"("vision_config": "none", )"), "false"},
      // The strict parse fails on the comment, so the match test accepts; JSON5 reads it.
      {wrapper("qwen3_5", R"("vision_config": {"depth": 2}, // multimodal
       )"),
       "false"},
      // No "text_config": the top level is the text configuration.
      {R"({"model_type": "qwen3_5", )" + smallTextKeys() + "}", "false"},
      // A creator's decoding failure reaches the factory.
      {R"({"model_type": "qwen3_5", "text_config": {"hidden_size": -1}})",
       "configurationDecodingError"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases)
      EXPECT_EQ(load(c.config), c.expected) << "round " << round << ": " << c.config;
    registerQwen35Drafters();  // again: nothing a load sees changes
  }
}

}  // namespace
}  // namespace corlith
