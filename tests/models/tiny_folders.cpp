/*
 * Builds and checks small model folders for the model family tests. The helpers read prompts and
 * logits from reference files, write an unquantized twin of a 4-bit folder, and compare a loaded
 * model's output with the reference or with another path through the same model. Those paths are a
 * full forward, a chunked prefill followed by single-token decoding, a convert and reload round
 * trip, and greedy generation. Twins and converted folders go into a scratch folder local to each
 * check, so the checked-in data is only read.
 */
#include "tiny_folders.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>
#include <fstream>

#include "models/llm_model.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith::test_models {

namespace mx = mlx::core;

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/models/data";
}
std::filesystem::path tinyFolder(const std::string& name) { return dataFolder() / name; }

std::vector<std::string> tinyFolderNames() { return recipeNames(dataFolder() / "recipes.json"); }

std::vector<std::string> recipeNames(const std::filesystem::path& recipesFile) {
  std::vector<std::string> names;
  auto recipes = readJSON5File(recipesFile);
  for (size_t i = 0; i < recipes.size(); ++i) names.push_back(recipes[i]["name"].asString());
  return names;
}

// Adds the batch axis that the model's array forward expects, giving {1, length}.
mx::array promptArray(const std::vector<int>& prompt) {
  return mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32);
}

// Writes the folder again with its quantized weights expanded to floats and the quantization entry
// removed from the config. Both must change together, as the config has to describe the arrays
// stored beside it.
void writeFloatTwin(const std::filesystem::path& quantizedFolder,
                    const std::filesystem::path& target) {
  auto [arrays, metadata] = mx::load_safetensors((quantizedFolder / "model.safetensors").string());
  test_support::ArrayMap out;
  for (const auto& [name, a] : arrays) {
    // Scales and biases are used up when their weight is expanded, so they do not become arrays of
    // the twin.
    if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
    // Strips ".weight" by length alone. For names with another ending the result is meaningless,
    // but the ends_with test below keeps it from being used.
    std::string base = name.substr(0, name.size() - std::string(".weight").size());
    // A weight counts as quantized when it has scales beside it; others, such as norms, are copied
    // as they are. Biases must then exist too, or at() throws. The group size of 32 and the 4 bits
    // are fixed, so the source folder must use the same.
    auto scales = arrays.find(base + ".scales");
    if (name.ends_with(".weight") && scales != arrays.end())
      out.emplace(name, mx::dequantize(a, scales->second, arrays.at(base + ".biases"), 32, 4));
    else
      out.emplace(name, a);
  }
  std::filesystem::create_directories(target);
  test_support::writeModelFolder(target, out);
  auto config = readJSON5File(quantizedFolder / "config.json");
  JSONObject plain;
  for (const auto& [k, v] : config.asObject())
    if (k != "quantization") plain.set(k, v);
  test_support::writeText(target / "config.json", writeJSON(plain));
}

ReferenceLogits referenceLogits(const std::string& name) {
  return readReferenceLogits(tinyFolder(name) / "reference_logits.json");
}

ReferenceLogits readReferenceLogits(const std::filesystem::path& file) {
  auto json = readJSON5File(file);
  // mx::array has no default constructor, so a scalar holds the place until the logits are read.
  ReferenceLogits r{{}, mx::array(0.0f)};
  for (size_t i = 0; i < json["prompt"].size(); ++i)
    r.prompt.push_back(static_cast<int>(json["prompt"][i].asInt()));
  const auto& rows = json["logits"];
  std::vector<float> values;
  // The first row sets the width, so there must be at least one row and all rows must be equally
  // long. Values are appended row by row, matching MLX's row-major layout.
  int cols = static_cast<int>(rows[0].size());
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      values.push_back(static_cast<float>(rows[i][j].asDouble()));
  r.logits = mx::array(values.data(), {static_cast<int>(rows.size()), cols}, mx::float32);
  return r;
}

