// The corlith-lora program: help, usage errors (2), failures (1), a short run on the tiny
// Qwen3 whose adapter folder then loads through the registry, resuming, and the memory bound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "bridge_model/smollm2_folder.h"
#include "lora_test_support.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/model_adapter_factory.h"
#include "support/model_folder.h"
#include "support/run_program.h"
#include "tests/models/tiny_folders.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

// Starts the built program as its own process, so the tests judge what a caller sees: exit status,
// standard output and standard error.
testing::ProgramResult run(const std::vector<std::string>& args) {
  return testing::runProgram(testing::binaryPath("tools/corlith-lora/corlith-lora"), args, "");
}

// The tiny Qwen3 with a word-level tokenizer, in `folder`.
fs::path tinyModelFolder(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* f : {"config.json", "model.safetensors"})
    fs::copy_file(test_models::tinyFolder("qwen3_untied") / f, folder / f);
  fs::copy_file(
      fs::path(CORLITH_SOURCE_DIR) / "tests/tokenizer/data/wordlevel_whitespace/tokenizer.json",
      folder / "tokenizer.json");
  return folder;
}

// Holds one training example per line, and blank lines do not count: the resume test passes "\n\n"
// to get an empty training set.
fs::path dataFolder(const fs::path& folder, const std::string& train) {
  fs::create_directories(folder);
  test_support::writeText(folder / "train.txt", train);
  return folder;
}

// Modification time to the nanosecond, and the bytes.
std::pair<int64_t, std::string> stamp(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
  // Comparing the time as well as the bytes catches a file that was rewritten with identical
  // content, which the bytes alone would miss.
  return {int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, readWholeFile(file)};
}

