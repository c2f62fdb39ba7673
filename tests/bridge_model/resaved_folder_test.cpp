// The bundled model as transformers 5 saves it again (rotary settings under "rope_parameters",
// the chat template in chat_template.jinja, a rewritten tokenizer.json) answers the README's
// question exactly as the bundled folder does. The weights transformers writes are the bundled
// file byte for byte (scripts/oracle/resave_smollm2.py checks it), so they are linked.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/json.h"
#include "smollm2_folder.h"
#include "support/model_folder.h"
#include "support/run_program.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

std::string ask(const fs::path& folder) {
  std::string request = writeJSON(JSONValue::object(
      {{"snapshot", folder.string()},
       {"messages", JSONValue::array({JSONValue::object(
                        {{"role", "user"}, {"content", "What is the capital of France?"}})})},
       {"context", 2048},
       {"max_tokens", 32},
       {"temperature", 0}}));
  auto r = testing::runProgram(testing::binaryPath("CorlithMLX"), {"--stdio"}, request + "\n");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

TEST(ResavedFolder, TransformersFiveLayoutAnswersAsTheBundledFolder) {
  if (!bridge_model::smollm2Available())
    GTEST_SKIP() << "no model folder at " << bridge_model::smollm2Folder();
  test_support::ScratchFolder scratch;
  auto folder = scratch / "resaved";
  fs::create_directories(folder);
  for (const auto& entry :
       fs::directory_iterator(bridge_model::dataFolder() / "smollm2_transformers5"))
    fs::create_symlink(entry.path(), folder / entry.path().filename());
  fs::create_symlink(bridge_model::smollm2Folder() / "model.safetensors",
                     folder / "model.safetensors");

  std::string bundled = ask(bridge_model::smollm2Folder());
  std::string resaved = ask(folder);
  EXPECT_NE(bundled.find("Paris"), std::string::npos) << bundled;
  EXPECT_NE(bundled.find("\"event\":\"done\""), std::string::npos) << bundled;
  EXPECT_EQ(resaved, bundled);
}

}  // namespace
}  // namespace corlith
