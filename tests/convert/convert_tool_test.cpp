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

// Runs the built tool with these arguments. The tests judge it from outside, by its exit status,
// its two output streams and the files it leaves.
testing::ProgramResult run(const std::vector<std::string>& args) {
  return runProgram(binaryPath("tools/corlith-convert/corlith-convert"), args, "");
}

TEST(ConvertTool, Help) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  // Help that was asked for is a result, so it goes to standard output with status 0; the usage
  // errors below go to standard error with status 2.
  EXPECT_TRUE(r.out.starts_with("usage: corlith-convert [options] <model-folder> <output-folder>"));
  EXPECT_NE(r.out.find("--q4-zero"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST(ConvertTool, UsageErrors) {
  // Each case pairs the arguments with the first line expected on standard error; the loop adds
  // the hint line that follows each of them. The folders "a" and "b" are just words here: the
  // expected messages are about the options, so these are checked before any folder is opened. In
  // the --group-size case the option comes after the folders and is last, so no value is left for
  // it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "corlith-convert: expected a model folder and an output folder\n"},
      {{"a"}, "corlith-convert: expected a model folder and an output folder\n"},
      {{"a", "b", "c"}, "corlith-convert: expected a model folder and an output folder\n"},
      {{"--frobnicate", "a", "b"}, "corlith-convert: unknown option '--frobnicate'\n"},
      {{"--mode", "int4", "a", "b"},
       "corlith-convert: unknown --mode 'int4' (affine, mxfp4, mxfp8, nvfp4)\n"},
      {{"--bits", "four", "a", "b"}, "corlith-convert: --bits needs an integer, got 'four'\n"},
      {{"a", "b", "--group-size"}, "corlith-convert: --group-size needs a value\n"},
      {{"--max-shard-size", "5X", "a", "b"},
       "corlith-convert: --max-shard-size needs a byte count, got '5X'\n"},
      {{"--layer-bits", "model.norm", "a", "b"},
       "corlith-convert: --layer-bits needs PATTERN=BITS, got 'model.norm'\n"},
      {{"--layer-bits", "lm_head=many", "a", "b"},
       "corlith-convert: --layer-bits needs an integer, got 'many'\n"},
      {{"--head-bits", "lots", "a", "b"},
       "corlith-convert: --head-bits needs an integer, got 'lots'\n"},
      {{"--embedding-bits", "6:wide", "a", "b"},
       "corlith-convert: --embedding-bits needs an integer, got 'wide'\n"},
  };
  // The message doubles as the label of a failure, since the exit status alone would not say which
  // case broke.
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
  // Groups of 32 divide the 96-wide down projections (96 / 32 = 3), so no layer but the skipped
  // head stays unquantized. At 40K a file, the 199424 bytes need at least five files, which gives
  // the savingWeights line something to count.
  auto r = run({"--bits", "8", "--group-size", "32", "--skip", "lm_head", "--max-shard-size", "40K",
                (scratch / "source").string(), out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Each stage as it starts, the share done in tenths, then what was written with which precision.
  auto err = testing::splitLines(r.err);
  auto stages = err;
  // The prefix "corlith-convert: " is 17 characters long, so position 17 is the first one after
  // it. A line with a space from there on carries more than a stage name (a percentage or a
  // summary) and is dropped; what remains is the bare stage lines in their order.
  std::erase_if(stages,
                [](const std::string& line) { return line.find(' ', 17) != std::string::npos; });
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "corlith-convert: copyingFiles", "corlith-convert: loadingWeights",
                        "corlith-convert: quantizing", "corlith-convert: savingWeights",
                        "corlith-convert: updatingConfiguration"}));
  // Looks for a whole line, not a part of one, so the counts in brackets have to match too.
  auto has = [&](const std::string& text) {
    return std::find(err.begin(), err.end(), text) != err.end();
  };
  // 8 of 15 layers is 53%, reported as 50%: the share is rounded down to a tenth, and 8 is the
  // first count past one half (7 of 15 is 46%). The 15 layers are the embedding and seven
  // projections in each of the two blocks.
  EXPECT_TRUE(has("corlith-convert: quantizing 50% (8 of 15 layers)")) << r.err;
  EXPECT_TRUE(has("corlith-convert: quantizing 100% (15 of 15 layers)")) << r.err;
  EXPECT_TRUE(
      has("corlith-convert: savingWeights 100% (5 of 5 files, 65 of 65 tensors, 199424 of 199424 "
          "bytes)"))
      << r.err;
  // The checks below index back from the end of the list, so a shorter one has to stop the test
  // here.
  ASSERT_GE(err.size(), 3u);
  // The time at the end of the line differs between runs, so just its start is compared. The 11
  // files include the five weight files and what was written or copied beside them.
  EXPECT_TRUE(
      err[err.size() - 3].starts_with("corlith-convert: wrote " + out + ": 0.2 MB in 11 files, "))
      << r.err;
  EXPECT_EQ(err[err.size() - 2], "corlith-convert: 8 bits, group size 32, affine: 15 layers");
  EXPECT_EQ(err.back(), "corlith-convert: full precision (asked): lm_head");
  auto lines = testing::splitLines(r.out);
  // Standard output holds one weight file path per line, so the number of lines is also the shard
  // count in the file name: five lines give "00005". Any other line printed there would break the
  // match. The fixed "0000" in front holds for up to nine files.
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0], out + "/model-00001-of-0000" + std::to_string(lines.size()) + ".safetensors");
  auto config = readJSON5File(scratch / "out" / "config.json");
  EXPECT_EQ(writeJSON(config["quantization"], {.sortKeys = true}),
            R"({"bits":8,"group_size":32,"lm_head":false,"mode":"affine"})");

  // The same target again: refused unless --overwrite.
  auto again = run({"--quiet", (scratch / "source").string(), out});
  // The arguments are well formed, so this is a failed conversion (1), not a usage error (2).
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(
      again.err,
      "corlith-convert: " + out +
          " already exists: pass --overwrite to replace it, or choose another output folder\n");
  auto replaced =
      run({"--quiet", "--overwrite", "--mode", "mxfp4", (scratch / "source").string(), out});
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  // --quiet still names layers left unquantized because of their width, as the next test shows, so
  // the empty error stream also says that no layer was left out in this mode.
  EXPECT_TRUE(replaced.err.empty());
  // The five shards of the first run are replaced by one file, since this run sets no shard limit,
  // and the output names just that file.
  EXPECT_EQ(replaced.out, out + "/model.safetensors\n");
}

