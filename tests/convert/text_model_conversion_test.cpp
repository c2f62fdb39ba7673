// The text-model entry: config.json picks the model class, a quantized source is refused
// before any model is built, the folder, resolving and bits forms; and the small real model
// converted to 4 bits still answers (skipped when it is not on this machine).
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "convert/conversion_fixture.h"
#include "models/gemma/gemma3_text.h"
#include "models/llm_model.h"
#include "models/llm_model_conversion.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/tokenizer/folder_tokenizer.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

// The text table's creators, counting the models they build.
struct CountingRegistry {
  // Atomic, so the count holds whichever thread a creator is called on. It also makes the struct
  // impossible to copy, which matters because the creators hold its address.
  std::atomic<int> created{0};
  ModelTypeRegistry registry;
  CountingRegistry() {
    // Registers each type again with a creator that counts and then calls the real one. The lambda
    // keeps its own copy of creator, so it does not depend on the table entry staying alive, but
    // it holds this by address: the registry must not be used after the struct is gone.
    for (auto& [type, creator] : textModelTypeTable())
      registry.registerModelType(type, [this, creator](const std::string& configuration) {
        // Counted before the real creator runs, so a model whose construction throws counts as
        // well.
        ++created;
        return creator(configuration);
      });
  }
};

TEST(ConvertTextModel, FolderFormBuildsTheModelForItsTypeAndUsesTheSourceForTheTokenizer) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("qwen3_untied", source);
  CountingRegistry counting;
  // The nullopt is the tokenizer folder: with none given, the tokenizer files are taken from the
  // source. The registry is passed in so that the model built during the conversion is counted.
  auto result = convertTextModel(source, std::nullopt, scratch / "out", ModelConversionOptions{},
                                 {}, &counting.registry);
  // The conversion builds one model and uses it for the whole run. The check comes before
  // loadTextModel, which is not given this registry.
  EXPECT_EQ(counting.created, 1);
  EXPECT_EQ(result.weightsURLs, std::vector<fs::path>{scratch / "out" / "model.safetensors"});
  EXPECT_TRUE(fs::exists(scratch / "out" / "tokenizer.json"));
  // Loading the result back shows that the written config.json and the weights fit together, which
  // checking for the files alone would not.
  auto loaded = loadTextModel(scratch / "out");
  EXPECT_EQ(loaded.baseConfiguration.modelType, "qwen3");
  EXPECT_TRUE(loaded.baseConfiguration.quantization().has_value());
}

TEST(ConvertTextModel, SourceWithQuantizationConfigIsRefusedBeforeAModelIsBuilt) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  auto config = readJSON5File(source / "config.json");
  // The fixture is a valid unquantized model, and this key is the one change, so the refusal can
  // have no other cause.
  config.mutableObject().set("quantization_config", JSONValue::object({{"bits", 4}}));
  test_support::writeText(source / "config.json", writeJSON(config));
  CountingRegistry counting;
  try {
    convertTextModel(source, std::nullopt, scratch / "out", ModelConversionOptions{}, {},
                     &counting.registry);
    // FAIL does not throw here; it records the failure and returns from the test, so the checks
    // after the catch are skipped.
    FAIL() << "no error";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e, ModelConversionError::sourceAlreadyQuantized(source));
    EXPECT_EQ(
        e.message(),
        "The source model in " + source.string() +
            " is already quantized. Re-quantizing is not supported by this conversion helper.");
  }
  // The refusal rests on config.json alone: no creator was called, and the output folder was not
  // made either.
  EXPECT_EQ(counting.created, 0);
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

TEST(ConvertTextModel, ConfigurationErrorsAreTheFactorysErrors) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  fs::create_directories(source);
  // Runs the same conversion on whatever config.json holds at the moment and compares the name of
  // the error's case. An exception of another type is not caught here and fails the test.
  auto expectCase = [&](const std::string& caseName) {
    try {
      convertTextModel(source, std::nullopt, scratch / "out", ModelConversionOptions{});
      ADD_FAILURE() << "no error, expected " << caseName;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.caseName(), caseName);
    }
  };
  // The folder exists but is still empty, so the file cannot be read at all.
  expectCase("configurationFileError");
  test_support::writeText(source / "config.json", "{not json");
  expectCase("configurationDecodingError");
  // Well-formed JSON this time, so the error is about the unknown type and not about decoding.
  test_support::writeText(source / "config.json", R"({"model_type": "no_such_family"})");
  expectCase("unsupportedModelType");
  // The type is known, but a field has the wrong kind of value. The error has the same case name
  // as for broken JSON.
  test_support::writeText(source / "config.json",
                          R"({"model_type": "llama", "hidden_size": "wide"})");
  expectCase("configurationDecodingError");
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