// Casts both sides to float32 so that half-precision outputs can be compared. The subtraction
// broadcasts, so equal shapes are for the caller to ensure.
float maxAbsDifference(const mx::array& a, const mx::array& b) {
  auto d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  return d.item<float>();
}

void expectFolderAndFloatTwinMatchOracle(const std::filesystem::path& folder) {
  auto ref = readReferenceLogits(folder / "reference_logits.json");
  test_support::ScratchFolder scratch;
  // The twin keeps the folder's own name, so a failure message still shows which model it came
  // from.
  auto floatFolder = scratch / folder.filename();
  writeFloatTwin(folder, floatFolder);
  for (const auto& f : {folder, floatFolder}) {
    auto loaded = loadTextModel(f);
    auto logits =
        loaded.model->callAsFunction(mx::array(ref.prompt.data(), {1, 16}, mx::int32), {});
    // Fixes the batch, the 16 prompt tokens and a vocabulary of 256, so this check only suits
    // folders built to those sizes.
    ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
    EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), ref.logits), 1e-4f) << f;
  }
}

void expectPrefillThenDecodeEqualsFullForward(LLMModel& model, const std::vector<int>& prompt,
                                              size_t offsetLayer) {
  ASSERT_EQ(prompt.size(), 16u);
  // Picks one position's logits from the first batch row; a negative index counts from the end, so
  // -1 is the last position.
  auto row = [](const mx::array& logits, int i) {
    auto first = mx::take(logits, 0, 0);
    return mx::take(first, i < 0 ? first.shape(0) + i : i, 0);
  };
  auto full = model.callAsFunction(mx::array(prompt.data(), {1, 16}, mx::int32), {});
  auto cache = model.newCache(nullptr);
  // A composite layer cache counts through its children, every one of them.
  auto held = [&] {
    auto* list = dynamic_cast<const CacheList*>(cache[offsetLayer].get());
    if (!list) return cache[offsetLayer]->offset();
    int least = list->children().front()->offset();
    // The least offset is taken so that a child cache that fell behind shows up instead of being
    // hidden by one that kept pace.
    for (const auto& child : list->children()) least = std::min(least, child->offset());
    return least;
  };
  // Twelve tokens with a step of 5 run as two chunks, leaving 2 for the next forward. The last
  // four prompt tokens are kept for single-token decoding.
  std::vector<int> head(prompt.begin(), prompt.begin() + 12);
  PrefillParameters prefill;
  prefill.stepSize = 5;
  prefill.chunking = PrefillParameters::Chunking::remainder;
  auto prepared =
      model.prepare(LMInput(mx::array(head.data(), {12}, mx::int32)), cache, std::nullopt, prefill);
  ASSERT_TRUE(prepared.isTokens());
  auto rest = prepared.tokens().tokens;
  // Cached and returned tokens must add up to the head, here 10 + 2, so that none is lost or run
  // twice.
  EXPECT_EQ(held() + static_cast<int>(rest.size()), 12);
  auto last = model.callAsFunction(mx::expand_dims(rest, 0), cache);
  // The leftover tokens end at position 11, so their last row must match row 11 of the pass
  // without a cache.
  EXPECT_LT(maxAbsDifference(row(last, -1), row(full, 11)), kDecodePathTolerance);
  for (int i = 12; i < 16; ++i) {
    // Feeds the known prompt token rather than the model's own choice, so each step can be
    // compared with the same position of the full pass.
    auto step = model.callAsFunction(mx::array({prompt[i]}, {1, 1}), cache);
    EXPECT_LT(maxAbsDifference(row(step, 0), row(full, i)), kDecodePathTolerance)
        << "position " << i;
  }
  EXPECT_EQ(held(), 16);
}

namespace {

mx::array firstRow(const mx::array& logits) { return mx::take(logits, 0, 0); }

}  // namespace

