// The corlith-convert program: help, usage errors (2), failed conversions (1) and a
// conversion with progress on standard error and the written files on standard output.
#include <gtest/gtest.h>
#include <mlx/io.h>

#include "convert/conversion_fixture.h"
#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"
#include "support/run_program.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using testing::binaryPath;
using testing::runProgram;

testing::ProgramResult run(const std::vector<std::string>& args) {
  return runProgram(binaryPath("tools/corlith-convert/corlith-convert"), args, "");
}

TEST(ConvertTool, Help) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out.starts_with("usage: corlith-convert [options] <model-folder> <output-folder>"));
  EXPECT_NE(r.out.find("--q4-zero"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST(ConvertTool, UsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "corlith-convert: expected a model folder and an output folder\n"},
      {{"a"}, "corlith-convert: expected a model folder and an output folder\n"},
      {{"a", "b", "c"}, "corlith-convert: expected a model folder and an output folder\n"},
      {{"--frobnicate", "a", "b"}, "corlith-convert: unknown option '--frobnicate'\n"},
      {{"--mode", "int4", "a", "b"}, "corlith-convert: unknown --mode 'int4' (affine, mxfp4, mxfp8, nvfp4)\n"},
      {{"--bits", "four", "a", "b"}, "corlith-convert: --bits needs an integer, got 'four'\n"},
      {{"a", "b", "--group-size"}, "corlith-convert: --group-size needs a value\n"},
      {{"--max-shard-size", "5X", "a", "b"}, "corlith-convert: --max-shard-size needs a byte count, got '5X'\n"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exitStatus, 2) << message;
    EXPECT_EQ(r.err, message + "(see corlith-convert --help)\n");
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(ConvertTool, ConvertsWithProgressAndOptions) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_untied_llama3_rope", scratch / "source");
  auto out = (scratch / "out").string();
  auto r = run({"--bits", "8", "--group-size", "32", "--skip", "lm_head", "--max-shard-size", "40K",
                (scratch / "source").string(), out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err,
            "corlith-convert: copyingFiles\ncorlith-convert: loadingWeights\ncorlith-convert: quantizing\n"
            "corlith-convert: savingWeights\ncorlith-convert: updatingConfiguration\n");
  auto lines = testing::splitLines(r.out);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0], out + "/model-00001-of-0000" + std::to_string(lines.size()) + ".safetensors");
  auto config = readJSON5File(scratch / "out" / "config.json");
  EXPECT_EQ(writeJSON(config["quantization"], {.sortKeys = true}),
            R"({"bits":8,"group_size":32,"lm_head":false,"mode":"affine"})");

  // The same target again: refused unless --overwrite.
  auto again = run({"--quiet", (scratch / "source").string(), out});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.err, "corlith-convert: Cannot save to " + out +
                           " because it already exists. Delete it, choose a new path, or set "
                           "overwriteExistingOutput.\n");
  auto replaced = run({"--quiet", "--overwrite", "--mode", "mxfp4", (scratch / "source").string(), out});
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  EXPECT_TRUE(replaced.err.empty());
  EXPECT_EQ(replaced.out, out + "/model.safetensors\n");
}

// Groups of 64 do not divide the 96-wide inputs of the down projections.
TEST(ConvertTool, NamesTheLayersLeftUnquantized) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_untied_llama3_rope", scratch / "source");
  auto out = (scratch / "out").string();
  auto r = run({"--quiet", (scratch / "source").string(), out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err,
            "corlith-convert: left unquantized (width not a multiple of the group size): "
            "model.layers.0.mlp.down_proj model.layers.1.mlp.down_proj\n");
  EXPECT_EQ(r.out, out + "/model.safetensors\n");
}

// q4Zero's blocks are 32 wide: the 96-wide down projections quantize too.
TEST(ConvertTool, Q4ZeroQuantizesWidthsOfWholeBlocks) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_untied_llama3_rope", scratch / "source");
  auto out = (scratch / "out").string();
  auto r = run({"--quiet", "--q4-zero", "--skip", "lm_head", (scratch / "source").string(), out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto [written, metadata] = mx::load_safetensors(out + "/model.safetensors");
  const auto& scales = written.at("model.layers.0.mlp.down_proj.scales");
  EXPECT_EQ(scales.shape(-1), 96 / 32);
  EXPECT_FALSE(written.count("lm_head.scales"));
  auto config = readJSON5File(scratch / "out" / "config.json");
  EXPECT_EQ(writeJSON(config["quantization"], {.sortKeys = true}),
            R"({"bits":4,"group_size":32,"lm_head":false,"mode":"affine"})");
}

// A head tied to the embedding is the embedding: skipping it keeps the embedding unquantized
// where the head is a copy of it (Gemma 3), and is named where the head has no layer of its own.
TEST(ConvertTool, SkippingATiedHeadSaysWhatItDid) {
  test_support::ScratchFolder scratch;
  const fs::path hub = fs::path(CORLITH_SOURCE_DIR) / "tests/hubcfg/data";
  for (const auto* name : {"gemma3_text_layers", "llama_llama3_tied"}) {
    fs::create_directories(scratch / name);
    for (const char* file : {"config.json", "model.safetensors"})
      fs::copy_file(hub / name / file, scratch / name / file);
  }
  auto gemma = run({"--quiet", "--skip", "lm_head", (scratch / "gemma3_text_layers").string(),
                    (scratch / "gemma_out").string()});
  ASSERT_EQ(gemma.exitStatus, 0) << gemma.err;
  EXPECT_EQ(gemma.err, "corlith-convert: lm_head is tied to model.embed_tokens: both left unquantized\n");
  auto llama = run({"--quiet", "--group-size", "32", "--skip", "lm_head", "--skip", "model.norm",
                    (scratch / "llama_llama3_tied").string(), (scratch / "llama_out").string()});
  ASSERT_EQ(llama.exitStatus, 0) << llama.err;
  EXPECT_EQ(llama.err,
            "corlith-convert: --skip lm_head: no layer at this path (a head tied to the embedding has none of "
            "its own: skip the embedding's path to keep it unquantized)\n");
}

TEST(ConvertTool, ConversionErrorsExitWithOne) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_tied", scratch / "source");
  auto source = (scratch / "source").string();
  auto shard = run({"--max-shard-size", "0", source, (scratch / "out").string()});
  EXPECT_EQ(shard.exitStatus, 1);
  EXPECT_EQ(shard.err, "corlith-convert: Shard size must be greater than zero, got 0.\n");
  auto q4 = run({"--q4-zero", "--bits", "8", source, (scratch / "out").string()});
  EXPECT_EQ(q4.exitStatus, 1);
  EXPECT_EQ(q4.err,
            "corlith-convert: q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits 8, "
            "group size default, mode affine.\n");
  auto inPlace = run({source, (scratch / "source" / "q").string()});
  EXPECT_EQ(inPlace.exitStatus, 1);
  EXPECT_NE(inPlace.err.find("Cannot convert in place at"), std::string::npos);
  fs::create_directories(scratch / "empty");
  auto empty = run({(scratch / "empty").string(), (scratch / "out").string()});
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_NE(empty.err.find("config.json"), std::string::npos) << empty.err;
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

}  // namespace
}  // namespace corlith