// Serves one local folder for every id and records the requests.
struct FolderDownloader : Downloader {
  // Has to be set by the test before the first download, since it is what every call returns.
  fs::path folder;
  // Filled together with ids in each call, so patterns[i] belongs to ids[i].
  std::vector<std::vector<std::string>> patterns;
  std::vector<std::string> ids;
  // The revision and the flag have no parameter names because they are ignored. Both reports are
  // made before the function returns, so a test sees them in a fixed order.
  fs::path download(const std::string& id, const std::optional<std::string>&,
                    const std::vector<std::string>& matching, bool,
                    const ProgressHandler& progressHandler) override {
    ids.push_back(id);
    patterns.push_back(matching);
    if (progressHandler) {
      // Two reports, 1 of 4 and 4 of 4, give the fractions 0.25 and 1, which print without
      // rounding.
      progressHandler(DownloadProgress{1, 4});
      progressHandler(DownloadProgress{4, 4});
    }
    return folder;
  }
};

TEST(ConvertTextModel, ResolvingFormRelaysEachDownloadReportTwice) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  FolderDownloader downloader;
  downloader.folder = source;
  std::vector<std::string> events;
  // The tokenizer is given an id of its own, so the conversion has to make a second download for
  // it.
  auto configuration =
      ModelConfiguration::hub("org/tiny", "main", TokenizerSource::id("org/tokenizer"));
  convertTextModel(
      downloader, configuration, scratch / "out", ModelConversionOptions{}, false,
      [&](const DownloadProgress& p) {
        // std::to_string prints six decimals, hence "0.250000" in the expected list.
        events.push_back("download " + std::to_string(p.fractionCompleted()));
      },
      [&](const ModelConversionProgress& p) {
        // Reports with a message tell how far a stage has come, and their number depends on the
        // model. Dropping them leaves one event for each stage.
        if (p.message) return;  // the share done within a stage
        std::string e = stageName(p.stage);
        if (p.fractionCompleted) e += " " + std::to_string(*p.fractionCompleted);
        events.push_back(e);
      });
  // Each report goes first to the download handler and then to the conversion handler as the
  // "downloading" stage, so two reports make four events. Both downloads send reports, but those
  // of the tokenizer download are not passed on; otherwise there would be eight.
  EXPECT_EQ(events, (std::vector<std::string>{"download 0.250000", "downloading 0.250000",
                                              "download 1.000000", "downloading 1.000000",
                                              "copyingFiles", "loadingWeights", "quantizing",
                                              "savingWeights", "updatingConfiguration"}));
  EXPECT_EQ(downloader.ids, (std::vector<std::string>{"org/tiny", "org/tokenizer"}));
  EXPECT_EQ(downloader.patterns[0], modelConversionDownloadPatterns());
  // The tokenizer repository is asked for the small files alone, so its weights are not fetched.
  EXPECT_EQ(downloader.patterns[1], modelConversionSidecarPatterns());
}

TEST(ConvertTextModel, BitsFormReportsOnlyDownloadProgress) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  FolderDownloader downloader;
  downloader.folder = source;
  int reports = 0;
  // The two nullopt values are the bits and the group size. For the affine mode they become 4 and
  // 64, as the configuration below shows. This form has no parameter for the progress of the
  // conversion stages.
  convertTextModel(downloader, ModelConfiguration::hub("org/tiny"), scratch / "out", std::nullopt,
                   std::nullopt, QuantizationMode::affine, false,
                   [&](const DownloadProgress&) { ++reports; });
  // One download with two reports: without a tokenizer id, nothing else is fetched.
  EXPECT_EQ(reports, 2);
  auto config = readJSON5File(scratch / "out" / "config.json");
  // There are no entries for single layers, so the embedding gets the same 4 bits as the rest. The
  // command line tool, in contrast, gives it 8 by default.
  EXPECT_EQ(writeJSON(config["quantization"]), R"({"bits":4,"group_size":64,"mode":"affine"})");
}