TEST(LoRATool, HelpAndUsageErrors) {
  auto help = run({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with(
      "usage: corlith-lora [options] <model-folder> <data-folder> <adapter-folder>"));

  // The names a, b and c stand for folders that need not exist, because these errors are found in
  // the arguments alone. The two --completed-iterations cases cover both sides of the rule that
  // training must have something left: 50 lies past the end at 20, and 20 equals it, which is
  // refused too.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b"}, "corlith-lora: expected a model folder, a data folder and an adapter folder\n"},
      {{"--rank", "0", "a", "b", "c"}, "corlith-lora: --rank must be at least 1\n"},
      {{"--dropout", "1", "a", "b", "c"}, "corlith-lora: --dropout must be in the range [0, 1)\n"},
      {{"--batch-size", "0", "a", "b", "c"},
       "corlith-lora: batchSize must be at least 1; received 0\n"},
      {{"--fine-tune-type", "ia3", "a", "b", "c"},
       "corlith-lora: unknown --fine-tune-type 'ia3' (lora, dora)\n"},
      {{"--scale", "big", "a", "b", "c"}, "corlith-lora: --scale needs a number, got 'big'\n"},
      {{"--resume", "--completed-iterations", "50", "--iterations", "20", "a", "b", "c"},
       "corlith-lora: --completed-iterations 50 leaves nothing to train: --iterations 20 is the "
       "iteration training ends at, so it must be larger\n"},
      {{"--completed-iterations", "20", "--iterations", "20", "a", "b", "c"},
       "corlith-lora: --completed-iterations 20 leaves nothing to train: --iterations 20 is the "
       "iteration training ends at, so it must be larger\n"},
      {{"--memory-limit", "8X", "a", "b", "c"},
       "corlith-lora: --memory-limit needs an integer, got '8X'\n"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exitStatus, 2) << message;
    // The whole of standard error is compared, so an extra warning before or after the message
    // fails the case.
    EXPECT_EQ(r.err, message + "(see corlith-lora --help)\n");
  }
  // A folder without training data is a failure of the run and not of the usage, hence status 1.
  // The model folder "a" is a bare name as well, so getting the data message means the data is
  // looked up before the model is loaded. The space in "my data" is there to show that the path is
  // printed percent-encoded.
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
  auto model = tinyModelFolder(scratch / "model");
  dataFolder(scratch / "data", "the cat sat on the mat\nthe dog sat on the log\n");
  // The training set is plain text and the validation set is JSON Lines, so one run covers both
  // formats.
  test_support::writeText(scratch / "data" / "valid.jsonl",
                          "{\"text\": \"the dog and the cat\"}\n");

  auto r =
      run({"--iterations", "4", "--steps-per-report", "2", "--steps-per-eval", "2", "--save-every",
           "3", "--rank", "4", "--fine-tune-type", "dora", "--num-layers", "1", "--learning-rate",
           "1e-3", model.string(), (scratch / "data").string(), (scratch / "adapter").string()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto lines = testing::splitLines(r.out);
  // Four iterations with reports and validation every 2 and saves every 3 give: validation at 1,
  // training and validation at 2, save at 3, training and validation at 4, then the final folder
  // line. That makes seven. Iteration 4 is no multiple of 3, so the last weights reach the disk
  // through the final folder write and not through a periodic save.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("Iteration 1: validation loss "));
  EXPECT_TRUE(lines[1].starts_with("Iteration 2: training loss "));
  EXPECT_TRUE(lines[2].starts_with("Iteration 2: validation loss "));
  EXPECT_EQ(lines[3], "Iteration 3: saved weights to " +
                          (scratch / "adapter" / "adapters.safetensors").string());
  EXPECT_TRUE(lines[5].starts_with("Iteration 4: validation loss "));
  EXPECT_EQ(lines[6], "Saved adapter folder " + (scratch / "adapter").string());

  // The registry asks for a downloader even for a local directory; this one throws, so the test
  // fails if loading tries to fetch something.
  struct NoDownloads : Downloader {
    fs::path download(const std::string&, const std::optional<std::string>&,
                      const std::vector<std::string>&, bool, const ProgressHandler&) override {
      throw std::logic_error("no downloads");
    }
  } downloader;
  auto adapter = ModelAdapterFactory::shared().load(
      downloader, ModelConfiguration::directory(scratch / "adapter"));
  // The cast is to a reference, so an adapter of another type throws std::bad_cast and ends the
  // test here.
  auto& container = dynamic_cast<LoRAContainer&>(*adapter);
  EXPECT_EQ(container.configuration.fineTuneType, LoRAConfiguration::FineTuneType::dora);
  EXPECT_EQ(container.configuration.numLayers, 1);
  // With one adapted layer the tensors sit under layers.1 and not layers.0, so adapters go to the
  // later layer first. The ".m" entry is the magnitude vector that DoRA keeps beside the two
  // low-rank factors.
  EXPECT_EQ(container.parameters.count("model.layers.1.self_attn.q_proj.m"), 1u);
  auto tiny = lora_test::tinyModel("qwen3_untied", true, scratch);
  auto prompt = lora_test::tokens({15, 38, 4, 30});
  // MLX evaluates lazily, but this result already refers to the unadapted weight arrays, so
  // loading the adapter below does not change it.
  auto before = tiny->callAsFunction(prompt, {});
  load(*tiny, *adapter);
  // A fresh LoRA adapter leaves the output as it was, since one of its factors starts at zero. A
  // visible difference therefore shows that trained weights were saved and loaded, not just an
  // adapter's structure.
  EXPECT_GT(lora_test::maxDiff(tiny->callAsFunction(prompt, {}), before), 1e-4f);
}

TEST(LoRATool, ResumeLeavesTheFolderAsItWasUntilItSaves) {
  test_support::ScratchFolder scratch;
  auto model = tinyModelFolder(scratch / "model").string();
  auto data = dataFolder(scratch / "data", "the cat sat on the mat\nthe dog sat\n").string();
  const auto adapter = scratch / "adapter";
  auto first =
      run({"--iterations", "2", "--rank", "4", "--num-layers", "1", model, data, adapter.string()});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  // Both files are stamped after the first run has ended, and each later run that fails is held
  // against these two stamps.
  const auto weights = stamp(adapter / kAdapterWeightsFile);
  const auto configuration = stamp(adapter / kAdapterConfigurationFile);

  // Runs that stop before their first save: nothing in the folder is rewritten.
  auto empty = dataFolder(scratch / "empty", "\n\n").string();
  // The first case fails on its data. The second asks for rank 8 while the saved factors have rank
  // 4, so it fails when the weights are loaded and names a lora_a tensor. It would also expose a
  // configuration written too early, because the file would then say rank 8 beside weights of rank
  // 4.
  const std::pair<std::vector<std::string>, std::string> stopped[] = {
      {{"--resume", "--completed-iterations", "2", "--iterations", "3", "--rank", "4",
        "--num-layers", "1", model, empty, adapter.string()},
       "The training set is empty"},
      {{"--resume", "--completed-iterations", "2", "--iterations", "3", "--rank", "8",
        "--num-layers", "1", model, data, adapter.string()},
       "lora_a"},
  };
  for (const auto& [args, message] : stopped) {
    auto r = run(args);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(stamp(adapter / kAdapterWeightsFile), weights) << message;
    EXPECT_EQ(stamp(adapter / kAdapterConfigurationFile), configuration) << message;
  }

  // --iterations is the absolute end and not a number of further steps, so 2 completed out of 3
  // leaves one iteration to train.
  auto resumed = run({"--resume", "--completed-iterations", "2", "--iterations", "3", "--rank", "4",
                      "--num-layers", "1", model, data, adapter.string()});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  // Only the bytes are compared here: the time would differ even if the same weights had been
  // written back, while changed bytes show that training went on.
  EXPECT_NE(stamp(adapter / kAdapterWeightsFile).second, weights.second);
  EXPECT_EQ(LoRAContainer::from(adapter).configuration.loraParameters.rank, 4);
}

// Runs too large for memory are refused before the adapters are built: within seconds (the
// tool is killed after 60) and well under 1 GiB, where they grew to 19 GB.
TEST(LoRATool, RunsThatCannotFitAreRefusedBeforeTheyGrow) {
  test_support::ScratchFolder scratch;
  const auto tiny = tinyModelFolder(scratch / "model");
  const auto small = dataFolder(scratch / "small", "the cat sat on the mat\nthe dog sat\n");
  std::string text;
  // The loop below stops at the first word that reaches 10 MiB, so it overshoots by at most 3
  // bytes and the reserved 32 are enough to avoid a reallocation.
  text.reserve((10 << 20) + 32);
  const char* words[] = {"the ", "cat ", "sat ", "on ", "mat ", "dog ", "log "};
  // From 0 the index runs 0, 3, 4, 2, 6, 5 and back to 0, so the text repeats "the on mat sat log
  // dog" and is the same on every run. Index 1 maps to itself and is not reached from 0. No
  // newline is added inside the loop, which makes the 10 MiB a single training example.
  for (size_t i = 0; text.size() < (10u << 20); i = (i * 5 + 3) % 7) text += words[i];
  const auto huge = dataFolder(scratch / "huge", text + "\n");

  struct Case {
    std::string name;
    fs::path model;
    std::vector<std::string> options;
    fs::path data;
    std::string message;
  };
  // The case with the explicit 1G limit is refused by that limit; the cases without the option
  // rely on the bound the program sets for itself.
  std::vector<Case> cases = {
      {"tiny, rank 100000",
       tiny,
       {"--rank", "100000", "--memory-limit", "1G"},
       small,
       "the adapters of rank 100000 ("},
      {"tiny, a 10 MB text", tiny, {}, huge, "a training batch of 1 text of up to "},
  };
  // These cases need a model folder that may be absent, so they are added on top of the tiny ones
  // instead of deciding whether the test runs at all.
  if (bridge_model::smollm2Available()) {
    cases.push_back({"SmolLM2, rank 100000",
                     bridge_model::smollm2Folder(),
                     {"--rank", "100000"},
                     small,
                     "the adapters of rank 100000 ("});
    cases.push_back({"SmolLM2, a 10 MB text",
                     bridge_model::smollm2Folder(),
                     {},
                     huge,
                     "a training batch of 1 text of up to "});
  }
  for (const auto& c : cases) {
    auto args = c.options;
    // The positional arguments follow the options in the order the program expects: model, data,
    // adapter. All cases share one adapter path, which works because a refused run must not create
    // it.
    for (const auto& p : {c.model, c.data, scratch / "adapter"}) args.push_back(p.string());
    testing::ProgramOptions options;
    options.timeoutSeconds = 60;
    // The program is started directly and not through run(), which has no way to pass the time
    // limit.
    auto r = testing::runProgram(testing::binaryPath("tools/corlith-lora/corlith-lora"), args, "",
                                 options);
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("corlith-lora: LoRA training needs an estimated "), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // The peak is in kilobytes, so 1 << 20 = 1048576 of them is 1 GiB.
    EXPECT_LT(r.peakResidentKilobytes, 1L << 20) << c.name;
    EXPECT_FALSE(fs::exists(scratch / "adapter")) << c.name;
  }
  // The skip stands last so that the tiny cases have already run and their failures still count;
  // it marks the result as incomplete instead of passed.
  if (!bridge_model::smollm2Available()) GTEST_SKIP() << "small model folder not present";
}

}  // namespace
}  // namespace corlith
