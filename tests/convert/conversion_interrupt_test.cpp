// A conversion over an existing output that dies between the steps that put the new folder in
// place leaves the old or the new complete folder, once the next conversion has swept; and the
// files it copies must load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include "convert/conversion_fixture.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"
#include "support/run_program.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
using testing::binaryPath;
using testing::runProgram;

using convert_test::listing;

bool exchangeWorksHere(const fs::path& scratch) {
  fs::create_directories(scratch / "a");
  fs::create_directories(scratch / "b");
  bool works = ::renameat2(AT_FDCWD, (scratch / "a").c_str(), AT_FDCWD, (scratch / "b").c_str(),
                           RENAME_EXCHANGE) == 0;
  fs::remove_all(scratch / "a");
  fs::remove_all(scratch / "b");
  return works;
}

TEST(ConvertInterrupted, EveryStepLeavesTheOldOrTheNewCompleteFolder) {
  struct Case {
    std::string way;
    std::string step;
    int bitsAfter;  // 8: the old folder, 4: the new one
  };
  const Case cases[] = {
      {"exchange", "staged", 8},   {"exchange", "exchanged", 4}, {"rename", "staged", 8},
      {"rename", "movedAside", 8}, {"rename", "placed", 4},
  };
  const std::string convertTool = binaryPath("tools/corlith-convert/corlith-convert");
  const std::string helper = binaryPath("tests/convert/convert_interrupt_helper");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way + " " + c.step);
    test_support::ScratchFolder scratch;
    if (c.way == "exchange" && !exchangeWorksHere(scratch.path())) {
      std::cerr << "no RENAME_EXCHANGE on this file system: the exchange cases are not run\n";
      continue;
    }
    const auto source = (scratch / "source").string(), out = (scratch / "out").string();
    convert_test::writeSourceFolder("llama_tied", scratch / "source");
    ASSERT_EQ(runProgram(convertTool, {"--quiet", "--bits", "8", source, out}, "").exitStatus, 0);

    auto killed = runProgram(helper, {source, out, c.step, c.way, "4"}, "");
    ASSERT_EQ(killed.exitStatus, 3) << killed.err;
    if (c.step != "movedAside") {
      EXPECT_TRUE(fs::exists(scratch / "out"));
    }

    // The next conversion sweeps what the dead one left, then finds the output there.
    auto next = runProgram(convertTool, {"--quiet", source, out}, "");
    EXPECT_EQ(next.exitStatus, 1);
    EXPECT_NE(next.err.find("already exists"), std::string::npos) << next.err;
    EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"out", "source"}));
    auto config = readJSON5File(scratch / "out" / "config.json");
    EXPECT_EQ(config["quantization"]["bits"].asInt(), c.bitsAfter);
    auto loaded = loadTextModel(scratch / "out");
    EXPECT_FALSE(loaded.model->parameters().empty());
  }
}

// Tokenizer files that do not load are refused before any weight is read, and the old output
// stays; a folder without tokenizer.json has nothing to check.
TEST(ConvertInterrupted, CopiedTokenizerFilesMustLoad) {
  const std::pair<std::string, std::string> broken[] = {
      {"tokenizer.json", "\x9c\x01\xff random bytes"},
      {"tokenizer.json", R"({"version": "1.0", "model": {"type": "NoSuchModel"}})"},
      {"tokenizer_config.json", "{not json"},
  };
  for (const auto& [file, bytes] : broken) {
    SCOPED_TRACE(file + ": " + bytes);
    test_support::ScratchFolder scratch;
    convert_test::writeSourceFolder("llama_tied", scratch / "source");
    test_support::writeText(scratch / "source" / file, bytes);
    fs::create_directories(scratch / "out");
    test_support::writeText(scratch / "out" / "keep.txt", "old");
    auto model = convert_test::buildModel(scratch / "source");
    ModelConversionOptions options;
    options.overwriteExistingOutput = true;
    try {
      convert(scratch / "source", std::nullopt, *model, scratch / "out", options);
      ADD_FAILURE() << "no error";
    } catch (const ModelConversionError& e) {
      EXPECT_EQ(e.caseName(), "tokenizerDoesNotLoad");
      EXPECT_TRUE(e.message().starts_with("The tokenizer files of " +
                                          (scratch / "source").string() + " do not load: "))
          << e.message();
    }
    EXPECT_EQ(listing(scratch / "out"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"out", "source"}));
  }
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_tied", scratch / "source");
  fs::remove(scratch / "source" / "tokenizer.json");
  auto model = convert_test::buildModel(scratch / "source");
  EXPECT_NO_THROW(
      convert(scratch / "source", std::nullopt, *model, scratch / "out", ModelConversionOptions{}));
}

}  // namespace
}  // namespace corlith