TEST(ConvertTextModel, PatternLists) {
  // The lists are compared in order. The download list is "*.safetensors" followed by this one, so
  // a pattern added to one belongs in the other too.
  EXPECT_EQ(modelConversionSidecarPatterns(),
            (std::vector<std::string>{"*.json", "*.jsonl", "*.jinja", "*.txt", "*.model",
                                      "*.tiktoken", "*.py"}));
  EXPECT_EQ(modelConversionDownloadPatterns(),
            (std::vector<std::string>{"*.safetensors", "*.json", "*.jsonl", "*.jinja", "*.txt",
                                      "*.model", "*.tiktoken", "*.py"}));
}

// Greedy continuation of a ChatML prompt.
std::string answer(LLMModel& model, const tok::FolderTokenizer& tokenizer,
                   const std::string& question, int steps) {
  // The turn markers are written into the text by hand, and the prompt ends where the assistant's
  // turn begins, so the first token the model produces is already part of the answer.
  auto ids = tokenizer.encode(
      "<|im_start|>user\n" + question + "<|im_end|>\n<|im_start|>assistant\n", false);
  auto cache = model.newCache(nullptr);
  std::vector<int> produced;
  // The first pass feeds the whole prompt as a batch of one, shaped {1, length}. Later passes feed
  // one token each, because the cache holds what came before.
  mx::array input = mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
  for (int i = 0; i < steps; ++i) {
    auto logits = model.callAsFunction(input, cache);
    // The logits are shaped {batch, position, vocabulary}. The inner take picks batch 0 and the
    // outer one the last position, which alone predicts the next token: for a prompt of 20 tokens
    // that is row 19. Taking the largest value makes the answer repeatable.
    int next = mx::argmax(mx::take(mx::take(logits, 0, 0), -1 + logits.shape(1), 0)).item<int>();
    // The end marker stops the loop before it is stored, so it does not appear in the decoded
    // text.
    if (tokenizer.idToToken(next) == "<|im_end|>") break;
    produced.push_back(next);
    input = mx::array({next}, {1, 1});
  }
  return tokenizer.decode(produced, true);
}

using convert_test::copyHubFolder;

using convert_test::someTokens;

// Gemma 3 copies its tied embedding into lm_head while loading; the converted folder holds the
// embedding alone, so the head loads as exactly the quantized embedding, also under q4Zero where
// a linear head would be block-rounded and the embedding not.
TEST(ConvertTextModel, TiedGemma3HeadIsWrittenOnceAndLoadsAsTheQuantizedEmbedding) {
  // Both calibrations have to pass. Under q4Zero, a head quantized on its own as a linear layer
  // would differ from the embedding, so that run is the stricter one.
  for (auto calibration : {ModelConversionQuantizationCalibration::standard,
                           ModelConversionQuantizationCalibration::q4Zero}) {
    // Names the calibration in every failure message of this round of the loop.
    SCOPED_TRACE(calibration == ModelConversionQuantizationCalibration::q4Zero ? "q4Zero"
                                                                               : "standard");
    test_support::ScratchFolder scratch;
    copyHubFolder("gemma3_text_layers", scratch / "source");
    ModelConversionOptions options;
    options.quantization.calibration = calibration;
    auto result = convertTextModel(scratch / "source", std::nullopt, scratch / "out", options);
    // The checks below open a single weight file, so they hold for the whole model just when there
    // is one shard.
    ASSERT_EQ(result.weightsURLs.size(), 1u);
    auto [written, metadata] = mx::load_safetensors(result.weightsURL.string());
    EXPECT_TRUE(written.count("model.embed_tokens.scales"));
    for (const auto& [key, value] : written) EXPECT_FALSE(key.starts_with("lm_head.")) << key;
    auto config = readJSON5File(scratch / "out" / "config.json");
    // A null pointer means that the key is absent, which differs from an entry of false, the mark
    // of a skipped layer.
    EXPECT_EQ(config["quantization"].find("lm_head"), nullptr);

    auto loaded = loadTextModel(scratch / "out");
    auto& gemma = dynamic_cast<Gemma3TextModel&>(*loaded.model);
    // The cast gives null for a plain linear layer, so this also checks that the loader gave the
    // head a quantized form although the file holds no lm_head tensors.
    auto head = std::dynamic_pointer_cast<nn::QuantizedLinear>(gemma.moduleAt("lm_head"));
    auto embedding = std::dynamic_pointer_cast<nn::QuantizedEmbedding>(gemma.model->embedTokens);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(embedding, nullptr);
    auto tokens = someTokens();
    auto logits = gemma.callAsFunction(tokens, {});
    // Runs the same hidden states through the embedding used as an output layer. The comparison
    // has no tolerance: the head has to hold the same quantized values, and a second rounding of
    // its own would show.
    auto expected = embedding->asLinear(gemma.hiddenStates(tokens, {}));
    EXPECT_TRUE(mx::array_equal(logits, expected).item<bool>());
  }
}

