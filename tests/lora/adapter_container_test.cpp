// The LoRA model contract on the tiny Qwen3, the adapter folder round trip through the
// registry, the model-level operations and the configuration's decoding.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <atomic>

#include "lora_test_support.h"
#include "models/llm_model.h"
#include "models/llm_model_factory.h"
#include "platform/json/json.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/lora_linear.h"
#include "runtime/adapters/model_adapter_factory.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"
#include "tests/models/tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using lora_test::bitwiseEqual;
using lora_test::maxDiff;

const std::vector<int> kPrompt = {3, 10, 17, 24, 31, 38, 45, 52};

// Counts adapter layers by type: the cast yields null for other modules, which then add zero. Both
// kinds of fine-tuning are counted.
int adapterLayerCount(const nn::Module& model) {
  int n = 0;
  for (auto& [_, m] : model.namedModules()) n += dynamic_cast<LoRALayer*>(m.get()) != nullptr;
  return n;
}

// Puts random factors into every adapter parameter of the container, as training would.
LoRAContainer trained(const LoRAContainer& c) {
  // Keeps the shape and type of each tensor and draws values around zero with a deviation of 0.05.
  // For DoRA this also replaces the m tensors. The container passed in stays unchanged.
  nn::WeightMap weights;
  for (auto& [name, a] : c.parameters)
    weights.insert_or_assign(name, mx::random::normal(a.shape(), a.dtype(), 0.0f, 0.05f));
  return LoRAContainer(c.configuration, weights);
}

// The default of 16 layers exceeds the two blocks of the tiny model, so both are adapted. With no
// key list the model's seven default keys apply, giving 14 adapter layers; numLayers of 1 gives
// seven.
LoRAConfiguration configuration(LoRAConfiguration::FineTuneType type, int numLayers = 16) {
  LoRAConfiguration c;
  c.numLayers = numLayers;
  c.fineTuneType = type;
  c.loraParameters = {4, 2.0f, 0.0f, std::nullopt};
  return c;
}

// Stands in for a hub download by returning a folder the test has set. The call count proves that
// local directories bypass it, and the patterns show what a hub load asks for.
class NoDownloads : public Downloader {
 public:
  std::filesystem::path download(const std::string&, const std::optional<std::string>&,
                                 const std::vector<std::string>& patterns, bool,
                                 const ProgressHandler&) override {
    ++calls;
    seenPatterns = patterns;
    return folder;
  }
  std::filesystem::path folder;
  std::vector<std::string> seenPatterns;
  int calls = 0;
};

TEST(LoRAModelContract, QwenListsItsBlocksAndSortedDefaultKeys) {
  test_support::ScratchFolder scratch;
  auto model = lora_test::tinyModel("qwen3_untied", true, scratch);
  // A reference cast throws when the model lacks the contract, so the test stops here rather than
  // going on with a null pointer.
  auto& lora = dynamic_cast<LoRAModel&>(*model);
  auto metadata = lora.loraMetadata();
  EXPECT_EQ(metadata.layerCount, 2);
  EXPECT_EQ(
      metadata.defaultKeys,
      (std::vector<std::string>{"mlp.down_proj", "mlp.gate_proj", "mlp.up_proj", "self_attn.k_proj",
                                "self_attn.o_proj", "self_attn.q_proj", "self_attn.v_proj"}));
  // Adapter layers are linear layers too, and their dropout children are not.
  LoRAContainer::from(*model, configuration(LoRAConfiguration::FineTuneType::dora));
  // Creating the container has already replaced the linear layers inside the model, so this
  // compares the metadata of an adapted model with that of the plain one.
  EXPECT_EQ(lora.loraMetadata(), metadata);
}

