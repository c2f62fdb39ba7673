// Published files: a prompt cache and a conversion land whole under their final name, and a
// conversion clears the hidden staging folders that interrupted ones left beside its target.
#include "platform/io/durable_write.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/loading/convert/model_conversion.h"
#include "support/model_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace corlith;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DurableWrite, RenamesFilesAndFoldersIntoPlace) {
  test_support::ScratchFolder scratch;
  test_support::writeText(scratch / ".a.tmp", "a");
  io::renameDurably(scratch / ".a.tmp", scratch / "a");
  fs::create_directories(scratch / ".d.tmp/inner");
  test_support::writeText(scratch / ".d.tmp/inner/x", "x");
  fs::create_symlink("x", scratch / ".d.tmp/inner/link");
  io::renameDurably(scratch / ".d.tmp", scratch / "d");
  EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(fs::exists(scratch / "d/inner/x"));
  EXPECT_THROW(io::renameDurably(scratch / "missing", scratch / "b"), fs::filesystem_error);
}

TEST(DurableWrite, ConversionRemovesOnlyStaleStagingFoldersOfItsTarget) {
  test_support::ScratchFolder scratch;
  fs::path source = scratch / "source";
  test_models::writeFloatTwin(test_models::tinyFolder("llama_tied"), source);
  // Left by interrupted conversions (an old-style name, a process that is gone), one still
  // running (this test's parent is alive), another target's and a folder of someone else's.
  pid_t gone = 0;
  if (pid_t child = fork(); child == 0) {
    _exit(0);
  } else {
    waitpid(child, nullptr, 0);
    gone = child;
  }
  const std::vector<std::string> stale = {".out.converting-123456789",
                                          ".out.converting-" + std::to_string(gone) + "-42",
                                          ".out.replaced-" + std::to_string(gone) + "-7"};
  const std::vector<std::string> kept = {".out.converting-" + std::to_string(getppid()) + "-1",
                                         ".other.converting-123456789", ".out.converting-notes",
                                         "source"};
  for (const auto& name : stale)
    test_support::writeText(scratch / name / "model.safetensors", "partial");
  for (const auto& name : kept)
    if (name != "source") fs::create_directories(scratch / name);

  // With the target there, a moved-aside old output of a dead process is not needed back.
  test_support::writeText(scratch / "out" / "old.txt", "old");

  auto bytes = readConfigurationFile(source, "test");
  auto model = createTextModel(bytes, decodeBaseConfiguration(bytes, "test").modelType, "test",
                               *LLMTypeRegistry::shared());
  ModelConversionOptions options;
  options.overwriteExistingOutput = true;
  convert(source, std::nullopt, *model, scratch / "out", options);

  std::vector<std::string> expected = kept;
  expected.push_back("out");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(scratch.path()), expected);
  EXPECT_TRUE(fs::exists(scratch / "out/model.safetensors"));
  EXPECT_FALSE(fs::exists(scratch / "out/old.txt"));
}

}  // namespace