// An unquantized BitNet folder holds plain linear projections: they quantize like any other
// linear layer, and the converted folder (the converter's own "quantization_config", no BitNet
// method) loads them back as quantized linear layers.
TEST(ConvertTextModel, UnquantizedBitnetProjectionsQuantizeAndLoadBack) {
  test_support::ScratchFolder scratch;
  copyHubFolder("bitnet_base", scratch / "source");
  // 8 bits: near enough the float folder to tell a wrong layer from rounding.
  ModelConversionOptions options(8, 32, QuantizationMode::affine);
  convertTextModel(scratch / "source", std::nullopt, scratch / "out", options);
  auto [written, metadata] = mx::load_safetensors((scratch / "out" / "model.safetensors").string());
  // Scales exist for quantized layers alone, so these keys show that projections in both blocks,
  // in the feed-forward part and in the attention part, were converted.
  EXPECT_TRUE(written.count("model.layers.0.mlp.down_proj.scales"));
  EXPECT_TRUE(written.count("model.layers.1.self_attn.q_proj.scales"));

  auto converted = loadTextModel(scratch / "out");
  // The file check above covers the writing side; this one covers the loading side, where the
  // projections have to come back as quantized linear layers.
  for (const char* path : {"model.layers.0.self_attn.q_proj", "model.layers.1.mlp.down_proj"})
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(converted.model->moduleAt(path)))
        << path;
  auto tokens = someTokens();
  auto source = loadTextModel(scratch / "source");
  // The largest absolute difference over all positions and the whole vocabulary, so a single wrong
  // layer cannot hide in an average.
  auto difference = mx::max(mx::abs(mx::subtract(converted.model->callAsFunction(tokens, {}),
                                                 source.model->callAsFunction(tokens, {}))))
                        .item<float>();
  // Measured 0.065 (1.3 at 4 bits); a projection of another kind is off by the logits' own size.
  EXPECT_LT(difference, 0.2f);
}

// The tied head takes the embedding's own settings when they differ from the default.
TEST(ConvertTextModel, TiedGemma3HeadFollowsTheEmbeddingsSettings) {
  test_support::ScratchFolder scratch;
  copyHubFolder("gemma3_text_layers", scratch / "source");
  ModelConversionOptions options;
  // Called with the path of a layer. The embedding alone gets settings of its own; everything
  // else, lm_head included, is told to take the default.
  options.quantizationPredicate = [](const std::string& path, const nn::Module&) {
    return path == "model.embed_tokens"
               ? ModelConversionQuantizationDecision::quantize(
                     ModelConversionQuantization{8, 32, QuantizationMode::affine})
               : ModelConversionQuantizationDecision::quantize();
  };
  convertTextModel(scratch / "source", std::nullopt, scratch / "out", options);
  auto config = readJSON5File(scratch / "out" / "config.json");
  // The predicate gave lm_head the default, yet its entry equals the embedding's, 8 bits and
  // groups of 32. The file holds one set of weights for both, so the default settings would not
  // fit them when the head is loaded.
  EXPECT_EQ(config["quantization"]["lm_head"], config["quantization"]["model.embed_tokens"]);
  EXPECT_EQ(config["quantization"]["lm_head"]["bits"].asInt(), 8);
  auto loaded = loadTextModel(scratch / "out");
  auto& gemma = dynamic_cast<Gemma3TextModel&>(*loaded.model);
  auto embedding = std::dynamic_pointer_cast<nn::QuantizedEmbedding>(gemma.model->embedTokens);
  ASSERT_NE(embedding, nullptr);
  auto tokens = someTokens();
  EXPECT_TRUE(mx::array_equal(gemma.callAsFunction(tokens, {}),
                              embedding->asLinear(gemma.hiddenStates(tokens, {})))
                  .item<bool>());
}