// Groups of 64 do not divide the 96-wide inputs of the down projections.
TEST(ConvertTool, NamesTheLayersLeftUnquantized) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_untied_llama3_rope", scratch / "source");
  auto out = (scratch / "out").string();
  auto r = run({"--quiet", (scratch / "source").string(), out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // --quiet drops the progress and the summary but keeps this line, because the result differs
  // from what was asked for: 96 leaves a remainder of 32 when divided by 64.
  EXPECT_EQ(r.err,
            "corlith-convert: left unquantized (width not a multiple of the group size): "
            "model.layers.0.mlp.down_proj model.layers.1.mlp.down_proj\n");
  EXPECT_EQ(r.out, out + "/model.safetensors\n");
  // The default keeps the embedding and the head at 8 bits.
  auto config = readJSON5File(scratch / "out" / "config.json");
  const std::string eight = R"({"bits":8,"group_size":64,"mode":"affine"})";
  // The two down projections have no entry here. A layer skipped on request is written as false,
  // while one left out for its width is reported on standard error alone.
  EXPECT_EQ(writeJSON(config["quantization"], {.sortKeys = true}),
            R"({"bits":4,"group_size":64,"lm_head":)" + eight +
                R"(,"mode":"affine","model.embed_tokens":)" + eight + "}");
}

// Most of this model's weights are in its tied embedding: 6 bits for it, 32-wide groups for the
// rest, and the summary says why; bits and a group size asked for the head are what it gets.
TEST(ConvertTool, AModelThatIsMostlyEmbeddingKeepsItAtSixBitsAndSaysWhy) {
  test_support::ScratchFolder scratch;
  convert_test::copyHubFolder("llama_vocab_heavy_tied", scratch / "source");
  auto out = (scratch / "out").string();
  auto r = run({(scratch / "source").string(), out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto err = testing::splitLines(r.err);
  ASSERT_GE(err.size(), 4u);
  // This run is not quiet, so progress lines come first; the explanation and the two precision
  // groups are the last three lines.
  EXPECT_EQ(std::vector<std::string>(err.end() - 3, err.end()),
            (std::vector<std::string>{
                "corlith-convert: the embedding and head hold 73% of the weights: 6 bits for "
                "them, not 8",
                "corlith-convert: 4 bits, group size 32, affine: 7 layers",
                "corlith-convert: 6 bits, group size 64, affine: model.embed_tokens"}))
      << r.err;

  // "8:64" is bits and group size in one value. The output folder already exists from the first
  // run, hence --overwrite.
  auto asked =
      run({"--quiet", "--overwrite", "--head-bits", "8:64", (scratch / "source").string(), out});
  ASSERT_EQ(asked.exitStatus, 0) << asked.err;
  auto config = readJSON5File(scratch / "out" / "config.json");
  // The head is tied, so what was asked for it lands on model.embed_tokens and there is no lm_head
  // entry. The rest keeps the 32-wide groups chosen for this model.
  EXPECT_EQ(
      writeJSON(config["quantization"], {.sortKeys = true}),
      R"({"bits":4,"group_size":32,"mode":"affine","model.embed_tokens":{"bits":8,"group_size":64,"mode":"affine"}})");
}

// q4Zero's blocks are 32 wide: the 96-wide down projections quantize too.
TEST(ConvertTool, Q4ZeroQuantizesWidthsOfWholeBlocks) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_untied_llama3_rope", scratch / "source");
  auto out = (scratch / "out").string();
  auto r = run({"--quiet", "--q4-zero", "--skip", "lm_head", (scratch / "source").string(), out});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // An empty stream means that no layer was left out for its width, the down projections included.
  EXPECT_EQ(r.err, "");
  auto [written, metadata] = mx::load_safetensors(out + "/model.safetensors");
  // at() throws when the layer has no scales, which fails the test if the layer was not quantized.
  // There is one scale for each group in a row: 96 / 32 = 3.
  const auto& scales = written.at("model.layers.0.mlp.down_proj.scales");
  EXPECT_EQ(scales.shape(-1), 96 / 32);
  EXPECT_FALSE(written.count("lm_head.scales"));
  auto config = readJSON5File(scratch / "out" / "config.json");
  // The embedding keeps its default of 8 bits under --q4-zero but takes the 32-wide groups, so it
  // needs an entry of its own.
  EXPECT_EQ(writeJSON(config["quantization"], {.sortKeys = true}),
            R"({"bits":4,"group_size":32,"lm_head":false,"mode":"affine",)"
            R"("model.embed_tokens":{"bits":8,"group_size":32,"mode":"affine"}})");
}

// A head tied to the embedding is the embedding: skipping it keeps the embedding unquantized,
// whether the head is a copy of it (Gemma 3) or has no layer of its own (Llama).
TEST(ConvertTool, SkippingATiedHeadSaysWhatItDid) {
  test_support::ScratchFolder scratch;
  const fs::path hub = fs::path(CORLITH_SOURCE_DIR) / "tests/hub_folders/data";
  for (const auto* name : {"gemma3_text_layers", "llama_llama3_tied"}) {
    fs::create_directories(scratch / name);
    // Just the configuration and the weights are copied, so both conversions also run without
    // tokenizer files in the source.
    for (const char* file : {"config.json", "model.safetensors"})
      fs::copy_file(hub / name / file, scratch / name / file);
  }
  auto gemma = run({"--quiet", "--skip", "lm_head", (scratch / "gemma3_text_layers").string(),
                    (scratch / "gemma_out").string()});
  ASSERT_EQ(gemma.exitStatus, 0) << gemma.err;
  EXPECT_EQ(gemma.err,
            "corlith-convert: lm_head is tied to model.embed_tokens: both left unquantized\n");
  // model.norm is a layer of the model with nothing to quantize. Skipping it is accepted and adds
  // no line, unlike a path that no layer has, which fails.
  auto llama = run({"--quiet", "--group-size", "32", "--skip", "lm_head", "--skip", "model.norm",
                    (scratch / "llama_llama3_tied").string(), (scratch / "llama_out").string()});
  ASSERT_EQ(llama.exitStatus, 0) << llama.err;
  EXPECT_EQ(llama.err,
            "corlith-convert: lm_head is tied to model.embed_tokens: both left unquantized\n");
  auto config = readJSON5File(scratch / "llama_out" / "config.json");
  // The skip was given for lm_head but is recorded under the embedding, the layer that holds the
  // weights.
  EXPECT_EQ(config["quantization"]["model.embed_tokens"], JSONValue(false));
  auto [written, metadata] =
      mx::load_safetensors((scratch / "llama_out" / "model.safetensors").string());
  EXPECT_FALSE(written.count("model.embed_tokens.scales"));
}

TEST(ConvertTool, ConversionErrorsExitWithOne) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_tied", scratch / "source");
  auto source = (scratch / "source").string();
  // 0 is a proper byte count to the option parser, unlike "5X", so the error comes from the
  // conversion itself, with status 1.
  auto shard = run({"--max-shard-size", "0", source, (scratch / "out").string()});
  EXPECT_EQ(shard.exitStatus, 1);
  EXPECT_EQ(shard.err, "corlith-convert: Shard size must be greater than zero, got 0.\n");
  // The bits were given and the group size was not; the message tells the two apart by printing
  // "default" for the open one.
  auto q4 = run({"--q4-zero", "--bits", "8", source, (scratch / "out").string()});
  EXPECT_EQ(q4.exitStatus, 1);
  EXPECT_EQ(q4.err,
            "corlith-convert: q4Zero calibration requires bits 4, group size 32, and affine mode, "
            "but got bits 8, "
            "group size default, mode affine.\n");
  // The output is not the source folder itself but a new folder inside it, and this counts as
  // converting in place too.
  auto inPlace = run({source, (scratch / "source" / "q").string()});
  EXPECT_EQ(inPlace.exitStatus, 1);
  EXPECT_NE(inPlace.err.find("Cannot convert in place at"), std::string::npos);
  auto unknown = run({"--skip", "model.layers.0.mlp.gate", source, (scratch / "out").string()});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_TRUE(unknown.err.starts_with(
      "corlith-convert: No layer of the model is at model.layers.0.mlp.gate ("))
      << unknown.err;
  fs::create_directories(scratch / "empty");
  auto empty = run({(scratch / "empty").string(), (scratch / "out").string()});
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_NE(empty.err.find("config.json"), std::string::npos) << empty.err;
  // Each failed run above that was pointed at this folder left nothing there, not even an empty
  // folder.
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

}  // namespace
}  // namespace corlith
