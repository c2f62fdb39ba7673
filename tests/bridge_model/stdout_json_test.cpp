// CorlithMLX's standard output carries JSON objects only, also for a folder whose tokenizer
// has no chat template (the library's notice about it goes to the log).
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "smollm2_folder.h"
#include "support/model_folder.h"
#include "support/run_program.h"

namespace corlith {
namespace {

TEST(BridgeStdout, OnlyJSONObjectsWithoutChatTemplate) {
  if (!bridge_model::smollm2Available())
    GTEST_SKIP() << "no model folder at " << bridge_model::smollm2Folder();
  test_support::ScratchFolder scratch;
  auto folder = scratch / "no-template";
  bridge_model::writeCopyWithoutChatTemplate(folder);

  std::string request = writeJSON(JSONValue::object(
      {{"snapshot", folder.string()},
       {"messages",
        JSONValue::array({JSONValue::object({{"role", "user"}, {"content", "Hello there"}})})},
       {"context", 1024},
       {"max_tokens", 8},
       {"temperature", 0}}));
  // Twice: the second request reuses the loaded model and must stay just as quiet.
  auto r = testing::runProgram(testing::binaryPath("CorlithMLX"), {"--stdio"},
                               request + "\n" + request + "\n");
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  auto lines = testing::splitLines(r.out);
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> kinds;
  for (const auto& line : lines) {
    JSONValue event;
    ASSERT_NO_THROW(event = parseJSON(line)) << "not JSON: " << line;
    ASSERT_TRUE(event.isObject()) << line;
    ASSERT_TRUE(event["event"].isString()) << line;
    kinds.push_back(event["event"].asString());
  }
  EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
  // Both requests answered: a metadata line, then text, then done, for each.
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "metadata"), 2) << r.out;
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 2) << r.out;
  EXPECT_EQ(kinds.front(), "metadata");
  EXPECT_EQ(kinds.back(), "done");
}

}  // namespace
}  // namespace corlith