// A tied head is the embedding: asking to keep the head at full precision keeps the embedding
// so too, and the converted folder's head is exactly the float embedding.
TEST(ConvertTextModel, SkippingATiedGemma3HeadKeepsTheEmbeddingUnquantized) {
  test_support::ScratchFolder scratch;
  copyHubFolder("gemma3_text_layers", scratch / "source");
  ModelConversionOptions options;
  options.quantization.calibration = ModelConversionQuantizationCalibration::q4Zero;
  // The skip is given for lm_head alone, and the embedding is explicitly told to quantize. The
  // skip wins, because both are the same weights.
  options.quantizationPredicate = [](const std::string& path, const nn::Module&) {
    return path == "lm_head" ? ModelConversionQuantizationDecision::skip()
                             : ModelConversionQuantizationDecision::quantize();
  };
  auto result = convertTextModel(scratch / "source", std::nullopt, scratch / "out", options);
  // Each pair names the layer that was kept at full precision first and then the tied copy whose
  // skip caused it.
  EXPECT_EQ(result.keptForTiedCopies,
            (std::vector<std::pair<std::string, std::string>>{{"model.embed_tokens", "lm_head"}}));
  auto [written, metadata] = mx::load_safetensors(result.weightsURL.string());
  EXPECT_FALSE(written.count("model.embed_tokens.scales"));
  // The other layers are still quantized, so the skip reached the tied pair and not the whole
  // model.
  EXPECT_TRUE(written.count("model.layers.0.self_attn.q_proj.scales"));
  for (const auto& [key, value] : written) EXPECT_FALSE(key.starts_with("lm_head.")) << key;
  auto config = readJSON5File(scratch / "out" / "config.json");
  // Both paths are written as false, so the loader leaves each of them alone instead of applying
  // the default settings.
  EXPECT_EQ(writeJSON(config["quantization"]["lm_head"]), "false");
  EXPECT_EQ(writeJSON(config["quantization"]["model.embed_tokens"]), "false");

  auto loaded = loadTextModel(scratch / "out");
  auto& gemma = dynamic_cast<Gemma3TextModel&>(*loaded.model);
  auto head = std::dynamic_pointer_cast<nn::Linear>(gemma.moduleAt("lm_head"));
  auto embedding = std::dynamic_pointer_cast<nn::Embedding>(gemma.model->embedTokens);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(embedding, nullptr);
  // A cast to nn::Linear or nn::Embedding also succeeds for a class derived from it, so the
  // quantized forms have to be ruled out separately.
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(gemma.moduleAt("lm_head")));
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(gemma.model->embedTokens));
  auto [source, sourceMetadata] =
      mx::load_safetensors((scratch / "source" / "model.safetensors").string());
  // Exact equality with the source tensor shows that the weights went through the conversion
  // without any rounding. The head is compared with the embedding's tensor because the converted
  // file holds no tensor for lm_head.
  EXPECT_TRUE(mx::array_equal(head->weight, source.at("model.embed_tokens.weight")).item<bool>());
  EXPECT_TRUE(
      mx::array_equal(embedding->weight, source.at("model.embed_tokens.weight")).item<bool>());
}

// Mixtral's stacked experts: gate and up projections read the 32-wide hidden state, which does
// not divide into groups of 64; they stay at full precision and are named, the down projections
// are quantized, and the folder loads and runs.
TEST(ConvertTextModel, StackedExpertsNarrowerThanAGroupStayUnquantizedAndAreNamed) {
  test_support::ScratchFolder scratch;
  copyHubFolder("mixtral_base", scratch / "source");
  auto result =
      convertTextModel(scratch / "source", std::nullopt, scratch / "out", ModelConversionOptions{});
  const std::string experts = "model.layers.0.block_sparse_moe.switch_mlp.";
  // True when the conversion reported this path as left unquantized.
  auto named = [&](const std::string& path) {
    return std::find(result.unquantizedLayers.begin(), result.unquantizedLayers.end(), path) !=
           result.unquantizedLayers.end();
  };
  EXPECT_TRUE(named(experts + "gate_proj"));
  EXPECT_TRUE(named(experts + "up_proj"));
  // The down projection reads the wider inner state, which does divide into groups of 64, so it is
  // not in the list.
  EXPECT_FALSE(named(experts + "down_proj"));
  // The attention projection reads the same 32-wide hidden state, so the rule is about the width
  // and not about stacked experts.
  EXPECT_TRUE(named("model.layers.0.self_attn.q_proj"));
  auto [written, metadata] = mx::load_safetensors(result.weightsURL.string());
  // The file has to agree with the report: scales for the down projection and none for the gate.
  EXPECT_TRUE(written.count(experts + "down_proj.scales"));
  EXPECT_FALSE(written.count(experts + "gate_proj.scales"));
  auto loaded = loadTextModel(scratch / "out");
  auto logits = loaded.model->callAsFunction(someTokens(), {});
  // One row of logits for each of the 8 input tokens. Together with the check for finite values
  // this shows that a model of mixed plain and quantized experts runs through.
  EXPECT_EQ(logits.shape(1), 8);
  EXPECT_TRUE(mx::all(mx::isfinite(logits)).item<bool>());
}

