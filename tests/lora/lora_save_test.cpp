// Saving adapter weights: a writer stopped between any two steps of a save leaves the previous
// complete file or the new one, and a resumed file of another rank is refused.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>
#include <unistd.h>

#include <cstdlib>

#include "lora_test_support.h"
#include "platform/io/durable_write.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/lora_train.h"
#include "runtime/nn/module.h"
#include "support/run_program.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

LoRAConfiguration rankConfiguration(int rank) {
  LoRAConfiguration configuration;
  configuration.numLayers = 2;
  configuration.loraParameters = {rank, 2.0f, 0.0f, std::nullopt};
  return configuration;
}

nn::WeightMap trainable(const LanguageModel& model) {
  nn::WeightMap out;
  for (auto& [name, a] : model.trainableParameters()) out.insert_or_assign(name, a);
  return out;
}

bool sameWeights(const nn::WeightMap& a, const nn::WeightMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, array] : a)
    if (!b.count(name) || !lora_test::bitwiseEqual(array, b.at(name))) return false;
  return true;
}

// Fresh rank-4 adapters on the tiny Qwen3, their weights drawn from `seed`.
std::shared_ptr<LanguageModel> seededAdapters(uint64_t seed,
                                              const test_support::ScratchFolder& scratch) {
  auto model = lora_test::tinyModel("qwen3_untied", true, scratch);
  mx::random::seed(seed);
  LoRAContainer::from(*model, rankConfiguration(4));
  return model;
}

constexpr int kStopped = 77;

// Run by the test below in a child process of its own (a forked one can't evaluate: MLX's
// scheduler threads are not copied): saves the seed-2 weights, exiting at the step named.
TEST(LoRASave, DISABLED_SaveThatStopsAtAStep) {
  const char* file = std::getenv("CORLITH_TEST_SAVE_FILE");
  const char* stop = std::getenv("CORLITH_TEST_SAVE_STOP");
  ASSERT_TRUE(file && stop);
  test_support::ScratchFolder scratch;
  auto model = seededAdapters(2, scratch);
  const auto step = static_cast<io::DurableWriteStep>(std::atoi(stop));
  io::setDurableWriteStepHook([step](io::DurableWriteStep reached) {
    if (reached == step) _exit(kStopped);
  });
  LoRATrain::saveLoRAWeights(*model, file);
}

TEST(LoRASave, AWriterKilledBetweenAnyTwoStepsLeavesTheOldOrTheNewFile) {
  test_support::ScratchFolder scratch;
  const fs::path folder = scratch / "adapter", file = folder / kAdapterWeightsFile;
  fs::create_directories(folder);
  auto model = seededAdapters(1, scratch);
  LoRATrain::saveLoRAWeights(*model, file);
  fs::copy_file(file, scratch / "old.safetensors");
  const auto old = trainable(*model);
  const auto next = trainable(*seededAdapters(2, scratch));
  ASSERT_FALSE(sameWeights(old, next));

  using Step = io::DurableWriteStep;
  const std::pair<Step, bool> steps[] = {{Step::starting, false},
                                         {Step::written, false},
                                         {Step::flushed, false},
                                         {Step::renamed, true}};
  for (const auto& [step, published] : steps) {
    const std::string name = "step " + std::to_string(static_cast<int>(step));
    auto r =
        testing::runProgram(fs::read_symlink("/proc/self/exe").string(),
                            {"--gtest_also_run_disabled_tests",
                             "--gtest_filter=LoRASave.DISABLED_SaveThatStopsAtAStep"},
                            "",
                            std::vector<std::string>{"CORLITH_TEST_SAVE_FILE=" + file.string(),
                                                     "CORLITH_TEST_SAVE_STOP=" +
                                                         std::to_string(static_cast<int>(step))});
    ASSERT_EQ(r.exitStatus, kStopped) << name << " never reached\n" << r.out << r.err;
    EXPECT_TRUE(sameWeights(loadSafetensorsOnCPU(file), published ? next : old)) << name;
    if (published)  // back to the old file for the next case
      fs::copy_file(scratch / "old.safetensors", file, fs::copy_options::overwrite_existing);
  }
  // The next save publishes its weights and clears what the stopped writers left.
  LoRATrain::saveLoRAWeights(*seededAdapters(2, scratch), file);
  EXPECT_TRUE(sameWeights(loadSafetensorsOnCPU(file), next));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(LoRASave, ResumingFromAFileOfAnotherRankIsRefused) {
  test_support::ScratchFolder scratch;
  auto saved = lora_test::tinyModel("qwen3_untied", true, scratch);
  LoRAContainer::from(*saved, rankConfiguration(4));
  LoRATrain::saveLoRAWeights(*saved, scratch / kAdapterWeightsFile);

  auto other = lora_test::tinyModel("qwen3_untied", true, scratch);
  LoRAContainer::from(*other, rankConfiguration(8));
  const auto before = trainable(*other);
  try {
    LoRATrain::loadLoRAWeights(*other, scratch / kAdapterWeightsFile);
    FAIL() << "a rank-4 file loaded into rank-8 adapters";
  } catch (const nn::ModuleError& e) {
    EXPECT_EQ(e.caseName(), "mismatchedShape");
  }
  EXPECT_TRUE(sameWeights(trainable(*other), before));
}

}  // namespace
}  // namespace corlith
