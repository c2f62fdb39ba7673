// The corlith-lora program: help, usage errors (2), failures (1), and a short run on the tiny
// Qwen3 whose adapter folder then loads through the registry.
#include <gtest/gtest.h>

#include "lora_test_support.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/model_adapter_factory.h"
#include "support/model_folder.h"
#include "support/run_program.h"
#include "tests/models/tiny_folders.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

testing::ProgramResult run(const std::vector<std::string>& args) {
  return testing::runProgram(testing::binaryPath("tools/corlith-lora/corlith-lora"), args, "");
}

TEST(LoRATool, HelpAndUsageErrors) {
  auto help = run({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with(
      "usage: corlith-lora [options] <model-folder> <data-folder> <adapter-folder>"));

  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b"}, "corlith-lora: expected a model folder, a data folder and an adapter folder\n"},
      {{"--rank", "0", "a", "b", "c"}, "corlith-lora: --rank must be at least 1\n"},
      {{"--dropout", "1", "a", "b", "c"}, "corlith-lora: --dropout must be in the range [0, 1)\n"},
      {{"--batch-size", "0", "a", "b", "c"},
       "corlith-lora: batchSize must be at least 1; received 0\n"},
      {{"--fine-tune-type", "ia3", "a", "b", "c"},
       "corlith-lora: unknown --fine-tune-type 'ia3' (lora, dora)\n"},
      {{"--scale", "big", "a", "b", "c"}, "corlith-lora: --scale needs a number, got 'big'\n"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exitStatus, 2) << message;
    EXPECT_EQ(r.err, message + "(see corlith-lora --help)\n");
  }
  test_support::ScratchFolder scratch;
  fs::create_directories(scratch / "my data");
  auto missing = run({"a", (scratch / "my data").string(), (scratch / "out").string()});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("Could not find data file 'train' in directory '" +
                             scratch.path().string() + "/my%20data'."),
            std::string::npos);
}

TEST(LoRATool, TrainsATinyModelIntoALoadableAdapterFolder) {
  test_support::ScratchFolder scratch;
  auto model = scratch / "model";
  fs::create_directories(model);
  for (const char* f : {"config.json", "model.safetensors"})
    fs::copy_file(test_models::tinyFolder("qwen3_untied") / f, model / f);
  fs::copy_file(
      fs::path(CORLITH_SOURCE_DIR) / "tests/tokenizer/data/wordlevel_whitespace/tokenizer.json",
      model / "tokenizer.json");
  fs::create_directories(scratch / "data");
  test_support::writeText(scratch / "data" / "train.txt",
                          "the cat sat on the mat\nthe dog sat on the log\n");
  test_support::writeText(scratch / "data" / "valid.jsonl",
                          "{\"text\": \"the dog and the cat\"}\n");

  auto r =
      run({"--iterations", "4", "--steps-per-report", "2", "--steps-per-eval", "2", "--save-every",
           "3", "--rank", "4", "--fine-tune-type", "dora", "--num-layers", "1", "--learning-rate",
           "1e-3", model.string(), (scratch / "data").string(), (scratch / "adapter").string()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto lines = testing::splitLines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("Iteration 1: validation loss "));
  EXPECT_TRUE(lines[1].starts_with("Iteration 2: training loss "));
  EXPECT_TRUE(lines[2].starts_with("Iteration 2: validation loss "));
  EXPECT_EQ(lines[3], "Iteration 3: saved weights to " +
                          (scratch / "adapter" / "adapters.safetensors").string());
  EXPECT_TRUE(lines[5].starts_with("Iteration 4: validation loss "));
  EXPECT_EQ(lines[6], "Saved adapter folder " + (scratch / "adapter").string());

  struct NoDownloads : Downloader {
    fs::path download(const std::string&, const std::optional<std::string>&,
                      const std::vector<std::string>&, bool, const ProgressHandler&) override {
      throw std::logic_error("no downloads");
    }
  } downloader;
  auto adapter = ModelAdapterFactory::shared().load(
      downloader, ModelConfiguration::directory(scratch / "adapter"));
  auto& container = dynamic_cast<LoRAContainer&>(*adapter);
  EXPECT_EQ(container.configuration.fineTuneType, LoRAConfiguration::FineTuneType::dora);
  EXPECT_EQ(container.configuration.numLayers, 1);
  EXPECT_EQ(container.parameters.count("model.layers.1.self_attn.q_proj.m"), 1u);
  auto tiny = lora_test::tinyModel("qwen3_untied", true, scratch);
  auto prompt = lora_test::tokens({15, 38, 4, 30});
  auto before = tiny->callAsFunction(prompt, {});
  load(*tiny, *adapter);
  EXPECT_GT(lora_test::maxDiff(tiny->callAsFunction(prompt, {}), before), 1e-4f);
}

}  // namespace
}  // namespace corlith