// The bundled small model folder (scripts/setup_model.sh makes it).
const fs::path kSmallModel = [] {
  // The variable wins over the default place. The path is worked out once, while the program
  // starts, so setting the variable later has no effect.
  if (const char* dir = std::getenv("CORLITH_SMOLLM2_DIR")) return fs::path(dir);
  const char* home = std::getenv("HOME");
  // Without HOME the path becomes relative to the working directory; unless a model happens to be
  // there, the tests that need it are skipped.
  return fs::path(home ? home : "") / ".cache/corlith/models/smollm2-135m-instruct";
}();

TEST(ConvertTextModel, SmallRealModelConvertsToFourBitsAndLoads) {
  // The weight file decides whether the test runs. A folder that has it but lacks other files
  // fails the test instead of skipping it.
  if (!fs::exists(kSmallModel / "model.safetensors")) GTEST_SKIP() << "no " << kSmallModel;
  test_support::ScratchFolder scratch;
  auto result = convertTextModel(kSmallModel, std::nullopt, scratch / "smollm2-4bit",
                                 ModelConversionOptions{});
  ASSERT_EQ(result.weightsURLs.size(), 1u);
  EXPECT_TRUE(fs::exists(scratch / "smollm2-4bit" / "tokenizer.json"));
  auto loaded = loadTextModel(scratch / "smollm2-4bit");
  ASSERT_TRUE(loaded.baseConfiguration.quantization().has_value());
  // The options were left at their defaults, so 4 bits and groups of 64 are what the converter
  // picks for this model by itself.
  EXPECT_EQ(loaded.baseConfiguration.quantization()->bits, 4);
  EXPECT_EQ(loaded.baseConfiguration.quantization()->groupSize, 64);
  // Layer 29 is the last of this model's 30, so quantization has reached the end of the stack.
  EXPECT_NE(dynamic_cast<nn::QuantizedLinear*>(
                loaded.model->moduleAt("model.layers.29.mlp.down_proj").get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<nn::QuantizedEmbedding*>(loaded.model->moduleAt("model.embed_tokens").get()),
      nullptr);
}

// Group size 32: at 64 this 135M model no longer answers.
TEST(ConvertTextModel, SmallRealModelConvertedToFourAndEightBitsStillAnswers) {
  if (!fs::exists(kSmallModel / "model.safetensors")) GTEST_SKIP() << "no " << kSmallModel;
  for (int bits : {4, 8}) {
    // A new scratch folder for each precision, so the second conversion does not find the output
    // of the first.
    test_support::ScratchFolder scratch;
    auto folder = scratch / ("smollm2-" + std::to_string(bits) + "bit");
    convertTextModel(kSmallModel, std::nullopt, folder,
                     ModelConversionOptions(bits, 32, QuantizationMode::affine));
    auto loaded = loadTextModel(folder);
    auto tokenizer = tok::FolderTokenizer::load(folder, {});
    // Casting to a reference throws when the model is not an LLMModel, so no null check is needed.
    // Eight tokens are enough for the name to appear and keep the test short.
    auto text = answer(dynamic_cast<LLMModel&>(*loaded.model), *tokenizer,
                       "What is the capital of France?", 8);
    // Looks for the name anywhere in the text, because the wording around it may differ between 4
    // and 8 bits.
    EXPECT_NE(text.find("Paris"), std::string::npos) << bits << " bits: " << text;
  }
}

}  // namespace
}  // namespace corlith