TEST(LoRAModelContract, RegistryMetadataUsesAFixedSeedAndLeavesTheCallersStream) {
  auto factory = LLMModelFactory::shared();
  auto config = writeJSON(readJSON5File(test_models::tinyFolder("qwen3_untied") / "config.json"));
  // The first seeding records what the caller's next draw would be. After seeding again, both
  // metadata calls run before the draw; a bitwise match shows they neither used up nor reset the
  // caller's random stream.
  mx::random::seed(42);
  auto expectedDraw = mx::random::uniform({4});
  mx::random::seed(42);
  auto a = factory->loraMetadata(config);
  auto b = factory->typeRegistry().loraMetadata(config);
  EXPECT_TRUE(bitwiseEqual(mx::random::uniform({4}), expectedDraw));
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->layerCount, 2);

  try {
    factory->loraMetadata(R"({"model_type": "no_such_model"})");
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.caseName(), "unsupportedModelType");
  }
  // A model type whose class has no LoRA contract: no metadata, no error.
  ModelTypeRegistry registry;
  registry.registerModelType(
      "stand_in", [](const std::string&) { return std::make_shared<lora_test::StandInModel>(); });
  EXPECT_FALSE(registry.loraMetadata(R"({"model_type": "stand_in"})"));
}

// Runs for both fine-tuning kinds, with float and quantized weights: four combinations.
class AdapterFolder
    : public ::testing::TestWithParam<std::tuple<LoRAConfiguration::FineTuneType, bool>> {};

TEST_P(AdapterFolder, WrittenFolderReloadsThroughTheRegistryToEqualLogits) {
  auto [type, quantized] = GetParam();
  test_support::ScratchFolder scratch;
  auto source = lora_test::tinyModel("qwen3_untied", quantized, scratch);
  auto prompt = lora_test::tokens(kPrompt);
  // Taken before the container is created, since creation changes the model in place. It is the
  // baseline both for the adapter having an effect and for unloading restoring the model.
  auto plain = source->callAsFunction(prompt, {});

  auto container = trained(LoRAContainer::from(*source, configuration(type, 1)));
  // With one layer requested it is the last block that is adapted: names under layers.1 exist and
  // those under layers.0 do not. The m tensor appears for DoRA alone.
  EXPECT_EQ(container.parameters.count("model.layers.1.self_attn.q_proj.lora_a"), 1u);
  EXPECT_EQ(container.parameters.count("model.layers.0.self_attn.q_proj.lora_a"), 0u);
  EXPECT_EQ(container.parameters.count("model.layers.1.mlp.down_proj.m"),
            type == LoRAConfiguration::FineTuneType::dora ? 1u : 0u);
  // The source model still holds the factors it was created with. Without this update its logits
  // would not belong to the random factors that are written to the folder below.
  source->update(container.parameters, nn::UpdateVerification::none());
  auto adapted = source->callAsFunction(prompt, {});
  // Guards the later comparisons: if the adapter barely changed the logits, a reload that did
  // nothing could pass too.
  EXPECT_GT(maxDiff(adapted, plain), 1e-3f);
  container.write(scratch / "adapter");

  // A second model with the same base weights receives the adapter, so matching logits must come
  // from the written folder and not from state left in the source.
  auto fresh = lora_test::tinyModel("qwen3_untied", quantized, scratch);
  NoDownloads downloader;
  auto adapter = ModelAdapterFactory::shared().load(
      downloader, ModelConfiguration::directory(scratch / "adapter"), true);
  EXPECT_EQ(downloader.calls, 0);
  // Asserted because the next check dereferences the result of the same cast.
  ASSERT_TRUE(std::dynamic_pointer_cast<LoRAContainer>(adapter));
  EXPECT_EQ(std::dynamic_pointer_cast<LoRAContainer>(adapter)->configuration,
            container.configuration);
  load(*fresh, *adapter);
  // One block times seven default keys.
  EXPECT_EQ(adapterLayerCount(*fresh), 7);
  EXPECT_LT(maxDiff(fresh->callAsFunction(prompt, {}), adapted), 1e-5f);

  unload(*fresh, *adapter);
  EXPECT_EQ(adapterLayerCount(*fresh), 0);
  // Unloading must give back the original layers exactly, hence a bitwise comparison instead of a
  // tolerance.
  EXPECT_TRUE(bitwiseEqual(fresh->callAsFunction(prompt, {}), plain));

  // Fused for good: plain layers computing the adapted model; unloading finds nothing.
  fuse(*fresh, *adapter);
  EXPECT_EQ(adapterLayerCount(*fresh), 0);
  auto fused = fresh->callAsFunction(prompt, {});
  // Fusing is held to a looser bound than reloading: 1e-4 against 1e-5 for float weights, and 0.5
  // for quantized ones. Tightening it to the reload bound would demand more than merging promises.
  EXPECT_LT(maxDiff(fused, adapted), quantized ? 0.5f : 1e-4f);
  unload(*fresh, *adapter);
  // After fusing there are no adapter layers left to swap back, so the logits must stay at the
  // fused values and not return to the plain ones.
  EXPECT_TRUE(bitwiseEqual(fresh->callAsFunction(prompt, {}), fused));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AdapterFolder,
    ::testing::Combine(::testing::Values(LoRAConfiguration::FineTuneType::lora,
                                         LoRAConfiguration::FineTuneType::dora),
                       ::testing::Bool()),
    [](const auto& info) {
      // GoogleTest needs unique test names made of letters, digits and underscores, so the kind
      // and the weight form are joined with an underscore.
      return fineTuneTypeName(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "_quantized" : "_float");
    });

