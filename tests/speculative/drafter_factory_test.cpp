/*
 * Loads a one-layer drafter from a scratch folder through the drafter factory, and checks the
 * lookup of known drafter names. The folder is first refused because its type is unregistered,
 * then accepted once the type is added, with the same factory object throughout.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "models/mtp_drafter_model_factory.h"
#include "runtime/nn/linear.h"
#include "support/model_folder.h"

using namespace corlith;
namespace mx = mlx::core;

namespace {

class TinyDrafter : public MTPDrafterModel {
 public:
  TinyDrafter() { registerModule("proj", proj, std::make_shared<nn::Linear>(4, 4, false)); }
  mx::array draftBlock(LanguageModel&, const mx::array&, const mx::array&, const MTPSharedKV&,
                       const std::optional<mx::array>&, int64_t, int64_t blockSize,
                       LogitSampler&) override {
    // A block counts one token beyond the drafted ones, so a block size of 4 gives a {1, 3} row.
    return mx::zeros({1, static_cast<int>(blockSize - 1)}, mx::int32);
  }
  std::shared_ptr<nn::Linear> proj;
};

struct RecordingLoader : TokenizerLoader {
  // load() is const, so the flag must be mutable to record the call.
  mutable bool called = false;
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    called = true;
    return nullptr;
  }
};

}  // namespace

TEST(MTPDrafterFactory, LoadsRegisteredTypesOnly) {
  test_support::ScratchFolder scratch;
  auto folder = scratch / "drafter";
  test_support::writeModelFolder(folder, {{"proj.weight", mx::full({4, 4}, 0.5f)}});
  // The line break ends the // comment; without it the closing brace would be part of the comment.
  test_support::writeText(folder / "config.json", "{\"model_type\": \"tiny_mtp\", // a comment\n}");

  MTPDrafterTypeRegistry types;
  MTPDrafterRegistry known(
      std::vector<ModelConfiguration>{MTPDrafterRegistry::gemma4_26B_assistant_bf16()});
  // Built while the type registry is still empty; the registration further down must reach this
  // factory all the same.
  MTPDrafterModelFactory factory(types, known);
  RecordingLoader loader;
  try {
    factory.load(folder, loader);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.rendering(), "unsupportedModelType(\"tiny_mtp\")");
  }

  types.registerModelType("tiny_mtp",
                          [](const std::string&) { return std::make_shared<TinyDrafter>(); });
  auto container = factory.loadContainer(folder, loader);
  // Neither the refused load nor the successful one may ask for a tokenizer.
  EXPECT_FALSE(loader.called);
  auto weight = container->perform([](MTPDrafterContext& c) {
    return std::static_pointer_cast<TinyDrafter>(c.model)->proj->weight;
  });
  // 16 values of 0.5 sum to 8, which shows that the weights came from the file.
  EXPECT_EQ(mx::sum(weight).item<float>(), 8.0f);
  EXPECT_EQ(container->configuration().id, ModelConfiguration::directory(folder).id);

  // The folder exists but has no config.json, so the error concerns the configuration and not the
  // model type.
  auto missing = scratch / "empty";
  std::filesystem::create_directories(missing);
  try {
    factory.load(missing, loader);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.caseName(), "configurationFileError");
  }
}

TEST(MTPDrafterFactory, KnownDrafters) {
  auto& shared = MTPDrafterModelFactory::shared();
  EXPECT_EQ(&shared, &MTPDrafterModelFactory::shared());
  EXPECT_TRUE(shared.contains("mlx-community/gemma-4-26B-A4B-it-assistant-bf16"));
  EXPECT_TRUE(shared.contains("mlx-community/gemma-4-31B-it-assistant-bf16"));
  EXPECT_FALSE(shared.contains("mlx-community/other"));
  // An unlisted name still resolves, to a plain hub configuration with the same id.
  EXPECT_EQ(shared.configuration("mlx-community/other").id,
            ModelConfiguration::hub("mlx-community/other").id);
  EXPECT_FALSE(MTPDrafterTypeRegistry::shared().contains("qwen3_5"));
}