void expectFloatTwinMatchesReference(const std::filesystem::path& quantizedFolder) {
  test_support::ScratchFolder scratch;
  auto folder = scratch / "float";
  writeFloatTwin(quantizedFolder, folder);
  auto ref = readReferenceLogits(quantizedFolder / "reference_logits.json");
  auto loaded = loadTextModel(folder);
  // Compares every prompt position, with the batch axis removed to match the reference's two
  // dimensions.
  EXPECT_LT(maxAbsDifference(firstRow(loaded.model->callAsFunction(promptArray(ref.prompt), {})),
                             ref.logits),
            1e-4f);
}

void expectConvertedFolderReloadsAsConverted(const std::filesystem::path& quantizedFolder) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  writeFloatTwin(quantizedFolder, source);
  auto bytes = readConfigurationFile(source, "test");
  auto type = decodeBaseConfiguration(bytes, "test").modelType;
  // The model is built from the config alone and handed to convert, which works on this same
  // object. The forward below therefore shows the converted model in memory, to be compared with
  // what the written folder gives.
  auto model = createTextModel(bytes, type, "test", *LLMTypeRegistry::shared());
  convert(source, std::nullopt, *model, scratch / "out",
          ModelConversionOptions(4, 32, QuantizationMode::affine));
  auto prompt = promptArray(readReferenceLogits(quantizedFolder / "reference_logits.json").prompt);
  // Set by hand because this model was built here and not loaded, and training-only behaviour must
  // not affect the comparison.
  model->train(false);
  auto converted = model->callAsFunction(prompt, {});
  auto reloaded = loadTextModel(scratch / "out");
  // Expert products may take other kernel paths for the reloaded layout: float rounding only.
  EXPECT_LT(maxAbsDifference(reloaded.model->callAsFunction(prompt, {}), converted), 1e-4f);
}

void expectGreedyGenerationFollowsFullForward(const std::filesystem::path& folder, int steps) {
  auto ref = readReferenceLogits(folder / "reference_logits.json");
  auto loaded = loadTextModel(folder);
  std::vector<int> prompt(ref.prompt.begin(), ref.prompt.begin() + 8);
  std::vector<int> expected = prompt;
  // Builds the expected tokens the slow way: each step runs the whole sequence again without a
  // cache and appends the argmax of the last position. Caching therefore plays no part in the
  // reference.
  for (int i = 0; i < steps; ++i) {
    auto logits = firstRow(loaded.model->callAsFunction(promptArray(expected), {}));
    expected.push_back(mx::argmax(mx::take(logits, logits.shape(0) - 1, 0)).item<int>());
  }
  for (std::optional<int64_t> kvBits : {std::optional<int64_t>(), std::optional<int64_t>(8)}) {
    SCOPED_TRACE(kvBits ? "quantized attention caches" : "plain caches");
    GenerateParameters parameters;
    // Temperature 0 makes the iterator greedy, the same choice as the argmax above.
    parameters.temperature = 0;
    parameters.maxTokens = steps;
    parameters.kvBits = kvBits;
    parameters.kvGroupSize = 32;
    TokenIterator iterator(LMInput(mx::array(prompt.data(), {8}, mx::int32)), loaded.model,
                           std::nullopt, std::nullopt, parameters);
    std::vector<int> got = prompt;
    while (auto token = iterator.next()) got.push_back(*token);
    // Waits for work still queued on the default stream before the results are checked and the
    // iterator goes away.
    mx::synchronize();
    // Must stop the test on a mismatch, since got[8] is read below. That read also needs steps to
    // be at least 1.
    ASSERT_EQ(got.size(), expected.size());
    // Plain caches must reproduce the whole sequence. Caches quantized to 8 bits round their
    // contents, and one changed token alters all that follow, so only the first generated token,
    // at index 8 after the eight prompt tokens, is compared.
    if (!kvBits)
      EXPECT_EQ(got, expected);
    else
      EXPECT_EQ(got[8], expected[8]);
  }
}

}  // namespace corlith::test_models