TEST(AdapterContainer, CreationFreezesTheModelAndKeepsOnlyAdapterParameters) {
  test_support::ScratchFolder scratch;
  auto model = lora_test::tinyModel("qwen3_untied", false, scratch);
  auto c = configuration(LoRAConfiguration::FineTuneType::lora);
  // Mixes one linear layer with a norm, a whole attention module and a path that does not exist.
  // The last three are skipped without an error, leaving one adapted layer in each of the two
  // blocks.
  c.loraParameters.keys =
      std::vector<std::string>{"self_attn.v_proj", "input_layernorm", "self_attn", "no.such.path"};
  auto container = LoRAContainer::from(*model, c);
  std::vector<std::string> names;
  // Listing the trainable parameters proves the freeze: a base weight left trainable would show up
  // here. Sorting makes the comparison independent of the order in which the model lists them.
  for (auto& [name, _] : model->trainableParameters()) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"model.layers.0.self_attn.v_proj.lora_a",
                                             "model.layers.0.self_attn.v_proj.lora_b",
                                             "model.layers.1.self_attn.v_proj.lora_a",
                                             "model.layers.1.self_attn.v_proj.lora_b"}));
  // Two blocks with two factors each.
  EXPECT_EQ(container.parameters.size(), 4u);
  EXPECT_EQ(adapterLayerCount(*model), 2);
  // Reloading over adapter layers replaces them by fresh ones with the container's weights.
  load(*model, trained(container));
  EXPECT_EQ(adapterLayerCount(*model), 2);

  // An empty key list adapts nothing; zero layers adapt nothing and a tensor is then unused.
  auto none = configuration(LoRAConfiguration::FineTuneType::lora);
  // An empty list differs from an absent one, which would select the seven default keys.
  none.loraParameters.keys = std::vector<std::string>{};
  EXPECT_TRUE(LoRAContainer::from(*lora_test::tinyModel("qwen3_untied", false, scratch), none)
                  .parameters.empty());
  // The copy keeps its four tensors while its configuration adapts no layers. Loading then has
  // names without a matching module and reports them as unhandled instead of dropping them.
  auto zero = container;
  zero.configuration.numLayers = 0;
  // A new model is needed because the first one still has adapter layers that could take the
  // tensors.
  auto other = lora_test::tinyModel("qwen3_untied", false, scratch);
  try {
    load(*other, zero);
    FAIL();
  } catch (const nn::ModuleError& e) {
    EXPECT_EQ(e.caseName(), "unhandledKeys");
  }
}

TEST(AdapterOperations, PerformUnloadsAfterAFailingBodyAndAModelWithoutTheContractIsRefused) {
  test_support::ScratchFolder scratch;
  auto model = lora_test::tinyModel("qwen3_untied", true, scratch);
  // The container is made on a separate model, because creating it adapts the model it is given;
  // the one under test has to start out plain.
  auto container =
      trained(LoRAContainer::from(*lora_test::tinyModel("qwen3_untied", true, scratch),
                                  configuration(LoRAConfiguration::FineTuneType::lora)));
  // The body runs while the adapter is loaded, so it sees two blocks times seven layers, and its
  // result is passed through. Afterwards the count is back to zero.
  int seen = perform(*model, container, [&] { return adapterLayerCount(*model); });
  EXPECT_EQ(seen, 14);
  EXPECT_EQ(adapterLayerCount(*model), 0);
  // The body's own exception reaches the caller, and the zero count that follows shows the adapter
  // was removed on that path too. The lambda states its return type because a body that just
  // throws would otherwise be deduced as void.
  EXPECT_THROW(perform(*model, container, [&]() -> int { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_EQ(adapterLayerCount(*model), 0);

  lora_test::StandInModel standIn;
  try {
    load(standIn, container);
    FAIL();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.caseName(), "incompatibleModelType");
  }
  // The counter has moved although the load was refused, so what it counts happens before the
  // contract is checked.
  EXPECT_EQ(standIn.prepareCalls, 1);
  // Unlike loading, unloading from a model without the contract does not throw, yet it still
  // raises the counter.
  unload(standIn, container);
  EXPECT_EQ(standIn.prepareCalls, 2);
  bool ran = false;
  EXPECT_THROW(perform(standIn, container, [&] { ran = true; }), ModelAdapterError);
  EXPECT_FALSE(ran);
  // One more and not two: when the load inside perform fails, the body is skipped and no unload
  // follows, which would have raised the counter again.
  EXPECT_EQ(standIn.prepareCalls, 3);
  EXPECT_THROW(LoRAContainer::from(standIn, container.configuration), ModelAdapterError);
}

TEST(LoRAConfigurationDecoding, RefusesWhatCannotBeAnAdapter) {
  // Builds a whole configuration around the given parameters; the second argument replaces the
  // outer fields when a case is about those.
  auto decode = [](const std::string& parameters,
                   const std::string& rest = R"("fine_tune_type": "lora", "num_layers": 4)") {
    return LoRAConfiguration::decode(
        parseJSON("{" + rest + R"(, "lora_parameters": )" + parameters + "}"));
  };
  // Dropout and keys may be left out: dropout becomes zero and the key list stays absent. Writing
  // then includes the dropout as 0.0 but no keys entry.
  auto ok = decode(R"({"rank": 8, "scale": 10.5})");
  EXPECT_EQ(ok.loraParameters.dropout, 0.0f);
  EXPECT_FALSE(ok.loraParameters.keys);
  EXPECT_EQ(LoRAConfiguration::decode(ok.encode()), ok);
  EXPECT_EQ(
      writeJSON(ok.encode()),
      R"({"num_layers":4,"fine_tune_type":"lora","lora_parameters":{"rank":8,"scale":10.5,"dropout":0.0}})");

  // An empty rest selects the default outer fields. The dropout range is half open, so 1.0 is
  // refused while 0 is allowed, and a rank of 0 is refused as well. The type name is case
  // sensitive, which is why "LoRA" fails.
  struct Case {
    std::string parameters, rest, path, description;
  } cases[] = {
      {R"({"rank": 8, "scale": 1, "dropout": 1.0})", "", "lora_parameters.dropout",
       "LoRA dropout must be in the range [0, 1)"},
      {R"({"rank": 8, "scale": 1, "dropout": -0.1})", "", "lora_parameters.dropout",
       "LoRA dropout must be in the range [0, 1)"},
      {R"({"rank": 0, "scale": 1})", "", "lora_parameters.rank",
       "lora_parameters.rank must be positive; received 0"},
      {R"({"rank": 8, "scale": 1})", R"("fine_tune_type": "LoRA", "num_layers": 4)",
       "fine_tune_type", "Cannot initialize FineTuneType from invalid String value LoRA"},
      {R"({"rank": 8, "scale": 1})", R"("fine_tune_type": "dora", "num_layers": -1)", "num_layers",
       "num_layers must not be negative; received -1"},
  };
  for (const auto& c : cases) {
    try {
      c.rest.empty() ? decode(c.parameters) : decode(c.parameters, c.rest);
      ADD_FAILURE() << c.parameters << c.rest;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
      EXPECT_EQ(e.description(), c.description);
    }
  }
  // Rank is required, unlike dropout and keys.
  EXPECT_THROW(decode(R"({"scale": 1})"), DecodingError);
}

TEST(AdapterContainer, FolderReadFailuresComeBeforeAnyChange) {
  test_support::ScratchFolder scratch;
  // The three checks go one step further each time: no configuration, then a configuration without
  // weights, then weights that cannot be parsed. Reading takes a folder and no model, so a failure
  // leaves no half-adapted model behind.
  EXPECT_THROW(LoRAContainer::from(scratch.path()), std::runtime_error);
  test_support::writeText(
      scratch / "adapter_config.json",
      R"({"num_layers": 2, "fine_tune_type": "dora", "lora_parameters": {"rank": 4, "scale": 1}})");
  EXPECT_THROW(LoRAContainer::from(scratch.path()), Error);  // no adapters.safetensors
  test_support::writeText(scratch / "adapters.safetensors", "not a safetensors file");
  EXPECT_THROW(LoRAContainer::from(scratch.path()), Error);
}

TEST(ModelAdapterFactory, MatchesTypesExactlyAndRunsCreatorsOutsideTheLock) {
  test_support::ScratchFolder scratch;
  // Creates a folder holding just a configuration, which suffices because these tests stop at the
  // type lookup or use creators that read no weights.
  auto write = [&](const std::string& name, const std::string& config) {
    std::filesystem::create_directories(scratch / name);
    test_support::writeText(scratch / name / "adapter_config.json", config);
    return scratch / name;
  };
  NoDownloads downloader;
  try {
    // The lookup compares the type name as written, so "LoRA" does not find "lora", and the error
    // repeats the spelling from the folder.
    ModelAdapterFactory::shared().load(
        downloader, ModelConfiguration::directory(write("cased", R"({"fine_tune_type": "LoRA"})")));
    FAIL();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.caseName(), "unsupportedAdapterType");
    EXPECT_EQ(e.text(), "LoRA");
  }

  // A separate registry keeps the test creators out of the shared factory that other tests use.
  auto registry = std::make_shared<ModelAdapterTypeRegistry>();
  ModelAdapterFactory factory(registry);
  std::atomic<int> first = 0, second = 0;
  // Captures the registry by reference; a copied shared pointer stored inside the registry's own
  // creator would keep it alive forever.
  registry->registerAdapterType("lora", [&](const std::filesystem::path&) {
    ++first;
    return std::shared_ptr<ModelAdapter>();
  });
  // Registering the same name again replaces the earlier creator, so the counts below are zero and
  // one. It also registers another type while running, which would block if the registry still
  // held a non-recursive lock.
  registry->registerAdapterType("lora", [&](const std::filesystem::path&) {
    ++second;
    // A creator may use its registry.
    registry->registerAdapterType("other", [](const std::filesystem::path&) { return nullptr; });
    return std::shared_ptr<ModelAdapter>();
  });
  factory.load(downloader,
               ModelConfiguration::directory(write("lora", R"({"fine_tune_type": "lora"})")));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // A configuration without a fine-tuning type fails while being decoded, before a creator is
  // chosen, so the second count stays at one.
  EXPECT_THROW(
      factory.load(downloader, ModelConfiguration::directory(write("untyped", R"({"rank": 8})"))),
      DecodingError);
  EXPECT_EQ(second, 1);

  // A hub id goes through the downloader with the adapter file patterns.
  downloader.folder = scratch / "lora";
  factory.load(downloader, ModelConfiguration::hub("org/adapter", "main"));
  // The earlier loads used local directories and left the counter at zero, so this one call
  // belongs to the hub id.
  EXPECT_EQ(downloader.calls, 1);
  EXPECT_EQ(downloader.seenPatterns,
            (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
}

}  // namespace
}  // namespace corlith
